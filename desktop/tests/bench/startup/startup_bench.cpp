// Start-up to page load: the host on its workbench page against a bare WebKitGTK window on the
// same files, launched alternately N times (argument 1, default 10). Each program prints its
// CLOCK_MONOTONIC time at load-finished; the time counted runs from just before the launch.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Ends the process group led by `pid` and reaps its leader: asked first, then killed if the leader
// is still there after 10 s.
void end_group(pid_t pid) {
  kill(-pid, SIGTERM);
  const long long deadline = monotonic_ns() + 10'000'000'000LL;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (monotonic_ns() >= deadline) {
      std::fprintf(stderr, "pid %d did not end within 10 s of SIGTERM; killed\n",
                   static_cast<int>(pid));
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    usleep(10'000);
  }
  kill(-pid, SIGKILL);  // any web process left in the group
}

// Launches `argv` in a process group of its own and answers the milliseconds from launch to its
// "load-finished" line, or nothing after 30 s. The whole group is ended before returning.
std::optional<double> time_one_start(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const long long launched = monotonic_ns();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    return std::nullopt;
  }

  std::optional<double> elapsed_ms;
  std::string pending;
  const long long deadline = launched + 30'000'000'000LL;
  while (!elapsed_ms && monotonic_ns() < deadline) {
    pollfd wait_for{out[0], POLLIN, 0};
    if (poll(&wait_for, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    const std::size_t at = pending.find("load-finished ");
    const std::size_t end = at == std::string::npos ? at : pending.find('\n', at);
    if (end != std::string::npos) {
      const long long finished = std::atoll(pending.c_str() + at + 14);
      elapsed_ms = static_cast<double>(finished - launched) / 1e6;
    }
  }
  end_group(pid);
  close(out[0]);
  usleep(200'000);  // let the display settle between launches
  return elapsed_ms;
}

struct Summary {
  double mean = 0, median = 0, min = 0, max = 0;
};

Summary summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Summary s;
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  const std::size_t mid = samples.size() / 2;
  s.median = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

}  // namespace

std::string bench_root;

// Both programs run with a private runtime and data directory, so that a host already running
// for this user neither answers the launches as a second start nor shares its profile, and
// inside a session bus of their own, which ends with the run.
bool prepare_environment(int argc, char** argv) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("dbus-run-session");
    return false;
  }
  char runtime[] = "/tmp/startup-bench-XXXXXX";
  if (mkdtemp(runtime) == nullptr) return false;
  bench_root = runtime;
  const std::string& root = bench_root;
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  return true;
}

int main(int argc, char** argv) {
  if (!prepare_environment(argc, argv)) return 1;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::vector<std::string> host = {CORVANE_BENCH_HOST};
  const std::vector<std::string> bare = {CORVANE_BENCH_BARE, CORVANE_BENCH_FRONTEND_DIR};
  std::vector<double> host_ms, bare_ms;
  // One warm-up start of each fills the caches both will find afterwards.
  (void)time_one_start(bare);
  (void)time_one_start(host);
  for (int i = 0; i < runs; ++i) {
    std::optional<double> b = time_one_start(bare);
    std::optional<double> h = time_one_start(host);
    if (!b || !h) {
      std::fprintf(stderr, "run %d: a program did not report load-finished\n", i + 1);
      std::filesystem::remove_all(bench_root);
      return 1;
    }
    bare_ms.push_back(*b);
    host_ms.push_back(*h);
  }
  const Summary h = summarise(host_ms), b = summarise(bare_ms);
  std::printf("start-up to load-finished, %d runs each (ms)\n", runs);
  std::printf("%-12s %9s %9s %9s %9s\n", "", "mean", "median", "min", "max");
  std::printf("%-12s %9.1f %9.1f %9.1f %9.1f\n", "host", h.mean, h.median, h.min, h.max);
  std::printf("%-12s %9.1f %9.1f %9.1f %9.1f\n", "bare window", b.mean, b.median, b.min, b.max);
  std::printf("ratio host/bare: mean %.3f, median %.3f\n", h.mean / b.mean, h.median / b.median);
  std::filesystem::remove_all(bench_root);
  return 0;
}
