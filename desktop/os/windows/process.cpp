// Windows processes: three anonymous pipes, and a job object with kill-on-job-close.
//
// The program is created suspended and runs only once create_agent_job has put it into its job,
// so nothing it starts can escape the job. Only the program's three pipe ends are inherited (an
// explicit handle list): an inheritable handle that another thread of the host happens to hold
// at that moment does not leak into the agent.
#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "os/process.hpp"
#include "os/windows/system_text.hpp"

namespace corvane_windows::os {

namespace {

Error last_error() {
  return make_error(windows_error_text(GetLastError()));
}

void close_handle(NativeHandle& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

// ---- Pipes ----------------------------------------------------------------------------------

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool PipeEnd::is_open() const {
  return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

void PipeEnd::close() {
  close_handle(handle_);
}

Result<std::size_t> read_pipe(PipeEnd& pipe, char* buffer, std::size_t size) {
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
  if (ReadFile(pipe.native(), buffer, wanted, &got, nullptr)) return std::size_t{got};
  const DWORD error = GetLastError();
  // The writing side has closed its end: the end of the stream, not a failure.
  if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
  return make_error(windows_error_text(error));
}

Status write_pipe(PipeEnd& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(pipe.native(), bytes.data(), piece, &wrote, nullptr)) return last_error();
    bytes.remove_prefix(wrote);
  }
  return {};
}

// Windows pipes have no gathered write: small pieces are joined so that a burst of small frames
// still costs few calls, and large ones are written as they stand.
Status write_pipe_gathered(PipeEnd& pipe, std::span<const std::string_view> pieces) {
  constexpr std::size_t joined_limit = std::size_t{64} << 10;
  std::string joined;
  for (const std::string_view piece : pieces) {
    if (!joined.empty() && joined.size() + piece.size() > joined_limit) {
      if (Status wrote = write_pipe(pipe, joined); !wrote) return wrote;
      joined.clear();
    }
    if (piece.size() >= joined_limit) {
      if (Status wrote = write_pipe(pipe, piece); !wrote) return wrote;
      continue;
    }
    joined.append(piece);
  }
  return joined.empty() ? Status{} : write_pipe(pipe, joined);
}

Result<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return make_error(windows_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::string_view containment_name(Containment containment) {
  return containment == Containment::job_object ? "job object" : "unavailable on Windows";
}

Containment process_containment() {
  return Containment::job_object;
}

// ---- Starting -------------------------------------------------------------------------------

namespace {

struct PipePair {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ~PipePair() {
    close_handle(read);
    close_handle(write);
  }
};

// Both ends start uninheritable; only the program's end is made inheritable, and the handle
// list decides that it goes to this one program.
bool open_pipe(PipePair& pipe, bool program_reads, DWORD buffer_size) {
  if (!CreatePipe(&pipe.read, &pipe.write, nullptr, buffer_size)) return false;
  return SetHandleInformation(program_reads ? pipe.read : pipe.write, HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT) != FALSE;
}

bool same_variable_name(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  // Variable names are case-insensitive on Windows.
  return CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// The host's environment block with `name` set to `value`, sorted as the system expects.
bool build_environment(const ProcessSettings& settings, std::vector<wchar_t>& block) {
  std::wstring name, value;
  if (!utf8_to_wide(settings.environment_name, name) ||
      !utf8_to_wide(settings.environment_value, value)) {
    return false;
  }
  std::vector<std::wstring> entries;
  wchar_t* host = GetEnvironmentStringsW();
  if (host == nullptr) return false;
  for (const wchar_t* entry = host; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // Entries that start with "=" hold the per-drive directories; their names hold no "=".
    const std::wstring_view text(entry);
    if (name.empty() || !same_variable_name(text, name)) entries.emplace_back(text);
  }
  FreeEnvironmentStringsW(host);
  if (!name.empty()) entries.push_back(name + L"=" + value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto name_of = [](const std::wstring& entry) {
      const auto equals = entry.find(L'=', 1);
      return std::wstring_view(entry).substr(0, equals);
    };
    const auto left = name_of(a), right = name_of(b);
    return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  block.clear();
  for (const auto& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  if (entries.empty()) block.push_back(L'\0');
  return true;
}

struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

Result<StartedProcess> start_piped_process(const ProcessSettings& settings) {
  return start_piped_process(settings, process_containment());
}

Result<StartedProcess> start_piped_process(const ProcessSettings& settings,
                                           Containment containment) {
  if (containment != Containment::job_object) {
    return make_error(windows_error_text(ERROR_NOT_SUPPORTED));
  }
  const std::wstring program = settings.program.wstring();
  std::vector<wchar_t> environment;
  if (!build_environment(settings, environment)) {
    return make_error(windows_error_text(ERROR_NO_UNICODE_TRANSLATION));
  }

  PipePair input, output, error;
  // A larger output pipe lets the program write ahead while the host works through a long line.
  if (!open_pipe(input, true, 0) || !open_pipe(output, false, 1U << 20) ||
      !open_pipe(error, false, 0)) {
    return last_error();
  }
  std::array<HANDLE, 3> inherited = {input.read, output.write, error.write};

  AttributeList attributes;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
  attributes.list = list;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 sizeof inherited, nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.read;
  startup.StartupInfo.hStdOutput = output.write;
  startup.StartupInfo.hStdError = error.write;
  startup.lpAttributeList = list;

  // No arguments: the command line is the quoted program path alone.
  std::wstring command_line = L"\"" + program + L"\"";
  PROCESS_INFORMATION created{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  // No working directory given: the program starts in the host's.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      environment.data(), nullptr, &startup.StartupInfo, &created)) {
    return last_error();
  }
  close_handle(input.read);
  close_handle(output.write);
  close_handle(error.write);

  StartedProcess started;
  started.process.process = created.hProcess;
  started.process.thread = created.hThread;
  started.input = PipeEnd(std::exchange(input.write, nullptr));
  started.output = PipeEnd(std::exchange(output.read, nullptr));
  started.error = PipeEnd(std::exchange(error.read, nullptr));
  started.containment = Containment::job_object;
  return started;
}

// ---- The job --------------------------------------------------------------------------------

Result<ProcessJob> create_agent_job(StartedProcess& process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return last_error();
  static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job, process.process.process) ||
      ResumeThread(process.process.thread) == static_cast<DWORD>(-1)) {
    const DWORD error = GetLastError();  // before CloseHandle can change it
    CloseHandle(job);
    return make_error(windows_error_text(error));
  }
  ProcessJob result;
  result.job = job;
  return result;
}

void close_job(ProcessJob& job) {
  close_handle(job.job);
}

void terminate_process(ProcessHandle& process, std::uint32_t exit_code) {
  if (process.process != nullptr) (void)TerminateProcess(process.process, exit_code);
}

void wait_process(ProcessHandle& process) {
  if (process.process != nullptr) (void)WaitForSingleObject(process.process, INFINITE);
}

void close_process(ProcessHandle& process) {
  close_handle(process.process);
  close_handle(process.thread);
}

}  // namespace corvane_windows::os
