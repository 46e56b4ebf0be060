/*
 * Tests of the Windows process layer, each following the same order: start_piped_process starts a
 * program from beside the test executable, create_agent_job puts it in a job, the test talks to it
 * over its input and output pipe ends, and tear_down closes the input, the job and the process.
 * The program is started suspended and runs only once its job exists, so a read before
 * create_agent_job would wait forever. Variables meant for the program are set on the host just
 * before the start and cleared right after, because the program takes its environment when it
 * starts. The probe in report mode and the sample agent are the programs driven.
 */
#include "os/process.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/thread.hpp"
#include "os/windows/system_text.hpp"
#include "test_support.hpp"

namespace corvane_windows::os {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Starts the probe in report mode, the mode variable being the one that is replaced.
Result<StartedProcess> start_probe() {
  // The second and third fields name a variable and its value for the program, here the mode the
  // probe reads to pick report.
  return start_piped_process({beside_test(CORVANE_OS_PROBE), "CORVANE_PROBE_MODE", "report"});
}

// The id lets ends_within open the process again on its own later.
unsigned long process_id(const StartedProcess& started) {
  return GetProcessId(started.process.process);
}

// Job objects are the only containment, so asking for a process group fails with the system text
// of ERROR_NOT_SUPPORTED.
TEST(WindowsProcess, TheContainmentIsAJobObject) {
  EXPECT_EQ(process_containment(), Containment::job_object);
  EXPECT_EQ(containment_name(Containment::job_object), "job object");
  auto started =
      start_piped_process({beside_test(CORVANE_OS_PROBE), "", ""}, Containment::process_group);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), windows_error_text(ERROR_NOT_SUPPORTED));
}

TEST(WindowsProcess, SystemErrorTextsAreOneLineWithTheCode) {
  const std::string text = windows_error_text(ERROR_FILE_NOT_FOUND);
  // " (os error 2)" is 13 characters, so finding it last at size() - 13 proves it ends the text,
  // and a size above 13 proves the system's words come before it.
  EXPECT_NE(text.find(" (os error 2)"), std::string::npos) << text;
  EXPECT_EQ(text.rfind(" (os error 2)"), text.size() - 13) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_GT(text.size(), 13u) << "the system's own words come first";
}

TEST(WindowsProcess, StartsWithHostDirectoryEnvironmentAndOneReplacedVariable) {
  SetEnvironmentVariableW(L"CORVANE_PROBE_KEPT", L"kept \u00e9");
  // Names are case-insensitive: the host's variable in another case is replaced too.
  SetEnvironmentVariableW(L"corvane_probe_mode", L"old");
  auto started = start_probe();
  // Clearing right after the start leaves the program's environment as it was at start and keeps
  // these variables out of later tests.
  SetEnvironmentVariableW(L"CORVANE_PROBE_KEPT", nullptr);
  SetEnvironmentVariableW(L"corvane_probe_mode", nullptr);
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(read_line(started->output), "args=0");
  wchar_t directory[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
  EXPECT_EQ(read_line(started->output), "cwd=" + wide_to_utf8({directory, length}));
  // "entries=1" shows the lowercase host variable was replaced rather than kept beside the new
  // one.
  EXPECT_EQ(read_line(started->output), "mode=report entries=1");
  EXPECT_EQ(read_line(started->output), "kept=kept \xC3\xA9");
  tear_down(*started, *job);
}

TEST(WindowsProcess, TheProgramWaitsSuspendedUntilItIsInItsJob) {
  auto started = start_probe();
  ASSERT_TRUE(started.ok()) << started.error();
  // A suspend count of 1 before the job exists: the program has not run a single instruction.
  EXPECT_EQ(SuspendThread(started->process.thread), 1u);
  EXPECT_EQ(ResumeThread(started->process.thread), 2u);
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok()) << job.error();
  BOOL in_job = FALSE;
  ASSERT_TRUE(IsProcessInJob(started->process.process, job->job, &in_job));
  EXPECT_TRUE(in_job);
  EXPECT_EQ(read_line(started->output), "args=0") << "running once in its job";
  tear_down(*started, *job);
}

// A process handle without the rights that assignment needs makes the job's third call fail.
TEST(WindowsProcess, AFailedAssignmentAnswersItsSystemText) {
  auto started = start_probe();
  ASSERT_TRUE(started.ok()) << started.error();
  HANDLE full = started->process.process;
  HANDLE limited = nullptr;
  // The copy carries only SYNCHRONIZE, too little for assigning the process to a job.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), full, GetCurrentProcess(), &limited, SYNCHRONIZE,
                              FALSE, 0));
  started->process.process = limited;
  auto job = create_agent_job(*started);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error(), windows_error_text(ERROR_ACCESS_DENIED));
  // An answer of 1 shows that the failed create_agent_job never resumed the program.
  EXPECT_EQ(SuspendThread(started->process.thread), 1u) << "the program never ran";
  CloseHandle(limited);
  // The full handle goes back before terminate_process, which needs rights the limited copy lacks.
  started->process.process = full;
  terminate_process(started->process, 1);
  wait_process(started->process);
  DWORD code = 0;
  GetExitCodeProcess(started->process.process, &code);
  EXPECT_EQ(code, 1u);
  close_process(started->process);
}

TEST(WindowsProcess, OnlyTheThreePipeEndsAreInherited) {
  // An inheritable handle that the host holds while it starts the program: the write end of a
  // pipe whose read end tells whether any other process still holds it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  // The pipe is made inheritable before the program starts, so a program inheriting every
  // inheritable handle would get its write end.
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  auto started = start_probe();
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok());
  // Reading a line first makes sure the program is running and has had its handles given to it.
  EXPECT_EQ(read_line(started->output), "args=0") << "the program runs";
  CloseHandle(write_end);
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
  // With our write end closed, ERROR_BROKEN_PIPE proves no other process holds one.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE))
      << "the program holds a handle it was never meant to get";
  CloseHandle(read_end);
  tear_down(*started, *job);
}

TEST(WindowsProcess, ProgramSeesTheEndOfItsInputAndItsOutputEnds) {
  auto started = start_probe();
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok());
  // Skips the four report lines: args, cwd, mode and kept.
  for (int i = 0; i < 4; ++i) read_line(started->output);
  // Bytes pass unchanged: no carriage returns added or removed.
  ASSERT_TRUE(write_pipe(started->input, "hello\r\n\n").ok());
  char buffer[16] = {};
  std::string echoed;
  // One read may return only part of the echo, so reads go on until all 8 bytes of "hello\r\n\n"
  // are in.
  while (echoed.size() < 8) {
    auto got = read_pipe(started->output, buffer, sizeof buffer);
    ASSERT_TRUE(got.ok() && *got > 0);
    echoed.append(buffer, *got);
  }
  EXPECT_EQ(echoed, "hello\r\n\n");
  started->input.close();
  // Closing the input ends the probe's echo loop; the probe then exits, and the read answers
  // success with 0 bytes rather than an error.
  auto end = read_pipe(started->output, buffer, 1);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, 0u);
  tear_down(*started, *job);
}

TEST(WindowsProcess, WritingToAnEndedProgramIsAnError) {
  auto started = start_piped_process({beside_test(CORVANE_SAMPLE_AGENT), "", ""});
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok());
  // The sample agent exits with the code named in this message, checked as 4 below.
  ASSERT_TRUE(write_pipe(started->input, "{\"t\":\"exit\",\"code\":4}\n").ok());
  wait_process(started->process);
  DWORD code = 0;
  GetExitCodeProcess(started->process.process, &code);
  EXPECT_EQ(code, 4u);
  Status wrote;
  // More than any pipe buffer holds: the write cannot end in the buffer alone.
  for (int i = 0; i < 64 && wrote.ok(); ++i)
    wrote = write_pipe(started->input, std::string(1 << 16, 'x'));
  // The loop writes at most 64 blocks of 65536 bytes and stops at the first failed write.
  ASSERT_FALSE(wrote.ok());
  EXPECT_TRUE(wrote.error() == windows_error_text(ERROR_NO_DATA) ||
              wrote.error() == windows_error_text(ERROR_BROKEN_PIPE))
      << wrote.error();
  tear_down(*started, *job);
}

TEST(WindowsProcess, StartFailuresAnswerTheSystemText) {
  const fs::path directory = fs::temp_directory_path() / "corvane-os-start";
  fs::create_directories(directory);
  const fs::path not_a_program = directory / "plain.exe";
  // A text file named .exe makes the start fail with ERROR_BAD_EXE_FORMAT instead of
  // ERROR_FILE_NOT_FOUND.
  std::ofstream(not_a_program) << "not a program\n";
  struct Case {
    const char* name;
    fs::path program;
    unsigned long error;
  };
  const Case cases[] = {
      {"missing", directory / "absent.exe", ERROR_FILE_NOT_FOUND},
      {"not a program", not_a_program, ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    auto started = start_piped_process({c.program, "", ""});
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), windows_error_text(c.error)) << c.name;
  }
  fs::remove_all(directory);
}

TEST(WindowsProcess, StartsFromManyThreadsAtOnce) {
  constexpr int count = 6;
  std::vector<JoinHandle> threads;
  std::atomic<int> echoed{0};
  for (int i = 0; i < count; ++i) {
    // Each thread writes its own line so an echo routed to the wrong process would not count; a
    // thread that fails at any step returns without counting.
    threads.push_back(spawn_thread([&, i] {
      auto started = start_probe();
      if (!started) return;
      auto job = create_agent_job(*started);
      if (!job) return;
      for (int line = 0; line < 4; ++line) read_line(started->output);
      const std::string text = "line " + std::to_string(i);
      if (write_pipe(started->input, text + "\n").ok() && read_line(started->output) == text) {
        ++echoed;
      }
      tear_down(*started, *job);
    }));
  }
  // All threads are joined before the count is read, so every increment is seen.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(echoed.load(), count);
}

// The program's own child, started without the host's help, ends with the job.
TEST(WindowsProcess, ClosingTheJobEndsTheProgramAndItsChild) {
  auto started = start_piped_process({beside_test(CORVANE_SAMPLE_AGENT), "", ""});
  ASSERT_TRUE(started.ok()) << started.error();
  auto job = create_agent_job(*started);
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(write_pipe(started->input, "{\"t\":\"spawn_child\"}\n").ok());
  const std::string line = read_line(started->output);
  unsigned long child = 0;
  // The agent's answer starts with {"pid":N}, N being its child's id.
  ASSERT_EQ(std::sscanf(line.c_str(), "{\"pid\":%lu", &child), 1) << line;
  // A limit of 0 only checks that the child is alive at this moment.
  ASSERT_FALSE(ends_within(child, std::chrono::milliseconds(0)));
  const unsigned long program = process_id(*started);
  // Closing the job has to end the child too, although the host never started or knew it.
  close_job(*job);
  EXPECT_TRUE(ends_within(program, seconds(30)));
  EXPECT_TRUE(ends_within(child, seconds(30))) << "the program's child outlived the job";
  tear_down(*started, *job);
}

// The host killed outright runs no clean-up: the system closes its job handle.
TEST(WindowsProcess, EverythingEndsWhenTheHostIsKilled) {
  // The probe in host mode starts the program named by this variable and prints "<program pid>"
  // followed by the program's own pid line.
  SetEnvironmentVariableW(L"CORVANE_PROBE_PROGRAM", beside_test(CORVANE_SAMPLE_AGENT).c_str());
  auto host = start_piped_process({beside_test(CORVANE_OS_PROBE), "CORVANE_PROBE_MODE", "host"});
  SetEnvironmentVariableW(L"CORVANE_PROBE_PROGRAM", nullptr);
  ASSERT_TRUE(host.ok()) << host.error();
  auto host_job = create_agent_job(*host);
  ASSERT_TRUE(host_job.ok());
  const std::string line = read_line(host->output);
  unsigned long program = 0, child = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lu {\"pid\":%lu", &program, &child), 2) << line;
  ASSERT_FALSE(ends_within(child, std::chrono::milliseconds(0)));

  // Killing the host stops it from closing its job; the system closing the handle must end both
  // the program and its child.
  ASSERT_TRUE(TerminateProcess(host->process.process, 9));
  wait_process(host->process);
  EXPECT_TRUE(ends_within(program, seconds(30)));
  EXPECT_TRUE(ends_within(child, seconds(30))) << "the program's child outlived the host";
  tear_down(*host, *host_job);
}

}  // namespace
}  // namespace corvane_windows::os
