// The sample agent itself, as the workbench and the end-to-end tests drive it.
#include <gtest/gtest.h>

#include <string>

#include "agent_test_support.hpp"

namespace corvane_windows {
namespace {

TEST_F(AgentBridgeTest, TheSampleAgentIgnoresFramesWithMembersOfTheWrongType) {
  ASSERT_EQ(*start(), 1u);
  for (const char* frame :
       {R"({"t":"raw","text":5})", R"({"t":"flood","count":"many"})", R"({"t":"flood","size":-1})",
        R"({"t":"exit","code":"soon"})", R"({"t":"bad","kind":[]})"}) {
    ASSERT_TRUE(send(frame).ok()) << frame;
  }
  ASSERT_TRUE(send(R"({"t":"count"})").ok());
  // Still running, and it read every frame.
  EXPECT_EQ(next_message(1, "count").value("received", 0), 6);
  for (const AgentEvent& event : agent_events(1)) EXPECT_NE(event.event, kernel_exit_event);
}

}  // namespace
}  // namespace corvane_windows
