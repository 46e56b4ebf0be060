// Linux processes: three pipes, and containment that matches a kill-on-close job without
// changing what the program sees (no namespaces, no changed privileges).
//
// Preferred: a supervisor of ours, forked from the host, is the program's parent and a child
// subreaper, so the program's whole tree stays below it; closing the job or the host's death in
// any way (it has a parent-death signal and watches a pipe from the host) makes it stop and kill
// the whole tree. What runs in the forked children is in child_side.cpp.
//
// Fallback where the system has no subreaper or pidfd: the program in its own process group
// with PR_SET_PDEATHSIG(SIGKILL). Teardown kills the group. Its weakness: processes that leave
// the group, and the program's own children when the host is killed outright, escape.
//
// Forking happens on one thread that lives as long as the host: a parent-death signal fires
// when the thread that forked ends, not the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/thread.hpp"
#include "os/posix/child_side.hpp"
#include "os/process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvane_windows::os {

// ---- Pipes ----------------------------------------------------------------------------------

PipeEnd::PipeEnd(PipeEnd&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

bool PipeEnd::is_open() const {
  return handle_ >= 0;
}

void PipeEnd::close() {
  if (handle_ >= 0) ::close(std::exchange(handle_, -1));
}

Result<std::size_t> read_pipe(PipeEnd& pipe, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(pipe.native(), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return make_error(system_error_text(errno));
  }
}

namespace {

// A write to a pipe without reader raises SIGPIPE, whose default action ends the host. The
// writing thread keeps it blocked and takes a pending one back after EPIPE.
void block_broken_pipe_signal() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void discard_pending_broken_pipe_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec no_wait{};
  while (sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
  }
}

}  // namespace

Status write_pipe(PipeEnd& pipe, std::string_view bytes) {
  block_broken_pipe_signal();
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(pipe.native(), bytes.data(), bytes.size());
    if (wrote < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EPIPE) discard_pending_broken_pipe_signal();
      return make_error(system_error_text(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

Status write_pipe_gathered(PipeEnd& pipe, std::span<const std::string_view> pieces) {
  block_broken_pipe_signal();
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
    const ssize_t wrote = ::writev(pipe.native(), vectors.data() + first, count);
    if (wrote < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EPIPE) discard_pending_broken_pipe_signal();
      return make_error(system_error_text(error));
    }
    // Skip what went out; a piece written in part continues from where it stopped.
    auto left = static_cast<std::size_t>(wrote);
    while (left > 0 && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (left > 0) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return {};
}

// ---- The spawning thread --------------------------------------------------------------------

namespace {

// Runs jobs on one thread that never ends, so that a child's parent-death signal stays tied to
// the life of the host process.
struct Spawner {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  std::string start_error;
};

Spawner& spawner() {
  static auto* instance = new Spawner();  // never destroyed: its thread outlives static teardown
  return *instance;
}

Status run_on_spawner(std::function<void()> job) {
  Spawner& s = spawner();
  std::unique_lock lock(s.mutex);
  if (!s.started) {
    auto thread = try_spawn_thread({"process-spawner", 0}, [&s] {
      std::unique_lock worker_lock(s.mutex);
      for (;;) {
        s.wake.wait(worker_lock, [&s] { return !s.jobs.empty(); });
        auto next = std::move(s.jobs.front());
        s.jobs.pop_front();
        worker_lock.unlock();
        next();
        worker_lock.lock();
      }
    });
    if (!thread) return std::move(thread).take_error();
    thread->detach();
    s.started = true;
  }
  bool done = false;
  std::condition_variable finished;
  s.jobs.emplace_back([&] {
    job();
    std::lock_guard done_lock(s.mutex);
    done = true;
    finished.notify_one();
  });
  s.wake.notify_one();
  finished.wait(lock, [&] { return done; });
  return {};
}

// ---- The host side ---------------------------------------------------------------------------

struct Descriptors {
  int fds[2] = {-1, -1};
  ~Descriptors() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
  }
  int take(int index) { return std::exchange(fds[index], -1); }
  void close_one(int index) {
    if (fds[index] >= 0) ::close(take(index));
  }
};

int open_pipe(Descriptors& pipe) {
  return pipe2(pipe.fds, O_CLOEXEC) == 0 ? 0 : errno;
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Reads an int written in one piece. Answers 0 when the writer ended without one.
int read_int(int fd, int& value) {
  ssize_t got;
  do {
    got = ::read(fd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof value) ? 1 : 0;
}

int milliseconds_of(std::chrono::seconds limit) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// Whether the process behind a pidfd ended within the limit (a negative limit waits forever).
bool ended_within(int pidfd, int milliseconds) {
  pollfd ended{pidfd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int left = milliseconds;
    if (milliseconds >= 0) {
      left = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                   std::chrono::steady_clock::now())
                 .count()));
    }
    const int ready = poll(&ended, 1, left);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The program's settings in the form exec takes, prepared before the fork: the child may not
// allocate.
struct ExecArguments {
  std::string program;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  std::string argv0;
  char* argv[2] = {nullptr, nullptr};

  explicit ExecArguments(const ProcessSettings& settings) : program(settings.program.string()) {
    const std::string prefix = settings.environment_name + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
        environment.emplace_back(*entry);
      }
    }
    if (!settings.environment_name.empty()) {
      environment.push_back(prefix + settings.environment_value);
    }
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    argv0 = program;
    argv[0] = argv0.data();
  }
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;
};

// The pipes every start makes: the three streams and the channel for a failed exec.
struct StreamPipes {
  Descriptors input, output, error, exec_error;

  int open() {
    for (Descriptors* pipe : {&input, &output, &error, &exec_error}) {
      if (int failure = open_pipe(*pipe); failure != 0) return failure;
    }
    // A larger output pipe lets the program write ahead while the host works through a long
    // line (best effort: the system may cap it).
    (void)fcntl(output.fds[0], F_SETPIPE_SZ, 1 << 20);
    return 0;
  }

  void fill(child_side::ChildPlan& plan) const {
    plan.input_read = input.fds[0];
    plan.output_write = output.fds[1];
    plan.error_write = error.fds[1];
    plan.exec_error_write = exec_error.fds[1];
    plan.expected_parent = getpid();
  }

  // After the fork: the child's ends go, the host keeps its own.
  void close_child_ends() {
    input.close_one(0);
    output.close_one(1);
    error.close_one(1);
    exec_error.close_one(1);
  }

  // 0 once the program runs (every copy of the close-on-exec end is gone), else its errno.
  int exec_result() {
    int exec_errno = 0;
    ssize_t got;
    do {
      got = ::read(exec_error.fds[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) return exec_errno;
    if (got != 0) return got < 0 ? errno : EIO;
    return 0;
  }

  void hand_over(StartedProcess& started) {
    started.input = PipeEnd(input.take(1));
    started.output = PipeEnd(output.take(0));
    started.error = PipeEnd(error.take(0));
  }
};

// Runs on the spawner thread. Answers 0 and fills `started`, or an errno value.
int spawn_supervised(const ProcessSettings& settings, StartedProcess& started) {
  const ExecArguments exec(settings);
  StreamPipes streams;
  Descriptors lifeline, report, gate;
  if (int failure = streams.open(); failure != 0) return failure;
  for (Descriptors* pipe : {&lifeline, &report, &gate}) {
    if (int failure = open_pipe(*pipe); failure != 0) return failure;
  }
  child_side::ChildPlan plan;
  plan.program = exec.program.c_str();
  plan.argv = exec.argv;
  plan.envp = exec.envp.data();
  streams.fill(plan);
  plan.lifeline_read = lifeline.fds[0];
  plan.lifeline_write = lifeline.fds[1];
  plan.report_write = report.fds[1];
  plan.gate_read = gate.fds[0];
  plan.gate_write = gate.fds[1];

  const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child == 0) child_side::run_supervisor(plan);
  if (child < 0) return errno;
  const auto supervisor = static_cast<pid_t>(child);
  streams.close_child_ends();
  lifeline.close_one(0);
  report.close_one(1);
  gate.close_one(0);

  // Closing the lifeline makes the supervisor empty its tree (the program waiting at the gate,
  // if it got that far) and end.
  auto abandon = [&](int failure) {
    gate.close_one(1);
    lifeline.close_one(1);
    reap(supervisor);
    return failure;
  };
  int program = 0;
  if (read_int(report.fds[0], program) == 0) {
    const int failure = streams.exec_result();
    return abandon(failure != 0 ? failure : EIO);
  }
  const int watch = open_pidfd(program);
  if (watch < 0) return abandon(errno);
  const char go = 1;
  int failure = ::write(gate.fds[1], &go, 1) == 1 ? 0 : errno;
  if (failure == 0) failure = streams.exec_result();
  if (failure != 0) {
    ::close(watch);
    return abandon(failure);
  }
  started.process.id = program;
  started.process.watch = watch;
  streams.hand_over(started);
  started.containment = Containment::supervisor;
  started.prepared_job.id = supervisor;
  started.prepared_job.lifeline = PipeEnd(lifeline.take(1));
  started.prepared_job.containment = Containment::supervisor;
  return 0;
}

// Runs on the spawner thread. Answers 0 and fills `started`, or an errno value.
int spawn_grouped(const ProcessSettings& settings, StartedProcess& started) {
  const ExecArguments exec(settings);
  StreamPipes streams;
  Descriptors sync;
  if (int failure = streams.open(); failure != 0) return failure;
  if (int failure = open_pipe(sync); failure != 0) return failure;
  child_side::ChildPlan plan;
  plan.program = exec.program.c_str();
  plan.argv = exec.argv;
  plan.envp = exec.envp.data();
  streams.fill(plan);
  plan.sync_read = sync.fds[0];
  plan.sync_write = sync.fds[1];

  const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child == 0) child_side::run_grouped_program(plan);
  if (child < 0) return errno;
  const auto pid = static_cast<pid_t>(child);
  streams.close_child_ends();
  sync.close_one(0);

  auto abandon = [pid](int failure) {
    kill(pid, SIGKILL);
    reap(pid);
    return failure;
  };
  setpgid(pid, pid);  // the child does it too
  const char go = 1;
  if (::write(sync.fds[1], &go, 1) != 1) return abandon(errno);
  if (int failure = streams.exec_result(); failure != 0) return abandon(failure);
  started.process.id = pid;
  streams.hand_over(started);
  started.containment = Containment::process_group;
  started.prepared_job.id = pid;
  started.prepared_job.containment = Containment::process_group;
  return 0;
}

// Whether this system has what the supervisor needs: child subreapers, and pidfds to watch a
// process that is not the host's child.
bool supervisor_supported() {
  int subreaper = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0) return false;
  const int self = open_pidfd(getpid());
  if (self < 0) return false;
  ::close(self);
  return true;
}

constexpr int containment_undecided = -1;
std::atomic<int> chosen_containment{containment_undecided};

// The supervisor did not report an empty tree in time: the host goes on, and a thread of its
// own reaps the supervisor whenever it ends.
void leave_supervisor(pid_t supervisor) {
  std::fprintf(stderr,
               "agent containment: the supervisor %d has not emptied its process tree within %lld "
               "s; no longer waiting for it\n",
               static_cast<int>(supervisor), static_cast<long long>(job_close_limit.count()));
  auto reaper = try_spawn_thread({"job-reaper", 0}, [supervisor] { reap(supervisor); });
  if (reaper) reaper->detach();
}
}  // namespace

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_error(system_error_text(error.value()));
  return path;
}

std::string_view containment_name(Containment containment) {
  switch (containment) {
    case Containment::supervisor:
      return "subreaper supervisor";
    case Containment::process_group:
      return "process group with parent-death signal";
    case Containment::job_object:
      return "job object";
  }
  return "unknown";
}

Containment process_containment() {
  int chosen = chosen_containment.load();
  if (chosen == containment_undecided) {
    const Containment found =
        supervisor_supported() ? Containment::supervisor : Containment::process_group;
    chosen_containment.compare_exchange_strong(chosen, static_cast<int>(found));
    chosen = chosen_containment.load();
  }
  return static_cast<Containment>(chosen);
}

void set_process_containment(Containment containment) {
  chosen_containment.store(static_cast<int>(containment));
}

Result<StartedProcess> start_piped_process(const ProcessSettings& settings) {
  return start_piped_process(settings, process_containment());
}

Result<StartedProcess> start_piped_process(const ProcessSettings& settings,
                                           Containment containment) {
  if (containment == Containment::job_object) return make_error(system_error_text(ENOSYS));
  StartedProcess started;
  int failure = 0;
  Status ran = run_on_spawner([&] {
    failure = containment == Containment::supervisor ? spawn_supervised(settings, started)
                                                     : spawn_grouped(settings, started);
  });
  if (!ran) return std::move(ran).take_error();
  if (failure != 0) return make_error(system_error_text(failure));
  return started;
}

Result<ProcessJob> create_agent_job(StartedProcess& process) {
  if (process.prepared_job.id <= 0) return make_error(system_error_text(ESRCH));
  return std::move(process.prepared_job);
}

void close_job(ProcessJob& job) {
  if (job.id <= 0) return;
  const pid_t id = std::exchange(job.id, -1);
  if (job.containment != Containment::supervisor) {
    killpg(id, SIGKILL);
    return;
  }
  // The supervisor is the host's child and not yet reaped, so its pid is still its own.
  kill(id, SIGTERM);
  job.lifeline.close();
  const int watch = open_pidfd(id);
  if (watch < 0) {
    reap(id);
    return;
  }
  const bool ended = ended_within(watch, milliseconds_of(job_close_limit));
  ::close(watch);
  if (ended) {
    reap(id);
  } else {
    leave_supervisor(id);
  }
}

void terminate_process(ProcessHandle& process, std::uint32_t /*exit_code*/) {
  if (process.id <= 0 || process.waited) return;
  if (process.watch >= 0) {
    // Through the pidfd: the supervisor may have reaped the program and its pid been reused.
    syscall(SYS_pidfd_send_signal, process.watch, SIGKILL, nullptr, 0);
  } else {
    kill(process.id, SIGKILL);
  }
}

void wait_process(ProcessHandle& process) {
  if (process.id <= 0 || process.waited) return;
  if (process.watch >= 0) {
    // The supervisor reaps it. Only a process that cannot die (stuck in the kernel) outlasts the
    // limit; the host does not wait for it without end.
    if (!ended_within(process.watch, milliseconds_of(job_close_limit))) {
      std::fprintf(stderr, "agent containment: process %d has not ended within %lld s\n",
                   static_cast<int>(process.id), static_cast<long long>(job_close_limit.count()));
    }
  } else {
    reap(process.id);
  }
  process.waited = true;
}

void close_process(ProcessHandle& process) {
  if (process.watch >= 0) ::close(std::exchange(process.watch, -1));
  process.id = -1;
}

}  // namespace corvane_windows::os
