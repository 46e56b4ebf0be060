// Ending this process's children before it turns into a new instance: WebKit's web and network
// processes, and anything else started and not yet reaped.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell::gtk {

namespace {

constexpr auto poll_step = std::chrono::milliseconds(10);
constexpr int max_iterations_per_step = 100;
// After SIGKILL a process ends at once unless it sleeps in the kernel; this bounds that wait.
constexpr auto kill_grace = std::chrono::seconds(1);

struct ChildProcess {
  pid_t pid = 0;
  bool zombie = false;
  std::string name;
};

}  // namespace

// Processes of the whole system end while they are listed, and reading the file of one that
// ended after it was opened fails; a stream would throw there, so plain reads are used.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

namespace {

// From /proc: the fields after the command name are the state and the parent's pid.
std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> children;
  const pid_t self = getpid();
  std::error_code error;
  std::filesystem::directory_iterator entry("/proc", error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    const std::optional<std::string> stat = read_proc_file("/proc/" + name + "/stat");
    if (!stat) continue;  // it has ended
    const auto name_start = stat->find('(');
    const auto name_end = stat->rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos) continue;
    std::istringstream fields(stat->substr(name_end + 1));
    char state = 0;
    long parent = 0;
    if (!(fields >> state >> parent) || parent != self) continue;
    children.push_back(ChildProcess{static_cast<pid_t>(pid), state == 'Z',
                                    stat->substr(name_start + 1, name_end - name_start - 1)});
  }
  return children;
}

// Whether any child is still running. Ended ones are left for now: a thread of a library (GLib's
// child watch, a g_spawn_sync) may be about to reap its own, and would find it gone.
bool any_child_running() {
  const std::vector<ChildProcess> children = child_processes();
  return std::any_of(children.begin(), children.end(),
                     [](const ChildProcess& child) { return !child.zombie; });
}

}  // namespace

std::vector<std::string> end_child_processes(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (any_child_running() && std::chrono::steady_clock::now() < deadline) {
    // WebKit finishes closing its pages and connections on the loop; a source that is always
    // ready must not hold this wait.
    for (int i = 0; i < max_iterations_per_step && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    std::this_thread::sleep_for(poll_step);
  }
  std::vector<std::string> killed;
  for (const ChildProcess& child : child_processes()) {
    if (child.zombie) continue;
    kill(child.pid, SIGKILL);
    killed.push_back(child.name + " (" + std::to_string(child.pid) + ")");
  }
  // Only now, with nothing left to wait for its children, are they all reaped.
  deadline = std::chrono::steady_clock::now() + kill_grace;
  for (;;) {
    const std::vector<ChildProcess> children = child_processes();
    if (children.empty()) break;
    for (const ChildProcess& child : children) {
      if (child.zombie) waitpid(child.pid, nullptr, WNOHANG);
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(poll_step);
  }
  return killed;
}

}  // namespace corvane_windows::shell::gtk
