// A program for the Windows OS tests, its role chosen by CORVANE_PROBE_MODE:
//   report  - writes how it was started (arguments, directory, the CORVANE_PROBE_* variables),
//             then echoes its input line by line until the input ends
//   host    - plays a host: starts CORVANE_PROBE_PROGRAM through the OS layer in a job, has it
//             start a child, reports "<program pid> <child pid>" and waits to be killed
//   icon    - reports whether this executable has an icon resource (it has none)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "os/process.hpp"
#include "os/windows/executable_icon.hpp"
#include "os/windows/system_text.hpp"

using namespace corvane_windows;

namespace {

std::string variable(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  if (length == 0 || length >= 1024) return "<unset>";
  return os::wide_to_utf8(std::wstring_view(buffer, length));
}

// How many entries of the environment block carry this name, in any letter case.
int entries_named(const wchar_t* name) {
  int count = 0;
  const std::size_t length = std::wcslen(name);
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (std::wcslen(entry) > length && entry[length] == L'=' &&
        CompareStringOrdinal(entry, static_cast<int>(length), name, static_cast<int>(length),
                             TRUE) == CSTR_EQUAL) {
      ++count;
    }
  }
  FreeEnvironmentStringsW(block);
  return count;
}

void write_text(os::PipeEnd& out, const std::string& text) {
  (void)os::write_pipe(out, text);
}

int report() {
  os::PipeEnd out(GetStdHandle(STD_OUTPUT_HANDLE));
  os::PipeEnd in(GetStdHandle(STD_INPUT_HANDLE));
  int argc = 0;
  LocalFree(CommandLineToArgvW(GetCommandLineW(), &argc));
  wchar_t directory[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
  write_text(out, "args=" + std::to_string(argc - 1) + "\n");
  write_text(out, "cwd=" + os::wide_to_utf8(std::wstring_view(directory, length)) + "\n");
  write_text(out, "mode=" + variable(L"CORVANE_PROBE_MODE") +
                      " entries=" + std::to_string(entries_named(L"CORVANE_PROBE_MODE")) + "\n");
  write_text(out, "kept=" + variable(L"CORVANE_PROBE_KEPT") + "\n");
  char buffer[4096];
  for (;;) {
    auto got = os::read_pipe(in, buffer, sizeof buffer);
    if (!got || *got == 0) break;
    write_text(out, std::string(buffer, *got));
  }
  return 0;
}

int host() {
  std::wstring program(MAX_PATH, L'\0');
  program.resize(GetEnvironmentVariableW(L"CORVANE_PROBE_PROGRAM", program.data(), MAX_PATH));
  auto started = os::start_piped_process({program, "", ""});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto job = os::create_agent_job(*started);
  if (!job) return 1;
  if (!os::write_pipe(started->input, "{\"t\":\"spawn_child\"}\n")) return 1;
  std::string line;
  char byte = 0;
  for (;;) {
    auto got = os::read_pipe(started->output, &byte, 1);
    if (!got || *got == 0) return 1;
    if (byte == '\n') break;
    line += byte;
  }
  std::printf("%lu %s\n", GetProcessId(started->process.process), line.c_str());
  std::fflush(stdout);
  for (;;) Sleep(INFINITE);
}

}  // namespace

int main() {
  (void)_setmode(1, _O_BINARY);  // lines end in a line feed alone
  const std::string mode = variable(L"CORVANE_PROBE_MODE");
  if (mode == "report") return report();
  if (mode == "host") return host();
  if (mode == "icon") {
    std::printf("%s\n", os::read_executable_icon() ? "icon" : "no icon");
    return 0;
  }
  return 2;
}
