// Ending this process's children before a restart. The restart lists every process of the system
// while they come and go: a file that opens but then cannot be read must not end the host.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell::gtk {
namespace {

TEST(ReadProcFile, AnswersNothingForAFileThatOpensButCannotBeRead) {
  // A directory opens and then fails to read, as the file of a process reaped after it was
  // opened does; a stream throws there.
  std::optional<std::string> text;
  ASSERT_NO_THROW(text = read_proc_file("/proc/self"));
  EXPECT_FALSE(text.has_value());
  EXPECT_FALSE(read_proc_file("/proc/no-such-process/stat").has_value());
  text = read_proc_file("/proc/self/stat");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(std::to_string(getpid()) + " (")) << *text;
}

// Answers whether the child is gone for good: ended and reaped, nothing left to wait for.
bool reaped(pid_t child) {
  errno = 0;
  return waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(EndChildProcesses, KillsAChildThatOutlastsTheGraceAndReapsIt) {
  const pid_t lasting = fork();
  if (lasting == 0) {
    for (;;) pause();
  }
  ASSERT_GT(lasting, 0);
  const std::vector<std::string> killed = end_child_processes(std::chrono::milliseconds(200));
  ASSERT_EQ(killed.size(), 1U);
  EXPECT_NE(killed[0].find("(" + std::to_string(lasting) + ")"), std::string::npos) << killed[0];
  EXPECT_TRUE(reaped(lasting));
}

TEST(EndChildProcesses, ReapsAChildThatEndsByItselfWithoutKillingIt) {
  const pid_t brief = fork();
  if (brief == 0) _exit(0);
  ASSERT_GT(brief, 0);
  const std::vector<std::string> killed = end_child_processes(std::chrono::seconds(30));
  EXPECT_TRUE(killed.empty()) << killed.front();
  EXPECT_TRUE(reaped(brief));
}

}  // namespace
}  // namespace corvane_windows::shell::gtk
