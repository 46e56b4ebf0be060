// The agent bridge with the sample agent as a Windows process: generations, stopping, and the
// job that takes the agent's own children along, whether the run is stopped or the host killed.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "agent/agent_bridge.hpp"
#include "agent_test_support.hpp"

namespace corvane_windows {
namespace {

// Each start and each stop, an agent exit included, moves the generation on by one: start 1, stop
// 2, start 3, exit 4, so the last start answers 5.
TEST_F(AgentBridgeTest, GenerationsCountStartsAndStops) {
  ASSERT_EQ(*start(), 1u);
  EXPECT_EQ(*start(), 1u) << "a second start while running answers the same run";
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  ASSERT_EQ(*start(), 3u);
  // Stopping with generation 1 is refused because the stored run is 3, and the run keeps going.
  EXPECT_FALSE(stop_agent(*state, 1)) << "an old run cannot stop a newer one";
  ASSERT_TRUE(send(R"({"t":"ping"})").ok());
  const Json pong = next_message(3, "pong");
  EXPECT_EQ(pong.value("owner_window", ""),
            std::to_string(headless::window_record("main")->native_handle));
  ASSERT_TRUE(send(R"({"t":"exit","code":0})").ok());
  const auto events = events_until_exit(3);
  EXPECT_EQ(events.back().reason, agent_exit_reason);
  EXPECT_EQ(*start(), 5u);
}

TEST_F(AgentBridgeTest, StoppingEndsTheAgentAndItsChild) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"spawn_child"})").ok());
  const long child = next_message(1, "child").value("pid", 0L);
  ASSERT_GT(child, 0);
  // The child must be running before the stop, or its end would prove nothing.
  ASSERT_FALSE(process_has_ended(child));
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  EXPECT_TRUE(eventually([&] { return process_has_ended(child); }))
      << "the agent's child outlived the stop";
  wait_for_readers();
  // After the readers finish, a stopped run has sent no exit event.
  for (const AgentEvent& event : agent_events(1)) EXPECT_NE(event.event, kernel_exit_event);
}

// A host killed outright runs no clean-up; the system closes its job handle.
TEST(AgentContainment, TheAgentAndItsChildEndWhenTheHostIsKilled) {
  const std::filesystem::path here = agent_beside_test().parent_path();
  // Set only around the start, so that the probe inherits it and later processes do not.
  SetEnvironmentVariableW(L"CORVANE_PROBE_PROGRAM", (here / CORVANE_SAMPLE_AGENT).c_str());
  auto host = os::start_piped_process({here / CORVANE_OS_PROBE, "CORVANE_PROBE_MODE", "host"});
  SetEnvironmentVariableW(L"CORVANE_PROBE_PROGRAM", nullptr);
  ASSERT_TRUE(host.ok()) << host.error();
  // The host goes into a job, so killing the host can take its agent and the agent's child with
  // it.
  auto host_job = os::create_agent_job(*host);
  ASSERT_TRUE(host_job.ok());
  std::string line;
  char byte = 0;
  while (true) {
    auto got = os::read_pipe(host->output, &byte, 1);
    if (!got || *got == 0 || byte == '\n') break;
    line += byte;
  }
  long agent = 0, child = 0;
  // The line gives the agent's process id, then a JSON object holding its child's.
  ASSERT_EQ(std::sscanf(line.c_str(), "%ld {\"pid\":%ld", &agent, &child), 2) << line;
  ASSERT_FALSE(process_has_ended(child));

  // Exit code 9; TerminateProcess runs none of the host's clean-up.
  ASSERT_TRUE(TerminateProcess(host->process.process, 9));
  os::wait_process(host->process);
  EXPECT_TRUE(eventually([&] { return process_has_ended(agent); }));
  EXPECT_TRUE(eventually([&] { return process_has_ended(child); }))
      << "the agent's child outlived the host";
  os::close_job(*host_job);
  os::close_process(host->process);
}

}  // namespace
}  // namespace corvane_windows
