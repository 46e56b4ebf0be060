// Ending this process's children before it turns into a new instance: WebKit's web and network
// processes, and anything else started and not yet reaped.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// From /proc: the fields after the command name are the state and the parent's pid.
std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> children;
  const pid_t self = getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    long pid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto name_start = stat.find('(');
    auto name_end = stat.rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    long parent = 0;
    if (!(fields >> state >> parent) || parent != self) continue;
    children.push_back(ChildProcess{static_cast<pid_t>(pid), state == 'Z',
                                    stat.substr(name_start + 1, name_end - name_start - 1)});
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
