// Linux processes: three pipes, and containment that matches a kill-on-close job.
//
// Preferred: a new PID namespace (inside a new user namespace when the host is not privileged).
// Its init is a small process of ours, not the program: a PID 1 gets no default action for
// SIGTERM or SIGINT and inherits every orphan of the namespace, which an ordinary program does
// not expect to reap. Our init starts the program, reaps whatever ends, and exits with the
// program's status once the program has ended. When the init ends for any reason, the kernel
// kills every process left in the namespace; the init itself has a parent-death signal, so a
// host that ends in any way, SIGKILL included, takes the whole namespace with it.
//
// Fallback: the program in its own process group with PR_SET_PDEATHSIG(SIGKILL). Teardown kills
// the group. Its weakness: processes that leave the group, and the program's own children when
// the host is killed outright, escape.
//
// Forking happens on one thread that lives as long as the host: a parent-death signal fires
// when the thread that forked ends, not the process. Between fork and exec the child makes raw
// system calls only (no allocation, no locks, no sanitizer interceptors).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/thread.hpp"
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

// ---- The child side: raw system calls only ---------------------------------------------------

struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input_read = -1;        // becomes fd 0
  int output_write = -1;      // fd 1
  int error_write = -1;       // fd 2
  int exec_error_write = -1;  // close-on-exec; carries errno when the start fails
  int sync_read = -1;         // one byte from the host; its write end closes when the host ends
  int sync_write = -1;        // the host's end, closed in the child
  pid_t expected_parent = 0;
  bool namespace_init = false;
};

// The kernel's struct sigaction layout for rt_sigaction on Linux.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

#define CORVANE_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

CORVANE_CHILD_CODE long raw_fork() {
  return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
}

[[noreturn]] CORVANE_CHILD_CODE void child_fail(const ChildPlan& plan, int error) {
  syscall(SYS_write, plan.exec_error_write, &error, sizeof error);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Moves a descriptor to 3 or above so that placing 0, 1 and 2 cannot overwrite it.
CORVANE_CHILD_CODE int lift_descriptor(const ChildPlan& plan, int fd) {
  if (fd >= 3) return fd;
  const long lifted = syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) child_fail(plan, errno);
  return static_cast<int>(lifted);
}

[[noreturn]] CORVANE_CHILD_CODE void exec_program(const ChildPlan& plan) {
  // Handlers are reset by exec, ignored signals and the mask are not (the host ignores or
  // blocks SIGPIPE, for one).
  const unsigned long empty_mask = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);
  KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int signal_number = 1; signal_number < 65; ++signal_number) {
    syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, sizeof(unsigned long));
  }
  const int input = lift_descriptor(plan, plan.input_read);
  const int output = lift_descriptor(plan, plan.output_write);
  const int error = lift_descriptor(plan, plan.error_write);
  if (syscall(SYS_dup3, input, 0, 0) < 0 || syscall(SYS_dup3, output, 1, 0) < 0 ||
      syscall(SYS_dup3, error, 2, 0) < 0) {
    child_fail(plan, errno);
  }
  // Nothing of the host's but the three streams reaches the program.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != plan.exec_error_write) syscall(SYS_close, fd);
    }
  }
  syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  child_fail(plan, errno);
}

// Answers only when the host is still there; a host that ended before the parent-death signal
// was armed has closed its end of the sync pipe.
CORVANE_CHILD_CODE void await_host(const ChildPlan& plan) {
  syscall(SYS_close, plan.sync_write);
  char byte = 0;
  long got;
  do {
    got = syscall(SYS_read, plan.sync_read, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) syscall(SYS_exit_group, 127);
  pollfd check{plan.sync_read, POLLIN, 0};
  if (syscall(SYS_poll, &check, 1, 0) != 0 && (check.revents & POLLHUP) != 0) {
    syscall(SYS_exit_group, 127);
  }
  syscall(SYS_close, plan.sync_read);
}

[[noreturn]] CORVANE_CHILD_CODE void run_child(const ChildPlan& plan) {
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (!plan.namespace_init) {
    if (syscall(SYS_getppid) != plan.expected_parent) syscall(SYS_exit_group, 127);
    syscall(SYS_setpgid, 0, 0);
    await_host(plan);
    exec_program(plan);
  }
  await_host(plan);
  const long program = raw_fork();
  if (program < 0) child_fail(plan, errno);
  if (program == 0) exec_program(plan);
  // The init keeps nothing open, so that the program's streams end with the program.
  if (syscall(SYS_close_range, 0U, ~0U, 0) < 0) {
    for (int fd = 0; fd < 1024; ++fd) syscall(SYS_close, fd);
  }
  for (;;) {
    int status = 0;
    const long ended = syscall(SYS_wait4, -1, &status, 0, nullptr);
    if (ended == program) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      syscall(SYS_exit_group, code);
    }
    if (ended < 0 && errno != EINTR) syscall(SYS_exit_group, 127);
  }
}

#undef CORVANE_CHILD_CODE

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

long clone_flags(Containment containment) {
  switch (containment) {
    case Containment::pid_namespace:
      return SIGCHLD | CLONE_NEWPID;
    case Containment::user_pid_namespace:
      return SIGCHLD | CLONE_NEWPID | CLONE_NEWUSER;
    default:
      return SIGCHLD;
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int write_text_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t wrote = ::write(fd, text.data(), text.size());
  const int error = wrote == static_cast<ssize_t>(text.size()) ? 0 : (wrote < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

// The program keeps its own user and group inside the new user namespace, so that files it
// creates belong to the user as before.
int map_own_identity(pid_t child) {
  const std::string proc = "/proc/" + std::to_string(child) + "/";
  if (int error = write_text_file(proc + "setgroups", "deny"); error != 0 && error != ENOENT) {
    return error;
  }
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  if (int error = write_text_file(proc + "uid_map", uid + " " + uid + " 1\n"); error != 0) {
    return error;
  }
  return write_text_file(proc + "gid_map", gid + " " + gid + " 1\n");
}

bool is_namespace(Containment containment) {
  return containment == Containment::pid_namespace ||
         containment == Containment::user_pid_namespace;
}

// Runs on the spawner thread. Answers 0 and fills `started`, or an errno value.
int spawn(const ProcessSettings& settings, Containment containment, StartedProcess& started) {
  // Everything the child needs is prepared here: it may not allocate.
  const std::string program = settings.program.string();
  std::vector<std::string> environment;
  const std::string prefix = settings.environment_name + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
  }
  if (!settings.environment_name.empty()) {
    environment.push_back(prefix + settings.environment_value);
  }
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  Descriptors input, output, error, exec_error, sync;
  for (Descriptors* pipe : {&input, &output, &error, &exec_error, &sync}) {
    if (int failure = open_pipe(*pipe); failure != 0) return failure;
  }
  // A larger output pipe lets the program write ahead while the host works through a long
  // line (best effort: the system may cap it).
  (void)fcntl(output.fds[0], F_SETPIPE_SZ, 1 << 20);
  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv;
  plan.envp = envp.data();
  plan.input_read = input.fds[0];
  plan.output_write = output.fds[1];
  plan.error_write = error.fds[1];
  plan.exec_error_write = exec_error.fds[1];
  plan.sync_read = sync.fds[0];
  plan.sync_write = sync.fds[1];
  plan.expected_parent = getpid();
  plan.namespace_init = is_namespace(containment);

  const long child = syscall(SYS_clone, clone_flags(containment), 0, 0, 0, 0);
  if (child == 0) run_child(plan);
  if (child < 0) return errno;
  const auto pid = static_cast<pid_t>(child);
  input.close_one(0);
  output.close_one(1);
  error.close_one(1);
  exec_error.close_one(1);
  sync.close_one(0);

  auto abandon = [pid](int failure) {
    kill(pid, SIGKILL);
    reap(pid);
    return failure;
  };
  if (containment == Containment::user_pid_namespace) {
    if (int failure = map_own_identity(pid); failure != 0) return abandon(failure);
  }
  if (containment == Containment::process_group) setpgid(pid, pid);  // the child does it too
  const char go = 1;
  if (::write(sync.fds[1], &go, 1) != 1) return abandon(errno);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_error.fds[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) return abandon(exec_errno);
  if (got != 0) return abandon(got < 0 ? errno : EIO);

  started.process.id = pid;
  started.input = PipeEnd(input.take(1));
  started.output = PipeEnd(output.take(0));
  started.error = PipeEnd(error.take(0));
  started.containment = containment;
  return 0;
}

// Whether a namespace of this kind can be made here: a child that ends at once.
bool can_contain(Containment containment) {
  const long child = syscall(SYS_clone, clone_flags(containment), 0, 0, 0, 0);
  if (child == 0) syscall(SYS_exit_group, 0);
  if (child < 0) return false;
  reap(static_cast<pid_t>(child));
  return true;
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
    case Containment::pid_namespace:
      return "pid namespace";
    case Containment::user_pid_namespace:
      return "user and pid namespace";
    case Containment::process_group:
      return "process group with parent-death signal";
    case Containment::job_object:
      return "job object";
  }
  return "unknown";
}

Containment process_containment() {
  static const Containment chosen = [] {
    Containment found = Containment::process_group;
    const Status ran = run_on_spawner([&found] {
      if (geteuid() == 0 && can_contain(Containment::pid_namespace)) {
        found = Containment::pid_namespace;
      } else if (can_contain(Containment::user_pid_namespace)) {
        found = Containment::user_pid_namespace;
      }
    });
    (void)ran;  // no spawner thread: the fallback, and starting will report the failure
    return found;
  }();
  return chosen;
}

Result<StartedProcess> start_piped_process(const ProcessSettings& settings) {
  return start_piped_process(settings, process_containment());
}

Result<StartedProcess> start_piped_process(const ProcessSettings& settings,
                                           Containment containment) {
  if (containment == Containment::job_object) return make_error(system_error_text(ENOSYS));
  StartedProcess started;
  int failure = 0;
  Status ran = run_on_spawner([&] { failure = spawn(settings, containment, started); });
  if (!ran) return std::move(ran).take_error();
  if (failure != 0) return make_error(system_error_text(failure));
  return started;
}

Result<ProcessJob> create_agent_job(StartedProcess& process) {
  ProcessJob job;
  job.id = process.process.id;
  job.containment = process.containment;
  if (job.id <= 0) return make_error(system_error_text(ESRCH));
  return job;
}

void close_job(ProcessJob& job) {
  if (job.id <= 0) return;
  if (is_namespace(job.containment)) {
    kill(job.id, SIGKILL);  // the namespace's init: the kernel ends the rest
  } else {
    killpg(job.id, SIGKILL);
  }
  job.id = -1;
}

void terminate_process(ProcessHandle& process, std::uint32_t /*exit_code*/) {
  if (process.id > 0 && !process.waited) kill(process.id, SIGKILL);
}

void wait_process(ProcessHandle& process) {
  if (process.id <= 0 || process.waited) return;
  reap(process.id);
  process.waited = true;
}

void close_process(ProcessHandle& process) {
  process.id = -1;
}

}  // namespace corvane_windows::os
