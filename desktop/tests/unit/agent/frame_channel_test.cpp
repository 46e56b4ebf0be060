// Frames to the agent and lines from it, through the real sample agent.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_bridge.hpp"
#include "agent_test_support.hpp"

namespace corvane_windows {
namespace {

// A valid frame of exactly `size` bytes.
std::string frame_of_size(std::size_t size) {
  std::string frame = R"({"t":"echo","pad":")";
  frame.append(size - frame.size() - 2, 'x');
  frame += "\"}";
  return frame;
}

TEST_F(AgentBridgeTest, SendChecksInOrder) {
  struct Case {
    const char* name;
    std::string frame;
    std::string error;
  };
  const std::string longest = frame_of_size(agent_frame_limit);
  const std::vector<Case> before_start = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"line feed inside", "{\"t\":\n\"x\"}", std::string(agent_frame_bad_delimiter)},
      {"one byte too long", frame_of_size(agent_frame_limit + 1),
       std::string(agent_frame_bad_delimiter)},
      {"too long and not JSON", std::string(agent_frame_limit + 1, 'x'),
       std::string(agent_frame_bad_delimiter)},
      {"not JSON", "{\"t\":", "EOF while parsing a value at line 1 column 5"},
      {"array", "[1]", std::string(agent_frame_type_required)},
      {"no type", "{}", std::string(agent_frame_type_required)},
      {"number type", R"({"t":1})", std::string(agent_frame_type_required)},
      {"empty type", R"({"t":""})", std::string(agent_not_running)},
      {"carriage returns", "{\"t\":\"x\"}\r\r", std::string(agent_not_running)},
      {"exactly the limit", longest, std::string(agent_not_running)},
  };
  for (const Case& c : before_start) {
    EXPECT_EQ(send(c.frame).error(), c.error) << c.name;
  }

  ASSERT_TRUE(headless::set_webview_url("main", "https://example.com/"));
  EXPECT_EQ(send("").error(), "Desktop commands require the local workbench document")
      << "the guard comes first";
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));

  ASSERT_EQ(*start(), 1u);
  EXPECT_TRUE(send(R"({"t":""})").ok());
  EXPECT_EQ(send("[1]").error(), agent_frame_type_required) << "checks before the state";
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  EXPECT_EQ(send(R"({"t":"ping"})").error(), agent_not_running);

  try {
    auto held = state->process->lock();
    throw std::runtime_error("failed while holding the agent state");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(send(R"({"t":"ping"})").error(), agent_state_unavailable);
  EXPECT_EQ(send("{}").error(), agent_frame_type_required) << "refused before the lock";
}

// The type check scans the text instead of building it; the full reader is the reference.
TEST(FrameType, ScanAgreesWithTheReader) {
  const std::vector<std::string> frames = {
      R"({"t":"x"})",
      R"( { "t" : "x" } )",
      "{\r\n\"t\"\t:\n\"x\"}",
      R"({"t":1})",
      R"({"t":null})",
      R"({"t":{"t":"inner"}})",
      R"({"a":{"t":"nested only"}})",
      R"({"a":["t","x"],"t":"after an array"})",
      R"({"a":"}\"{","t":"after a string with brackets and an escaped quote"})",
      R"({"a\\":"x","t":"after a key ending in a backslash"})",
      R"({"t":"first","t":2})",
      R"({"t":2,"t":"last"})",
      R"({"\u0074":"escaped key"})",
      R"({"\u0074":5})",
      R"({"T":"x"})",
      R"({"t ":"x"})",
      R"({"tt":"x"})",
      R"({"a":-1.5e3,"b":true,"c":false,"d":null,"t":"after scalars"})",
      R"({"a":[[],{},[{"b":[1,2]}]],"t":[]})",
      R"({})",
      R"([{"t":"x"}])",
      R"("t")",
      R"(42)",
  };
  for (const std::string& frame : frames) {
    Result<Json> parsed = parse_json(frame);
    ASSERT_TRUE(parsed.ok()) << frame;
    const Json* type = json_object_get(*parsed, "t");
    EXPECT_EQ(frame_has_string_type(frame), type != nullptr && type->is_string()) << frame;
  }
}

TEST_F(AgentBridgeTest, FramesReachTheAgentUnchangedAndLinesComeBackWhole) {
  ASSERT_EQ(*start(), 1u);
  // The frame is passed on as written: spacing, member order, escapes and a carriage return.
  const std::string frame = "{ \"t\" : \"echo\", \"b\":[1, 2.50], \"a\":\"\\u00e9\\n\" }\r";
  ASSERT_TRUE(send(frame).ok());
  ASSERT_TRUE(send(R"({"t":"raw","text":"42\n"})").ok());
  ASSERT_TRUE(send(R"({"t":"raw","text":"null\n"})").ok());
  ASSERT_TRUE(send(R"({"t":"raw","text":"{\"t\":\"crlf\"}\r\n"})").ok());
  ASSERT_TRUE(send(R"({"t":"raw","text":"  [\"spaced\"] \t\r\n"})").ok());
  ASSERT_TRUE(send(R"({"t":"exit","code":3})").ok());
  const auto events = events_until_exit(1);
  std::vector<std::string> frames;
  for (const AgentEvent& event : events) {
    if (event.event == kernel_message_event) frames.push_back(event.frame);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{frame + "\n", "42\n", "null\n",
                                              "{\"t\":\"crlf\"}\r\n", "  [\"spaced\"] \t\r\n"}));
}

TEST_F(AgentBridgeTest, PayloadsHaveSortedKeys) {
  EXPECT_EQ(write_json(kernel_message_payload("{\"t\":\"x\"}\r\n", 7)),
            R"({"frame":"{\"t\":\"x\"}\r\n","generation":7})");
  ASSERT_EQ(*start(), 1u);
  // The page gets the payload text exactly as emitted: sorted keys, the line escaped once.
  ASSERT_TRUE(send(R"({"t":"raw","text":"{\"q\":\"a\\\"b \u00e9\"}\r\n"})").ok());
  ASSERT_TRUE(send(R"({"t":"exit","code":0})").ok());
  events_until_exit(1);
  std::vector<std::string> texts;
  for (const headless::EmittedEvent& emitted : headless::emitted_events())
    texts.push_back(emitted.payload_json);
  EXPECT_EQ(texts,
            (std::vector<std::string>{R"({"frame":"{\"q\":\"a\\\"b )"
                                      "\u00e9"  // as the agent wrote it, not escaped
                                      R"(\"}\r\n","generation":1})",
                                      R"({"generation":1,"reason":"Agent connection closed"})"}));
}

// Every kind of bad line ends the run after the lines before it, with one exit.
TEST_F(AgentBridgeTest, ABadLineEndsTheRunAfterEverythingBeforeIt) {
  const char* kinds[] = {"empty",    "two_values", "invalid_utf8",
                         "too_deep", "no_newline", "too_long"};
  std::uint64_t expected = 1;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(*start(), expected);
    ASSERT_TRUE(send(R"({"t":"flood","count":2,"size":32})").ok());
    ASSERT_TRUE(send(std::string(R"({"t":"bad","kind":")") + kind + "\"}").ok());
    ASSERT_TRUE(send(R"({"t":"ping"})").ok());  // must never surface
    const auto events = events_until_exit(expected);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].frame.size(), 32u);
    EXPECT_EQ(events[1].frame.size(), 32u);
    EXPECT_EQ(events[2].event, kernel_exit_event);
    EXPECT_EQ(events[2].reason, agent_exit_reason);
    EXPECT_FALSE((*state->process->lock())->has_value()) << "the run is stopped";
    expected += 2;
  }
}

TEST_F(AgentBridgeTest, ALineOfExactlyTheLimitIsForwarded) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"bad","kind":"longest"})").ok());
  ASSERT_TRUE(send(R"({"t":"exit","code":0})").ok());
  const auto events = events_until_exit(1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].frame.size(), agent_line_limit);
  EXPECT_EQ(events[0].frame.back(), '\n');
}

TEST_F(AgentBridgeTest, AFullQueueRefusesAtOnceAndAcceptsAgainOnceTheWriterMoves) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"stop_reading","ms":1500})").ok());
  // Larger than the pipe: the writer stays inside this frame while the agent sleeps.
  ASSERT_TRUE(send(frame_of_size(4 << 20)).ok());
  int accepted = 0;
  Status put;
  while ((put = send(R"({"t":"queued"})")).ok()) ++accepted;
  EXPECT_EQ(put.error(), agent_queue_full_or_closed);
  // The frame being written counts until it is written: 127 once the writer has written the
  // first frame, 126 when that one still waits too.
  EXPECT_GE(accepted, 126);
  EXPECT_LE(accepted, 127);
  EXPECT_TRUE(eventually([&] { return send(R"({"t":"count"})").ok(); }))
      << "the queue never accepted again";
  // Nothing accepted was lost: stop_reading, the big frame, the queued ones, this count.
  const Json count = next_message(1, "count");
  EXPECT_EQ(count.value("received", 0), accepted + 3);
}

// Few frames, but of the largest size: the queue refuses once their bytes would pass its bound,
// counting the frame the writer holds, and says so as it does for a full queue.
TEST_F(AgentBridgeTest, LargeFramesFillTheQueueByTheirBytes) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"stop_reading"})").ok());
  const std::string largest = frame_of_size(agent_frame_limit);
  std::size_t accepted = 0;
  Status put;
  while ((put = send(largest)).ok()) ++accepted;
  EXPECT_EQ(put.error(), agent_queue_full_or_closed);
  EXPECT_EQ(accepted, agent_input_queue_byte_capacity / agent_frame_limit);
  EXPECT_TRUE(send(R"({"t":"small"})").ok()) << "a small frame still fits";
}

TEST_F(AgentBridgeTest, AStandardErrorFloodNeverBlocksTheAgent) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"stderr_flood"})").ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(R"({"t":"flood","count":100,"size":2000})").ok());
  ASSERT_TRUE(send(R"({"t":"ping"})").ok());
  next_message(1, "pong");
  for (const AgentEvent& event : agent_events(1)) {
    EXPECT_EQ(event.frame.find("eeee"), std::string::npos) << "standard error reached the page";
  }
}

TEST_F(AgentBridgeTest, AnAgentThatClosesItsInputStillReachesThePage) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"close_input"})").ok());
  next_message(1, "tick");
  // The writer ends at its next write; from then on the queue is closed.
  EXPECT_TRUE(
      eventually([&] { return send(R"({"t":"ping"})").error() == agent_queue_full_or_closed; }));
  const auto ticks_then = agent_events(1).size();
  next_message(1, "tick", ticks_then);  // lines still arrive
  EXPECT_TRUE((*state->process->lock())->has_value()) << "the run stays stored";
}

}  // namespace
}  // namespace corvane_windows
