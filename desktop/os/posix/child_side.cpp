// The child side of starting a program. Everything here runs in a fork of the multi-threaded
// host and so makes raw system calls only: no allocation, no locks, no sanitizer interceptors.
//
// The supervisor is the program's parent and a child subreaper: a descendant whose parent ends
// is handed to the supervisor, not to the system's init, so no descendant leaves its tree,
// whatever it does (setsid, forking twice). It waits for one of three things: the host closing
// its end of the lifeline pipe (close_job, or the host ending in any way), a termination signal
// (close_job sends one too), or its parent-death signal, armed with a signal it reads rather
// than one that kills it. Then it empties the tree:
//   1. find every descendant by walking /proc/*/stat (the parent of each process) from itself,
//      stopping each as it is found, so that it forks no more;
//   2. kill all of them, reap what it can, and start over until it has no child left, which for
//      a subreaper means no descendant is left.
// A fork loop cannot outrun this: whatever it makes is either found and stopped by the walk or
// handed to the supervisor when its parent is killed, and found by the next walk.
#include "os/posix/child_side.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace corvane_windows::os::child_side {
namespace {

#define CORVANE_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// The kernel's struct sigaction layout for rt_sigaction on Linux.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The largest process id Linux hands out (PID_MAX_LIMIT on 64-bit systems).
constexpr long pid_limit = 4L * 1024 * 1024;
constexpr std::size_t bitmap_bytes = pid_limit / 8;

// The signals that end the tree; SIGCHLD only wakes the supervisor to reap.
constexpr int ending_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
// The parent-death signal: one the supervisor reads through its signalfd.
constexpr int host_death_signal = SIGTERM;

CORVANE_CHILD_CODE unsigned long signal_bit(int signal_number) {
  return 1UL << (signal_number - 1);
}

CORVANE_CHILD_CODE long raw_fork() {
  return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
}

[[noreturn]] CORVANE_CHILD_CODE void exit_now(int code) {
  syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

[[noreturn]] CORVANE_CHILD_CODE void child_fail(const ChildPlan& plan, int error) {
  syscall(SYS_write, plan.exec_error_write, &error, sizeof error);
  exit_now(127);
}

// Moves a descriptor to 3 or above so that placing 0, 1 and 2 cannot overwrite it.
CORVANE_CHILD_CODE int lift_descriptor(const ChildPlan& plan, int fd) {
  if (fd >= 3) return fd;
  const long lifted = syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) child_fail(plan, errno);
  return static_cast<int>(lifted);
}

CORVANE_CHILD_CODE void close_from(unsigned first) {
  if (syscall(SYS_close_range, first, ~0U, 0) < 0) {
    for (unsigned fd = first; fd < 1024; ++fd) syscall(SYS_close, fd);
  }
}

[[noreturn]] CORVANE_CHILD_CODE void exec_program(const ChildPlan& plan) {
  // Handlers are reset by exec, ignored signals and the mask are not (the host ignores or
  // blocks SIGPIPE, for one; the supervisor blocks what it reads).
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

// Reads one byte; false at the end of the pipe (its writer is gone).
CORVANE_CHILD_CODE bool read_one_byte(int fd) {
  char byte = 0;
  long got;
  do {
    got = syscall(SYS_read, fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// Waits for the sync pipe's byte, and ends unless the host is still there: a host that ended
// before the parent-death signal was armed has closed its end.
CORVANE_CHILD_CODE void await_host(const ChildPlan& plan) {
  syscall(SYS_close, plan.sync_write);
  if (!read_one_byte(plan.sync_read)) exit_now(127);
  pollfd check{plan.sync_read, POLLIN, 0};
  const timespec no_wait{};
  if (syscall(SYS_ppoll, &check, 1, &no_wait, nullptr, 0) != 0 && (check.revents & POLLHUP) != 0) {
    exit_now(127);
  }
  syscall(SYS_close, plan.sync_read);
}

// ---- The supervisor's memory ------------------------------------------------------------------

CORVANE_CHILD_CODE unsigned long parse_hex(const char*& at, const char* end) {
  unsigned long value = 0;
  for (; at < end; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<unsigned long>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<unsigned long>(c - 'a' + 10);
    } else {
      break;
    }
  }
  return value;
}

CORVANE_CHILD_CODE bool equals(const char* text, long length, const char* word) {
  long i = 0;
  for (; i < length && word[i] != '\0'; ++i) {
    if (text[i] != word[i]) return false;
  }
  return i == length && word[i] == '\0';
}

// A fork of the host shares the host's memory copy-on-write, and every page the host writes
// after the fork would stay behind in the supervisor: over a long run, a copy of the host's
// whole heap. The supervisor needs none of it but its own stack (which holds its thread's
// control block and errno as well), so it hands back every other private anonymous mapping.
CORVANE_CHILD_CODE void release_host_memory() {
  constexpr long buffer_size = 32L << 20;
  const long mapped = syscall(SYS_mmap, nullptr, buffer_size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == -1) return;
  char* const text = reinterpret_cast<char*>(mapped);  // NOLINT(performance-no-int-to-ptr)
  long filled = 0;
  const long maps = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    for (long got = 1; got > 0 && filled<buffer_size; filled += got> 0 ? got : 0) {
      got = syscall(SYS_read, maps, text + filled, buffer_size - filled);
    }
    syscall(SYS_close, maps);
  }
  const auto stack = reinterpret_cast<unsigned long>(&filled);
  const auto own = static_cast<unsigned long>(mapped);
  const char* const end = text + filled;
  // Lines read "start-end perms offset dev inode   path".
  for (const char* line = text; line < end;) {
    const char* line_end = line;
    while (line_end < end && *line_end != '\n') ++line_end;
    if (line_end == end) break;  // cut off: the rest stays
    const char* at = line;
    const unsigned long start = parse_hex(at, line_end);
    ++at;
    const unsigned long stop = parse_hex(at, line_end);
    ++at;
    const bool private_writable = line_end - at > 4 && at[1] == 'w' && at[3] == 'p';
    int fields = 0;  // skip perms, offset and device to the inode
    while (at < line_end && fields < 3) {
      if (*at++ == ' ') ++fields;
    }
    bool anonymous = at < line_end && *at == '0' && (at + 1 == line_end || at[1] == ' ');
    while (at < line_end && *at != ' ') ++at;
    while (at < line_end && *at == ' ') ++at;
    const long path_length = line_end - at;
    anonymous = anonymous && (path_length == 0 || equals(at, path_length, "[heap]") ||
                              equals(at, path_length, "[stack]"));
    const bool ours = (stack >= start && stack < stop) ||
                      (own < stop && own + static_cast<unsigned long>(buffer_size) > start);
    if (private_writable && anonymous && !ours) {
      syscall(SYS_madvise, start, stop - start, MADV_DONTNEED);
    }
    line = line_end + 1;
  }
  syscall(SYS_munmap, mapped, buffer_size);
}

// ---- The supervisor's view of its tree -------------------------------------------------------

struct Bitmap {
  unsigned char* bits = nullptr;

  CORVANE_CHILD_CODE bool has(long pid) const {
    return pid > 0 && pid < pid_limit && (bits[pid >> 3] & (1U << (pid & 7))) != 0;
  }
  CORVANE_CHILD_CODE void add(long pid) {
    if (pid > 0 && pid < pid_limit) bits[pid >> 3] |= static_cast<unsigned char>(1U << (pid & 7));
  }
  // Hands the pages back; they read as zeros again.
  CORVANE_CHILD_CODE void clear() { syscall(SYS_madvise, bits, bitmap_bytes, MADV_DONTNEED); }
};

CORVANE_CHILD_CODE bool map_bitmap(Bitmap& bitmap) {
  const long mapped = syscall(SYS_mmap, nullptr, bitmap_bytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == -1) return false;
  // The raw system call answers the address as an integer.
  bitmap.bits = reinterpret_cast<unsigned char*>(mapped);  // NOLINT(performance-no-int-to-ptr)
  return true;
}

// "/proc/<pid>/stat" into `path`.
CORVANE_CHILD_CODE void stat_path(long pid, char* path) {
  const char prefix[] = "/proc/";
  int at = 0;
  for (int i = 0; prefix[i] != '\0'; ++i) path[at++] = prefix[i];
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (count > 0) path[at++] = digits[--count];
  const char suffix[] = "/stat";
  for (int i = 0; suffix[i] != '\0'; ++i) path[at++] = suffix[i];
  path[at] = '\0';
}

// The parent of a process from its /proc/<pid>/stat ("pid (comm) state ppid ..."); the name may
// hold spaces and parentheses, so the fields are counted from the last ')'. 0 when unreadable.
CORVANE_CHILD_CODE long parent_of(long pid) {
  char path[48];
  stat_path(pid, path);
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[256];
  const long got = syscall(SYS_read, fd, text, sizeof text);
  syscall(SYS_close, fd);
  if (got <= 0) return 0;
  long close = -1;
  for (long i = 0; i < got; ++i) {
    if (text[i] == ')') close = i;
  }
  long at = close + 4;  // ") S " then the parent
  if (close < 0 || at >= got) return 0;
  long parent = 0;
  for (; at < got && text[at] >= '0' && text[at] <= '9'; ++at)
    parent = parent * 10 + text[at] - '0';
  return parent;
}

// A process id from a /proc entry name; 0 for every other entry.
CORVANE_CHILD_CODE long pid_of_entry(const char* name) {
  long pid = 0;
  if (name[0] == '\0') return 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || pid >= pid_limit) return 0;
    pid = pid * 10 + (*c - '0');
  }
  return pid;
}

struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

struct Tree {
  Bitmap members;      // the supervisor's descendants found so far
  Bitmap untouchable;  // members that refused our signals (they run as another user)
  long self = 0;
};

// One walk over /proc: every process whose parent is a member becomes one and is stopped at
// once, so that it forks no more. Counts the members it may signal and those it may not.
struct Walk {
  long touchable = 0;
  long untouchable = 0;
};

CORVANE_CHILD_CODE Walk walk_and_stop(Tree& tree) {
  Walk walk;
  const long directory = syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return walk;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
      at += entry->length;
      const long pid = pid_of_entry(entry->name);
      if (pid == 0 || pid == tree.self || tree.members.has(pid)) continue;
      if (!tree.members.has(parent_of(pid))) continue;
      tree.members.add(pid);
      if (tree.untouchable.has(pid) || (syscall(SYS_kill, pid, SIGSTOP) < 0 && errno == EPERM)) {
        tree.untouchable.add(pid);
        ++walk.untouchable;
      } else {
        ++walk.touchable;
      }
    }
  }
  syscall(SYS_close, directory);
  return walk;
}

// Reaps every child that has ended. False once the supervisor has no child left at all.
CORVANE_CHILD_CODE bool reap_children() {
  int status = 0;
  for (;;) {
    const long reaped = syscall(SYS_wait4, -1, &status, WNOHANG, nullptr);
    if (reaped > 0) continue;
    return !(reaped < 0 && errno == ECHILD);
  }
}

// Waits up to `milliseconds` for a signal on the signalfd and discards what came.
CORVANE_CHILD_CODE void await_signal(int signals, long milliseconds) {
  pollfd ready{signals, POLLIN, 0};
  const timespec limit{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
  if (syscall(SYS_ppoll, &ready, 1, &limit, nullptr, 0) > 0) {
    alignas(8) char discard[128 * 8];
    syscall(SYS_read, signals, discard, sizeof discard);
  }
}

// Stops and kills every descendant until none is left. As a child subreaper the supervisor
// inherits every descendant whose parent ends, so a live descendant always has a chain of
// parents up to it: the tree is empty exactly when it has no child left. A process that one
// walk misses (forked just before its parent was stopped) is found by the next, once the kill
// of its parent has handed it to the supervisor. Processes that refuse our signals (they run as
// another user) are the only ones that may remain; once nothing else is left, they are left
// alone.
CORVANE_CHILD_CODE void empty_tree(int signals) {
  Tree tree;
  if (!map_bitmap(tree.members) || !map_bitmap(tree.untouchable)) return;
  tree.self = syscall(SYS_getpid);
  while (reap_children()) {
    tree.members.clear();
    tree.members.add(tree.self);
    const Walk walk = walk_and_stop(tree);
    if (walk.touchable == 0 && walk.untouchable > 0) return;
    const auto* words = reinterpret_cast<const std::uint64_t*>(tree.members.bits);
    for (long word = 0; walk.touchable > 0 && word < pid_limit / 64; ++word) {
      if (words[word] == 0) continue;
      for (long pid = word * 64; pid < (word + 1) * 64; ++pid) {
        if (pid == tree.self || !tree.members.has(pid) || tree.untouchable.has(pid)) continue;
        syscall(SYS_kill, pid, SIGKILL);
      }
    }
    await_signal(signals, 10);  // a SIGCHLD: something ended that we may reap
  }
}

#undef CORVANE_CHILD_CODE

}  // namespace

#define CORVANE_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

[[noreturn]] CORVANE_CHILD_CODE void run_supervisor(const ChildPlan& plan) {
  // Off the host's process group: a terminal's signals to the host do not reach the agent.
  syscall(SYS_setpgid, 0, 0);
  unsigned long mask = signal_bit(SIGCHLD);
  for (const int signal_number : ending_signals) mask |= signal_bit(signal_number);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
  const long signals = syscall(SYS_signalfd4, -1, &mask, sizeof mask, 0);
  if (signals < 0) child_fail(plan, errno);
  if (syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) child_fail(plan, errno);
  syscall(SYS_prctl, PR_SET_PDEATHSIG, host_death_signal, 0, 0, 0);
  if (syscall(SYS_getppid) != plan.expected_parent) exit_now(127);  // the host already ended
  syscall(SYS_prctl, PR_SET_NAME, "agent-job", 0, 0, 0);

  const long program = raw_fork();
  if (program < 0) child_fail(plan, errno);
  if (program == 0) {
    // The host watches the program through a pidfd, which it can only open while the program
    // cannot yet have ended and been reaped.
    syscall(SYS_close, plan.gate_write);
    syscall(SYS_close, plan.lifeline_write);
    if (!read_one_byte(plan.gate_read)) exit_now(127);
    exec_program(plan);
  }
  const auto pid = static_cast<int>(program);
  syscall(SYS_write, plan.report_write, &pid, sizeof pid);

  // The supervisor keeps only the lifeline and its signals, so that the program's streams end
  // with the program's tree.
  const long lifeline = syscall(SYS_fcntl, plan.lifeline_read, F_DUPFD_CLOEXEC, 3);
  const long wakeups = syscall(SYS_fcntl, signals, F_DUPFD_CLOEXEC, 3);
  if (lifeline < 0 || wakeups < 0) exit_now(127);  // never in practice: the host kills the tree
  syscall(SYS_dup3, lifeline, 0, 0);
  syscall(SYS_dup3, wakeups, 1, 0);
  close_from(2);
  release_host_memory();

  for (;;) {
    pollfd watched[2] = {{0, POLLIN, 0}, {1, POLLIN, 0}};
    if (syscall(SYS_ppoll, watched, 2, nullptr, nullptr, 0) < 0) continue;
    bool ending = (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if ((watched[1].revents & POLLIN) != 0) {
      alignas(8) unsigned char received[128 * 8];  // struct signalfd_siginfo: signo first
      const long got = syscall(SYS_read, 1, received, sizeof received);
      for (long at = 0; at + 128 <= got; at += 128) {
        const unsigned signal_number = *reinterpret_cast<const std::uint32_t*>(received + at);
        if (signal_number != SIGCHLD) ending = true;
      }
      reap_children();  // the program and orphans handed to us; the rest of the tree lives on
    }
    if (ending) {
      empty_tree(1);
      exit_now(0);
    }
  }
}

[[noreturn]] CORVANE_CHILD_CODE void run_grouped_program(const ChildPlan& plan) {
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_getppid) != plan.expected_parent) exit_now(127);
  syscall(SYS_setpgid, 0, 0);
  await_host(plan);
  exec_program(plan);
}

#undef CORVANE_CHILD_CODE

}  // namespace corvane_windows::os::child_side
