// A small agent for the workbench and the host's tests. It reads one JSON frame per line on its
// standard input and answers on its standard output, one JSON value per line. Frame types:
//
//   {"t":"ping"}                       -> {"owner_window":"<CORVANE_OWNER_WINDOW or
//   null>","t":"pong"}
//   {"t":"echo",...}                   -> the frame's line, unchanged
//   {"t":"count"}                      -> {"received":<frames read so far>,"t":"count"}
//   {"t":"raw","text":"..."}           -> the text as it stands (the caller adds any line feed)
//   {"t":"flood","count":N,"size":S}   -> N lines of exactly S bytes, line feed included
//   {"t":"numbered","count":N,"size":S} -> N lines {"n":<0, 1, ...>,"pad":"xx..."} of S bytes
//                                         (or the shortest such line), line feed included
//   {"t":"bad","kind":"..."}           -> one line that breaks the host's rules: "empty",
//                                         "two_values", "invalid_utf8", "too_deep",
//                                         "too_long" (one byte over the limit), "no_newline"
//                                         (then the agent ends); "longest" writes a valid line
//                                         of exactly the limit
//   {"t":"exit","code":N}              -> ends with that code
//   {"t":"stop_reading","ms":N}        -> reads nothing more for N ms (without "ms": ever)
//   {"t":"close_input"}                -> closes its input, then writes {"t":"tick"} every 20 ms
//   {"t":"stderr_flood"}               -> writes to standard error without end
//   {"t":"spawn_child"}                -> starts a child that would outlive the agent and
//                                         answers {"pid":<its pid as the host sees it>,"t":"child"}
//   {"t":"spawn_grandchild","how":H,"hold":P}
//                                      -> starts a process that leaves the agent's reach as far as
//                                         it can: H "setsid" (a child in a new session) or
//                                         "double_fork" (its parent ends at once); it keeps the
//                                         agent's standard error and, with "hold", the FIFO at P
//                                         open for writing; answers {"pid":<its
//                                         pid>,"t":"grandchild"}
//   {"t":"fork_loop","hold":P}         -> starts a chain of processes, each forking the next and
//                                         ending, without pause; each holds the FIFO at P open
//                                         for writing; answers {"t":"fork_loop"}
//   {"t":"self"}                       -> {"comm":<its /proc/<pid>/comm>,"pid":<getpid()>,
//                                         "ppid":<getppid()>,"t":"self"}
//
// Anything else is ignored. The agent ends when its input ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t line_limit = 50'331'648;  // bytes of one line, line feed included

// ---- Platform section: raw writes, sleeping and closing the input --------------------------

#ifdef _WIN32

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(size, 1U << 30));
    const int wrote = ::_write(fd, data, piece);
    if (wrote < 0) std::_Exit(3);  // the host is gone
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

// Lines are bytes: no carriage returns added or taken away.
void prepare_streams() {
  (void)_setmode(0, _O_BINARY);
  (void)_setmode(1, _O_BINARY);
  (void)_setmode(2, _O_BINARY);
}

[[noreturn]] void sleep_forever() {
  for (;;) Sleep(INFINITE);
}

void close_input() {
  (void)_close(0);
}

#else

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);  // the host is gone
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

void prepare_streams() {}

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

void close_input() {
  close(0);
}

#endif

void write_out(const std::string& text) {
  write_all(1, text.data(), text.size());
}

void write_line(const nlohmann::json& value) {
  write_out(value.dump() + "\n");
}

// {"t":"flood","pad":"xx..."} padded so that the line, line feed included, has `size`
// bytes; the shortest such line is the floor.
std::string padded_line(std::size_t size) {
  const std::string head = R"({"t":"flood","pad":")";
  const std::string tail = "\"}\n";
  std::string line = head;
  if (size > head.size() + tail.size()) line.append(size - head.size() - tail.size(), 'x');
  line += tail;
  return line;
}

#ifdef _WIN32

// The child is this program again, with an argument that makes it wait forever, detached from
// the agent's streams; only the job can end it.
void spawn_child() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  long pid = -1;
  if (length > 0 && length < MAX_PATH) {
    std::wstring command = L"\"" + std::wstring(path, length) + L"\" --wait-forever";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &created)) {
      pid = static_cast<long>(created.dwProcessId);
      CloseHandle(created.hThread);
      CloseHandle(created.hProcess);
    }
  }
  write_line({{"t", "child"}, {"pid", pid}});
}

#else

// The pid of the calling process as /proc names it.
long host_visible_pid() {
  std::ifstream stat("/proc/self/stat");
  long pid = 0;
  stat >> pid;
  return pid;
}

void spawn_child() {
  int report[2];
  if (pipe(report) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const long pid = host_visible_pid();
    write_all(report[1], reinterpret_cast<const char*>(&pid), sizeof pid);
    close(report[1]);
    // Detached from the agent's streams, so only containment can end it.
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(report[1]);
  long pid = 0;
  if (read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  close(report[0]);
  write_line({{"t", "child"}, {"pid", pid}});
}

// Opens the FIFO a test reads, so that it sees its end only once every holder is gone; -1 without
// a path.
int open_hold(const std::string& path) {
  if (path.empty()) return -1;
  return open(path.c_str(), O_WRONLY | O_NONBLOCK);  // no O_CLOEXEC: exec'd holders keep it
}

void quiet_standard_streams() {
  std::freopen("/dev/null", "r", stdin);
  std::freopen("/dev/null", "w", stdout);
}

void spawn_grandchild(const std::string& how, const std::string& hold_path, bool keep_output) {
  int report[2];
  if (pipe(report) != 0) return;
  const int hold = open_hold(hold_path);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (how == "setsid") {
      setsid();
    } else if (fork() != 0) {
      _exit(0);  // the grandchild is orphaned at once
    }
    const long pid = getpid();
    write_all(report[1], reinterpret_cast<const char*>(&pid), sizeof pid);
    close(report[1]);
    if (!keep_output) quiet_standard_streams();  // standard error stays the agent's
    execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(report[1]);
  if (hold >= 0) close(hold);
  long pid = 0;
  if (read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  close(report[0]);
  if (how != "setsid") waitpid(child, nullptr, 0);
  write_line({{"t", "grandchild"}, {"pid", pid}});
}

void fork_loop(const std::string& hold_path) {
  const int hold = open_hold(hold_path);
  if (fork() == 0) {
    quiet_standard_streams();
    for (;;) {
      const pid_t next = fork();
      if (next > 0) _exit(0);  // the next one carries on
      if (next < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (hold >= 0) close(hold);
  write_line({{"t", "fork_loop"}});
}

void describe_self() {
  std::ifstream comm("/proc/" + std::to_string(getpid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  write_line({{"t", "self"}, {"pid", getpid()}, {"ppid", getppid()}, {"comm", name}});
}

#endif

void write_bad_line(const std::string& kind) {
  if (kind == "empty") {
    write_out("\n");
  } else if (kind == "two_values") {
    write_out("{} {}\n");
  } else if (kind == "invalid_utf8") {
    write_out("{\"t\":\"\xC3\x28\"}\n");
  } else if (kind == "too_deep") {
    write_out(std::string(128, '[') + std::string(128, ']') + "\n");
  } else if (kind == "too_long") {
    write_out(padded_line(line_limit + 1));
  } else if (kind == "longest") {
    write_out(padded_line(line_limit));
  } else if (kind == "no_newline") {
    write_out("{\"t\":\"cut\"}");
    std::_Exit(0);  // everything is written straight to the descriptor: nothing to flush
  }
}

void handle_frame(const nlohmann::json& frame, const std::string& line,
                  unsigned long long received) {
  const std::string type = frame["t"];
  if (type == "ping") {
    // Nothing in the agent changes its environment.
    const char* owner = std::getenv("CORVANE_OWNER_WINDOW");  // NOLINT(concurrency-mt-unsafe)
    write_line({{"t", "pong"}, {"owner_window", owner ? nlohmann::json(owner) : nullptr}});
  } else if (type == "echo") {
    write_out(line + "\n");
  } else if (type == "count") {
    write_line({{"t", "count"}, {"received", received}});
  } else if (type == "raw") {
    write_out(frame.value("text", ""));
  } else if (type == "flood") {
    // Short lines go out in batches, so that the writing side is never what limits a reader.
    const std::string line = padded_line(frame.value("size", 64));
    long long left = frame.value("count", 1LL);
    const long long per_batch =
        std::max<long long>(1, static_cast<long long>((256 << 10) / line.size()));
    std::string batch;
    for (long long i = 0; i < std::min(left, per_batch); ++i) batch += line;
    while (left >= per_batch) {
      write_out(batch);
      left -= per_batch;
    }
    for (; left > 0; --left) write_out(line);
  } else if (type == "numbered") {
    const long long count = frame.value("count", 1LL);
    const std::size_t size = frame.value("size", std::size_t{64});
    std::string batch;
    for (long long n = 0; n < count; ++n) {
      const std::string head = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
      batch += head;
      if (size > head.size() + 3) batch.append(size - head.size() - 3, 'x');
      batch += "\"}\n";
      if (batch.size() >= (256 << 10)) {
        write_out(batch);
        batch.clear();
      }
    }
    write_out(batch);
  } else if (type == "bad") {
    write_bad_line(frame.value("kind", ""));
  } else if (type == "exit") {
    std::_Exit(frame.value("code", 0));
  } else if (type == "stop_reading") {
    if (!frame.contains("ms")) sleep_forever();
    std::this_thread::sleep_for(std::chrono::milliseconds(frame.value("ms", 0)));
  } else if (type == "close_input") {
    close_input();
    for (;;) {
      write_out("{\"t\":\"tick\"}\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else if (type == "stderr_flood") {
    std::thread([] {
      const std::string noise(4096, 'e');
      for (;;) write_all(2, noise.data(), noise.size());
    }).detach();
  } else if (type == "spawn_child") {
    spawn_child();
#ifndef _WIN32
  } else if (type == "spawn_grandchild") {
    spawn_grandchild(frame.value("how", ""), frame.value("hold", ""),
                     frame.value("keep_output", false));
  } else if (type == "fork_loop") {
    fork_loop(frame.value("hold", ""));
  } else if (type == "self") {
    describe_self();
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The child that spawn_child starts on Windows.
  if (argc == 2 && std::string(argv[1]) == "--wait-forever") sleep_forever();
  prepare_streams();
  std::ios::sync_with_stdio(false);
  std::string line;
  unsigned long long received = 0;
  while (std::getline(std::cin, line)) {
    ++received;
    const auto frame = nlohmann::json::parse(line, nullptr, false);
    if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string()) continue;
    // A member of the wrong type (a string "count", a negative "size") makes the frame one that
    // is ignored, not one that ends the agent.
    try {
      handle_frame(frame, line, received);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
