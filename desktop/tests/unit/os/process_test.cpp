/*
 * Exercises start_piped_process, create_agent_job and their teardown on Linux under two
 * containments: the machine's preferred one and the process-group fallback. Tests start shell
 * scripts or the sample agent, talk to them through the input and output pipes, and use
 * process_has_ended and HeldFifo to see whether the program and its descendants end when the job
 * closes or the host dies. Cases where the host dies go through the contained-host helper, started
 * with posix_spawn so it can be killed outright. Tests that start a program and get a job take it
 * down with tear_down, which fixes the order of the closing steps.
 */
#include "os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread.hpp"
#include "process_watch.hpp"

// Needed for posix_spawn, which passes the test's own environment on to the contained host.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvane_windows::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that reports what it was started with, starts a child that would outlive it
// (reporting the child's pid as the host sees it), and ends when its input ends. The child's line
// comes first: the program goes on once the child says through a FIFO that it has written it.
constexpr const char* reporting_script = R"sh(#!/bin/sh
mkfifo "$0.ready"
sh -c 'read -r pid rest < /proc/self/stat; echo "child=$pid"; echo > "$0.ready"; exec sleep 1000' "$0" &
read -r ready < "$0.ready"
echo "args=$#"
echo "cwd=$(pwd)"
env | grep '^CORVANE_TEST_' | sort
read -r line
)sh";

// A fresh directory under the system temp path, removed with everything in it on destruction;
// mkdtemp replaces the X's in place, which is why the pattern is a writable string.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-os-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text, fs::perms perms) const {
    const fs::path file = path_ / name;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before its permissions change.
    std::ofstream(file) << text;
    fs::permissions(file, perms);
    return file;
  }

 private:
  fs::path path_;
};

// Read, write and execute for the owner, read and execute for group and others: mode 0755.
constexpr auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

// Reads one byte at a time so nothing past the newline is taken from the pipe. End of input, a
// read error or the newline each end the line, which is answered without the newline; an empty
// answer can therefore mean an empty line or the end.
std::string read_line(PipeEnd& pipe) {
  std::string line;
  char byte = 0;
  for (;;) {
    auto got = read_pipe(pipe, &byte, 1);
    if (!got || *got == 0 || byte == '\n') return line;
    line += byte;
  }
}

// Generous, for a busy machine: a wait ends as soon as its condition holds.
constexpr std::chrono::seconds process_wait{30};

// Polls every 10 ms up to the limit and checks once more after it, so a process that ends right at
// the deadline still counts as ended.
bool ends_within(pid_t pid, std::chrono::milliseconds limit = process_wait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (process_has_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_has_ended(pid);
}

// The condition is checked before each sleep, so one already true costs no wait; false comes only
// after the limit has passed with the condition still false.
bool eventually_true(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = process_wait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Closing input first lets a program that reads its input end by itself. close_job then ends the
// job's tree, and terminate, wait and close finish the program itself and reap it, so no zombie of
// it is left behind.
void tear_down(StartedProcess& started, ProcessJob& job) {
  started.input.close();
  close_job(job);
  terminate_process(started.process, 1);
  wait_process(started.process);
  close_process(started.process);
}

// Starts the contained-host helper on `program` and answers its pid and its one line: the pid
// of the program it started and the program's first line.
std::pair<pid_t, std::string> start_contained_host(const std::string& program, const char* mode,
                                                   const std::string& input = "") {
  // Only the pipe's write end becomes the host's stdout.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {0, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // The read end is closed in the child so that the host holds no reader of its own output.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv = {const_cast<char*>(CORVANE_CONTAINED_HOST),
                             const_cast<char*>(program.c_str()), const_cast<char*>(mode)};
  // An optional further argument carries input text for the helper.
  if (!input.empty()) argv.push_back(const_cast<char*>(input.c_str()));
  argv.push_back(nullptr);
  pid_t host = 0;
  const int spawned =
      posix_spawn(&host, CORVANE_CONTAINED_HOST, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or the read below would never see end of
  // file if the host exits before a newline.
  close(pipe_fds[1]);
  std::string line;
  char byte = 0;
  while (spawned == 0 && read(pipe_fds[0], &byte, 1) == 1 && byte != '\n') line += byte;
  close(pipe_fds[0]);
  // A failed spawn answers pid 0, which callers reject with ASSERT_GT.
  return {spawned == 0 ? host : 0, line};
}

TEST(Containment, IsReported) {
  const Containment containment = process_containment();
  // Printed so a run's log shows which containment the "preferred" instances actually used.
  std::printf("containment on this machine: %s\n",
              std::string(containment_name(containment)).c_str());
  EXPECT_EQ(containment, Containment::supervisor) << "every kernel since 5.3 offers it";
}

class ContainedProcess : public testing::TestWithParam<Containment> {
 protected:
  TempDir dir;
  Containment containment() const {
    // job_object stands for the machine's preferred containment, resolved at run time through
    // process_containment; process_group is passed on as given.
    return GetParam() == Containment::job_object ? process_containment() : GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Each, ContainedProcess,
                         testing::Values(Containment::job_object /* = this machine's */,
                                         Containment::process_group),
                         [](const auto& info) {
                           // Names the two instances "preferred" and "group".
                           return info.param == Containment::process_group ? "group" : "preferred";
                         });

TEST_P(ContainedProcess, StartsWithHostDirectoryEnvironmentAndOneReplacedVariable) {
  const fs::path program = dir.write("report.sh", reporting_script, executable);
  setenv("CORVANE_TEST_KEPT", "kept", 1);
  setenv("CORVANE_TEST_OWNER", "old", 1);
  // The settings are the program, the name of one variable to replace and its new value: the
  // program should see CORVANE_TEST_OWNER as 4711 while CORVANE_TEST_KEPT passes through
  // unchanged.
  auto started = start_piped_process({program, "CORVANE_TEST_OWNER", "4711"}, containment());
  // Unset right after the start; the expected output shows the program keeps the environment it
  // was started with.
  unsetenv("CORVANE_TEST_KEPT");
  unsetenv("CORVANE_TEST_OWNER");
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok()) << job.error();
  const std::string child = read_line(started->output);
  // args=0: the program gets no arguments, and it runs in the test's own working directory.
  EXPECT_EQ(read_line(started->output), "args=0");
  EXPECT_EQ(read_line(started->output), "cwd=" + fs::current_path().string());
  EXPECT_EQ(read_line(started->output), "CORVANE_TEST_KEPT=kept");
  EXPECT_EQ(read_line(started->output), "CORVANE_TEST_OWNER=4711");
  ASSERT_EQ(child.rfind("child=", 0), 0u) << child;
  // substr(6) skips the six characters of "child=".
  const pid_t child_pid = std::stoi(child.substr(6));

  // Checked before teardown, so the checks after it show that teardown, not an early exit, ended
  // the child.
  EXPECT_FALSE(process_has_ended(child_pid));
  tear_down(*started, *job);
  // The supervisor has emptied the tree when close_job returns; a killed process group empties
  // soon after, as its members are reaped elsewhere.
  if (GetParam() == Containment::process_group) {
    EXPECT_TRUE(ends_within(child_pid));
  } else {
    EXPECT_TRUE(process_has_ended(child_pid)) << "the program's child outlived the teardown";
  }
}

TEST_P(ContainedProcess, ProgramSeesTheEndOfItsInputAndItsOutputEnds) {
  const fs::path program = dir.write("cat.sh", "#!/bin/sh\nexec cat\n", executable);
  auto started = start_piped_process({program, "", ""}, containment());
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok()) << job.error();
  ASSERT_TRUE(write_pipe(started->input, "hello\n").ok());
  EXPECT_EQ(read_line(started->output), "hello");
  started->input.close();
  char byte = 0;
  // After input is closed, cat ends and a zero-byte read means end of file on its output.
  auto end = read_pipe(started->output, &byte, 1);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  tear_down(*started, *job);
}

TEST_P(ContainedProcess, WritingToAnEndedProgramIsAnErrorNotASignal) {
  const fs::path program = dir.write("quit.sh", "#!/bin/sh\nexit 0\n", executable);
  auto started = start_piped_process({program, "", ""}, containment());
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok());
  // The program is waited for first, so its input has no reader left.
  wait_process(started->process);
  Status wrote;
  // Up to 100 writes are tried, stopping at the first failure; it must be EPIPE's text, and the
  // test process itself must not be ended by SIGPIPE.
  for (int i = 0; i < 100 && wrote.ok(); ++i) wrote = write_pipe(started->input, "x\n");
  EXPECT_EQ(wrote.error(), system_error_text(EPIPE));
  tear_down(*started, *job);
}

TEST_P(ContainedProcess, StartFailuresAnswerTheSystemText) {
  struct Case {
    const char* name;
    fs::path program;
    int error;
  };
  // Readable by the owner only, so starting it is refused with EACCES even though it begins with
  // #!.
  const fs::path not_executable = dir.write("plain.txt", "#!/bin/sh\n", fs::perms::owner_read);
  // A missing path gives ENOENT; a directory gives EACCES, as the unexecutable file does.
  const Case cases[] = {
      {"missing", dir.path() / "absent", ENOENT},
      {"not executable", not_executable, EACCES},
      {"directory", dir.path(), EACCES},
  };
  for (const Case& c : cases) {
    auto started = start_piped_process({c.program, "", ""}, containment());
    ASSERT_FALSE(started.ok()) << c.name;
    // Each failure must be reported as the system's own text for that error number.
    EXPECT_EQ(started.error(), system_error_text(c.error)) << c.name;
  }
}

TEST_P(ContainedProcess, StartsFromManyThreadsAtOnce) {
  const fs::path program = dir.write("cat.sh", "#!/bin/sh\nexec cat\n", executable);
  constexpr int count = 6;
  std::vector<JoinHandle> threads;
  std::atomic<int> echoed{0};
  // Six threads each start, echo through and tear down their own program at the same time; each
  // must read back its own line, so mixed-up pipes between threads would lower the count.
  for (int i = 0; i < count; ++i) {
    threads.push_back(spawn_thread([&, i] {
      auto started = start_piped_process({program, "", ""}, containment());
      // A failed start returns quietly and shows up only as a short count.
      if (!started) return;
      auto job = create_agent_job(*started);
      const std::string text = "line " + std::to_string(i);
      if (write_pipe(started->input, text + "\n").ok() && read_line(started->output) == text) {
        ++echoed;
      }
      tear_down(*started, *job);
    }));
  }
  // Every thread is joined before the count is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(echoed.load(), count);
}

// The host killed outright: nothing of what it started may survive it.
TEST_P(ContainedProcess, EverythingEndsWhenTheHostIsKilled) {
  const fs::path program = dir.write("report.sh", reporting_script, executable);
  // The helper uses its default containment unless told "group".
  const char* mode = GetParam() == Containment::process_group ? "group" : "default";
  const auto [host, line] = start_contained_host(program.string(), mode);
  ASSERT_GT(host, 0);
  int started_pid = 0, child_pid = 0;
  // The helper's line is the started program's pid followed by the script's first line,
  // "child=<pid>".
  ASSERT_EQ(std::sscanf(line.c_str(), "%d child=%d", &started_pid, &child_pid), 2) << line;

  // SIGKILL leaves the host no way to clean up, so only the containment can end what it started;
  // waitpid then reaps the host.
  kill(host, SIGKILL);
  int status = 0;
  waitpid(host, &status, 0);
  EXPECT_TRUE(ends_within(started_pid));
  if (GetParam() == Containment::process_group) {
    // The fallback's known gap: the parent-death signal reaches only the program itself.
    if (!process_has_ended(child_pid)) kill(child_pid, SIGKILL);
  } else {
    EXPECT_TRUE(ends_within(child_pid)) << "the program's child outlived the host";
  }
}

// Containment changes nothing the program sees: its pid is the one /proc knows it by, the pids
// it finds there are ones it can signal, and its user, privileges and the owners of files are
// the system's own.
TEST_P(ContainedProcess, TheProgramSeesTheSystemAsAnyProgramDoes) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  // Each case writes probe.sh afresh over the previous one, so /proc/$$/comm always reads
  // probe.sh.
  const Case cases[] = {
      {"$$ names the program in /proc", "cat /proc/$$/comm", "probe.sh"},
      {"its pid in /proc is $$",
       "read -r pid rest < /proc/self/stat; [ \"$pid\" = \"$$\" ] && echo same || echo differs",
       "same"},
      {"a pid found with pgrep can be killed",
       "sleep 1000 &\n"
       "for i in $(seq 1500); do pid=$(pgrep -P $$ -x sleep) && break; sleep 0.02; done\n"
       "kill \"$pid\" && wait \"$pid\"; echo \"status=$?\"",
       "status=143"},
      {"user ids are the system's", "awk '{print $1, $2, $3}' /proc/self/uid_map",
       "0 0 4294967295"},
      {"setuid programs may raise privileges", "awk '/^NoNewPrivs/ {print $2}' /proc/self/status",
       "0"},
      {"files keep their owners", "stat -c %u /", "0"},
  };
  for (const Case& c : cases) {
    const fs::path program =
        dir.write("probe.sh", std::string("#!/bin/sh\n") + c.script + "\n", executable);
    auto started = start_piped_process({program, "", ""}, containment());
    ASSERT_TRUE(started.ok()) << started.error();
    auto job = create_agent_job(*started);
    ASSERT_TRUE(job.ok()) << job.error();
    EXPECT_EQ(read_line(started->output), c.expected) << c.name;
    tear_down(*started, *job);
  }
}

// As in a job that lives until it is closed: what the program started goes on after the
// program itself has ended, and ends with the job.
TEST_P(ContainedProcess, ADescendantOutlivesTheProgramUntilTheJobCloses) {
  // The background sleep has its standard streams on /dev/null, so it holds none of the host's
  // pipes and the script's exit is not delayed by it.
  const fs::path program = dir.write(
      "leave.sh", "#!/bin/sh\nsleep 1000 </dev/null >/dev/null 2>&1 &\necho \"child=$!\"\n",
      executable);
  auto started = start_piped_process({program, "", ""}, containment());
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok()) << job.error();
  const std::string child = read_line(started->output);
  ASSERT_EQ(child.rfind("child=", 0), 0u) << child;
  const pid_t child_pid = std::stoi(child.substr(6));
  wait_process(started->process);
  // A short pause gives a child that would die with the program time to do so before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(process_has_ended(child_pid)) << "the program's child ended with the program";
  tear_down(*started, *job);
  // Polled rather than checked once, since the child may still need reaping after the teardown.
  EXPECT_TRUE(ends_within(child_pid));
}

// Descendants that try to leave the program's tree, and every way a job ends. The supervisor
// holds them all; the fallback's process group holds only those that stay in the group while
// the host lives.
TEST_P(ContainedProcess, NoDescendantEscapesTheEndOfTheJob) {
  // group_holds tells whether the process-group fallback is expected to contain that escape: a new
  // session leaves the group, while a double fork and a fork loop stay in it.
  struct Escape {
    const char* name;
    const char* frame;  // "%s": the FIFO the descendants hold
    bool group_holds;
  };
  const Escape escapes[] = {
      {"a grandchild in a new session", R"({"t":"spawn_grandchild","how":"setsid","hold":"%s"})",
       false},
      {"a double-forked grandchild", R"({"t":"spawn_grandchild","how":"double_fork","hold":"%s"})",
       true},
      {"a fork loop", R"({"t":"fork_loop","hold":"%s"})", true},
  };
  enum class Ending { close_job, host_killed, host_terminated };
  struct Way {
    const char* name;
    Ending ending;
  };
  const Way ways[] = {{"the job is closed", Ending::close_job},
                      {"the host is killed", Ending::host_killed},
                      {"the host ends on SIGTERM", Ending::host_terminated}};
  const bool group = GetParam() == Containment::process_group;
  int fifo_number = 0;
  for (const Escape& escape : escapes) {
    for (const Way& way : ways) {
      // The fallback is only checked where its group holds the escape and only when the job is
      // closed; the host-killed test shows its parent-death signal reaches only the program.
      if (group && (!escape.group_holds || way.ending != Ending::close_job)) continue;
      SCOPED_TRACE(std::string(escape.name) + ", " + way.name);
      // A numbered FIFO per combination, so a holder left over from one case cannot keep another
      // case's FIFO open.
      const HeldFifo fifo(dir.path() / ("held-" + std::to_string(++fifo_number)));
      ASSERT_TRUE(fifo.ready());
      char frame[512];
      // The frame's %s becomes the FIFO path; snprintf truncates rather than overflow the 512
      // bytes.
      std::snprintf(frame, sizeof frame, escape.frame, fifo.path().c_str());
      long grandchild = 0;
      if (way.ending == Ending::close_job) {
        auto started = start_piped_process({CORVANE_SAMPLE_AGENT, "", ""}, containment());
        ASSERT_TRUE(started.ok()) << started.error();
        auto job = create_agent_job(*started);
        ASSERT_TRUE(job.ok()) << job.error();
        ASSERT_TRUE(write_pipe(started->input, std::string(frame) + "\n").ok());
        const std::string reply = read_line(started->output);
        // When the agent's reply starts with a pid, it is taken as the grandchild; otherwise
        // grandchild stays 0 and its pid check is skipped.
        std::sscanf(reply.c_str(), R"({"pid":%ld)", &grandchild);
        // The descendants must hold the FIFO before the job ends, or holders_gone afterwards would
        // prove nothing.
        EXPECT_FALSE(fifo.holders_gone()) << reply;
        tear_down(*started, *job);
      } else {
        const auto [host, line] = start_contained_host(CORVANE_SAMPLE_AGENT, "default", frame);
        ASSERT_GT(host, 0);
        // %*d skips the started program's pid that the helper prints before the agent's reply.
        std::sscanf(line.c_str(), R"(%*d {"pid":%ld)", &grandchild);
        EXPECT_FALSE(fifo.holders_gone()) << line;
        kill(host, way.ending == Ending::host_killed ? SIGKILL : SIGTERM);
        int status = 0;
        waitpid(host, &status, 0);
      }
      // Only closing the job under the preferred containment is expected to have emptied the tree
      // on return; every other way is polled up to the process wait.
      if (way.ending == Ending::close_job && !group) {
        // close_job returns once the tree is empty.
        EXPECT_TRUE(fifo.holders_gone());
      } else {
        EXPECT_TRUE(eventually_true([&] { return fifo.holders_gone(); }));
      }
      if (grandchild > 0) {
        EXPECT_TRUE(ends_within(static_cast<pid_t>(grandchild)));
      }
    }
  }
}

// The supervisor is a fork of the host: it must not keep the host's pages as they were when it
// started, which the host's later writes would otherwise turn into a private copy.
TEST(Supervisor, KeepsNoCopyOfTheHostsMemory) {
  // 64 MiB set to 1 before the start, so the supervisor's fork shares these pages with the host.
  constexpr std::size_t size = std::size_t{64} << 20;
  std::vector<char> memory(size, 1);
  const fs::path program = fs::path(CORVANE_SAMPLE_AGENT);
  auto started = start_piped_process({program, "", ""}, Containment::supervisor);
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok()) << job.error();
  // Overwritten after the start: a supervisor still mapping the old pages would end up holding 64
  // MiB of private copies.
  std::memset(memory.data(), 2, memory.size());
  ASSERT_TRUE(write_pipe(started->input, "{\"t\":\"count\"}\n").ok());
  (void)read_line(started->output);  // the supervisor has long been set up
  long private_dirty_kib = -1;
  const auto held_by_supervisor = [&] {
    // job->id is read as the supervisor's pid; smaps_rollup's Private_Dirty line gives its total
    // in KiB after the 14-character label.
    std::ifstream rollup("/proc/" + std::to_string(job->id) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Private_Dirty:", 0) == 0) private_dirty_kib = std::stol(line.substr(14));
    }
    return private_dirty_kib;
  };
  // The limit of 8 MiB is far below the 64 MiB a kept copy would cost.
  EXPECT_TRUE(eventually_true([&] { return held_by_supervisor() < 8 * 1024; }))
      << private_dirty_kib << " KiB held by the supervisor";
  EXPECT_EQ(memory[size / 2], 2);
  tear_down(*started, *job);
}

}  // namespace
}  // namespace corvane_windows::os
