#include "os/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/thread.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvane_windows::os {
namespace {

namespace fs = std::filesystem;

// A program that reports what it was started with, starts a child that would outlive it
// (reporting the child's pid as the host sees it), and ends when its input ends.
constexpr const char* reporting_script = R"sh(#!/bin/sh
sh -c 'read -r pid rest < /proc/self/stat; echo "child=$pid"; exec sleep 1000' &
sleep 0.2
echo "args=$#"
echo "cwd=$(pwd)"
env | grep '^CORVANE_TEST_' | sort
read -r line
)sh";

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
    std::ofstream(file) << text;
    fs::permissions(file, perms);
    return file;
  }

 private:
  fs::path path_;
};

constexpr auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

std::string read_line(PipeEnd& pipe) {
  std::string line;
  char byte = 0;
  for (;;) {
    auto got = read_pipe(pipe, &byte, 1);
    if (!got || *got == 0 || byte == '\n') return line;
    line += byte;
  }
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool process_has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (process_has_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_has_ended(pid);
}

void tear_down(StartedProcess& started, ProcessJob& job) {
  started.input.close();
  close_job(job);
  terminate_process(started.process, 1);
  wait_process(started.process);
  close_process(started.process);
}

TEST(Containment, IsReported) {
  const Containment containment = process_containment();
  std::printf("containment on this machine: %s\n",
              std::string(containment_name(containment)).c_str());
  if (geteuid() == 0) {
    EXPECT_EQ(containment, Containment::pid_namespace);
  }
}

class ContainedProcess : public testing::TestWithParam<Containment> {
 protected:
  TempDir dir;
  Containment containment() const {
    return GetParam() == Containment::job_object ? process_containment() : GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Each, ContainedProcess,
                         testing::Values(Containment::job_object /* = this machine's */,
                                         Containment::process_group),
                         [](const auto& info) {
                           return info.param == Containment::process_group ? "group" : "preferred";
                         });

TEST_P(ContainedProcess, StartsWithHostDirectoryEnvironmentAndOneReplacedVariable) {
  const fs::path program = dir.write("report.sh", reporting_script, executable);
  setenv("CORVANE_TEST_KEPT", "kept", 1);
  setenv("CORVANE_TEST_OWNER", "old", 1);
  auto started = start_piped_process({program, "CORVANE_TEST_OWNER", "4711"}, containment());
  unsetenv("CORVANE_TEST_KEPT");
  unsetenv("CORVANE_TEST_OWNER");
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok()) << job.error();
  const std::string child = read_line(started->output);
  EXPECT_EQ(read_line(started->output), "args=0");
  EXPECT_EQ(read_line(started->output), "cwd=" + fs::current_path().string());
  EXPECT_EQ(read_line(started->output), "CORVANE_TEST_KEPT=kept");
  EXPECT_EQ(read_line(started->output), "CORVANE_TEST_OWNER=4711");
  ASSERT_EQ(child.rfind("child=", 0), 0u) << child;
  const pid_t child_pid = std::stoi(child.substr(6));

  tear_down(*started, *job);
  // A namespace is empty once its init has been reaped; a killed process group empties soon
  // after, as its members are reaped elsewhere.
  if (GetParam() == Containment::process_group) {
    EXPECT_TRUE(ends_within(child_pid, std::chrono::seconds(5)));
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
  wait_process(started->process);
  Status wrote;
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
  const fs::path not_executable = dir.write("plain.txt", "#!/bin/sh\n", fs::perms::owner_read);
  const Case cases[] = {
      {"missing", dir.path() / "absent", ENOENT},
      {"not executable", not_executable, EACCES},
      {"directory", dir.path(), EACCES},
  };
  for (const Case& c : cases) {
    auto started = start_piped_process({c.program, "", ""}, containment());
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), system_error_text(c.error)) << c.name;
  }
}

TEST_P(ContainedProcess, StartsFromManyThreadsAtOnce) {
  const fs::path program = dir.write("cat.sh", "#!/bin/sh\nexec cat\n", executable);
  constexpr int count = 6;
  std::vector<JoinHandle> threads;
  std::atomic<int> echoed{0};
  for (int i = 0; i < count; ++i) {
    threads.push_back(spawn_thread([&, i] {
      auto started = start_piped_process({program, "", ""}, containment());
      if (!started) return;
      auto job = create_agent_job(*started);
      const std::string text = "line " + std::to_string(i);
      if (write_pipe(started->input, text + "\n").ok() && read_line(started->output) == text) {
        ++echoed;
      }
      tear_down(*started, *job);
    }));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(echoed.load(), count);
}

// The host killed outright: nothing of what it started may survive it.
TEST_P(ContainedProcess, EverythingEndsWhenTheHostIsKilled) {
  const fs::path program = dir.write("report.sh", reporting_script, executable);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string program_text = program.string();
  const char* mode = GetParam() == Containment::process_group ? "group" : "default";
  char* argv[] = {const_cast<char*>(CORVANE_CONTAINED_HOST),
                  const_cast<char*>(program_text.c_str()), const_cast<char*>(mode), nullptr};
  pid_t host = 0;
  ASSERT_EQ(posix_spawn(&host, CORVANE_CONTAINED_HOST, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string line;
  char byte = 0;
  while (read(pipe_fds[0], &byte, 1) == 1 && byte != '\n') line += byte;
  close(pipe_fds[0]);
  int started_pid = 0, child_pid = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d child=%d", &started_pid, &child_pid), 2) << line;

  kill(host, SIGKILL);
  int status = 0;
  waitpid(host, &status, 0);
  EXPECT_TRUE(ends_within(started_pid, std::chrono::seconds(5)));
  if (GetParam() == Containment::process_group) {
    // The fallback's known gap: the parent-death signal reaches only the program itself.
    if (!process_has_ended(child_pid)) kill(child_pid, SIGKILL);
  } else {
    EXPECT_TRUE(ends_within(child_pid, std::chrono::seconds(5)))
        << "the program's child outlived the host";
  }
}

}  // namespace
}  // namespace corvane_windows::os
