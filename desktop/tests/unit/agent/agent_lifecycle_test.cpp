// Starting and stopping the agent: generations, containment, restart and the host's exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/agent_bridge.hpp"
#include "agent_test_support.hpp"
#include "main/caller_guard.hpp"
#include "main/dispatcher.hpp"
#include "main/restart_app.hpp"
#include "main/startup.hpp"
#include "shell/core/shell_core.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvane_windows {
namespace {

TEST_F(AgentBridgeTest, GenerationsStartAtOneAndStepByTwoAcrossRuns) {
  ASSERT_EQ(*start(), 1u);
  EXPECT_EQ(*start(), 1u) << "a second start while running answers the same run";
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  ASSERT_EQ(*start(), 3u);

  // The agent ends by itself after three lines: three messages, then the exit.
  ASSERT_TRUE(send(R"({"t":"flood","count":3,"size":40})").ok());
  ASSERT_TRUE(send(R"({"t":"exit","code":0})").ok());
  const auto events = events_until_exit(3);
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i].event, kernel_message_event);
  EXPECT_EQ(events[3].reason, agent_exit_reason);
  EXPECT_EQ(*start(), 5u);
}

TEST_F(AgentBridgeTest, AStopBeforeTheFirstStartStillAdvancesTheCounter) {
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  EXPECT_EQ(*start(), 2u);
}

TEST_F(AgentBridgeTest, AStoppedRunEmitsNoExitAndAnOldRunCannotStopANewOne) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"ping"})").ok());
  next_message(1, "pong");
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  wait_for_readers();
  for (const AgentEvent& event : agent_events(1)) {
    EXPECT_NE(event.event, kernel_exit_event) << "a run the page stopped ends silently";
  }
  ASSERT_EQ(*start(), 3u);
  // A reader of the first run that comes late with its own generation.
  EXPECT_FALSE(stop_agent(*state, 1));
  ASSERT_TRUE(send(R"({"t":"ping"})").ok()) << "the newer run is untouched";
  next_message(3, "pong");
}

TEST_F(AgentBridgeTest, TheOwnerWindowIsTheMainWindowsHandleInDecimal) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"ping"})").ok());
  const Json pong = next_message(1, "pong");
  EXPECT_EQ(pong.value("owner_window", ""),
            std::to_string(headless::window_record("main")->native_handle));
}

TEST_F(AgentBridgeTest, FailedStartsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no agent", [] { place_agent(false); }, std::string(agent_executable_missing)},
      {"a directory instead",
       [] {
         place_agent(false);
         std::filesystem::create_directory(agent_beside_test());
       },
       std::string(agent_executable_missing)},
      {"no native handle",
       [] { headless::fail_operation("window_native_handle", "window handle is unavailable"); },
       "window handle is unavailable"},
      {"no window", [] { headless::fail_operation("webview_window", "window is gone"); },
       "window is gone"},
  };
  for (const Case& c : cases) {
    c.arrange();
    Result<std::uint64_t> started = start();
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_EQ(state->generation->load(), 0u) << c.name;
    EXPECT_FALSE((*state->process->lock())->has_value()) << c.name;
    headless::clear_failure("window_native_handle");
    headless::clear_failure("webview_window");
    place_agent();
  }
  EXPECT_EQ(*start(), 1u);
}

TEST_F(AgentBridgeTest, ARefusedCallerStartsNothing) {
  ASSERT_TRUE(headless::set_webview_url("main", "https://example.com/"));
  Result<std::uint64_t> started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Desktop commands require the local workbench document");
  EXPECT_EQ(state->generation->load(), 0u);
}

TEST_F(AgentBridgeTest, APoisonedStateRefusesStartsButStopsStillTearDown) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"spawn_child"})").ok());
  const long child = next_message(1, "child").value("pid", 0L);
  ASSERT_GT(child, 0);
  try {
    auto held = state->process->lock();
    throw std::runtime_error("failed while holding the agent state");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->process->is_poisoned());
  EXPECT_EQ(start().error(), agent_state_unavailable);
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  EXPECT_TRUE(process_has_ended(child));
  EXPECT_TRUE(state->process->is_poisoned()) << "the mark stays";
}

// What the agent started must end with every way a run can end.
class AgentEnds : public AgentBridgeTest {
 protected:
  long start_with_child() {
    EXPECT_EQ(*start(), 1u);
    EXPECT_TRUE(send(R"({"t":"spawn_child"})").ok());
    const long child = next_message(1, "child").value("pid", 0L);
    EXPECT_GT(child, 0);
    return child;
  }
};

TEST_F(AgentEnds, WithAgentStop) {
  const long child = start_with_child();
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  EXPECT_TRUE(process_has_ended(child));
  EXPECT_FALSE((*state->process->lock())->has_value());
}

TEST_F(AgentEnds, WithRestartBeforeTheNewInstance) {
  const long child = start_with_child();
  EXPECT_THROW((void)restart_app(main, app, *state), headless::RestartRequested);
  EXPECT_TRUE(process_has_ended(child));
  EXPECT_EQ(state->generation->load(), 2u);
}

TEST_F(AgentEnds, NotWithARefusedRestart) {
  const long child = start_with_child();
  shell::WebviewWindowOptions options;
  options.label = "browser-preview-1";
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
  const auto other = shell::create_webview_window(app, std::move(options));
  ASSERT_TRUE(other.ok());
  const Status refused = restart_app(other->webview, app, *state);
  EXPECT_EQ(refused.error(), "Desktop commands are restricted to the local main window");
  EXPECT_FALSE(process_has_ended(child));
  EXPECT_EQ(state->generation->load(), 1u);
}

// agent_stop as the page calls it, through the dispatcher: a caller that the guard refuses gets
// the guard's text and the agent keeps running.
TEST_F(AgentEnds, NotWithARefusedAgentStop) {
  const long child = start_with_child();
  shell::WebviewWindowOptions options;
  options.label = "browser-preview-1";
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
  const auto other = shell::create_webview_window(app, std::move(options));
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* name;
    shell::WebviewHandle caller;
    std::function<void()> arrange;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"another web view", other->webview, [] {}, caller_not_main_window},
      {"the main web view on another site", main,
       [] { ASSERT_TRUE(headless::set_webview_url("main", "https://example.com/")); },
       caller_not_workbench_document},
      {"the main web view whose page cannot be read", main,
       [] {
         ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
         headless::fail_operation("webview_url", "web view is gone");
       },
       caller_document_unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = std::make_shared<std::optional<std::pair<bool, Json>>>();
    shell::Invoke invoke;
    invoke.command = "agent_stop";
    invoke.args = Json::object();
    invoke.webview = c.caller;
    invoke.app = app;
    invoke.responder =
        std::make_shared<shell::InvokeResponder>("agent_stop", [answer](bool ok, Json value) {
          *answer = std::pair{ok, std::move(value)};
        });
    ASSERT_TRUE(dispatch_command(std::move(invoke)));
    ASSERT_TRUE(answer->has_value());
    EXPECT_FALSE((*answer)->first);
    EXPECT_EQ((*answer)->second, std::string(c.refusal));
    EXPECT_FALSE(process_has_ended(child));
    EXPECT_EQ(state->generation->load(), 1u);
  }
  headless::clear_failure("webview_url");
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  ASSERT_TRUE(send(R"({"t":"ping"})").ok()) << "the run is untouched";
  next_message(1, "pong");
}

TEST_F(AgentEnds, AtTheHostsExit) {
  const long child = start_with_child();
  on_run_event(app, shell::RunEvent{shell::RunEventKind::exit});
  EXPECT_TRUE(process_has_ended(child));
  EXPECT_EQ(state->generation->load(), 2u);
  for (const AgentEvent& event : agent_events()) EXPECT_NE(event.event, kernel_exit_event);
}

// A host killed outright (SIGKILL runs no clean-up) takes the agent and its children along.
TEST(AgentContainment, TheAgentAndItsChildEndWhenTheHostIsKilled) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const char* argv[] = {CORVANE_CONTAINED_HOST, CORVANE_SAMPLE_AGENT, "default",
                        R"({"t":"spawn_child"})", nullptr};
  pid_t host = 0;
  ASSERT_EQ(posix_spawn(&host, CORVANE_CONTAINED_HOST, &actions, nullptr,
                        const_cast<char* const*>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string line;
  char byte = 0;
  while (read(pipe_fds[0], &byte, 1) == 1 && byte != '\n') line += byte;
  close(pipe_fds[0]);
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  const long agent = std::stol(line.substr(0, space));
  Result<Json> reported = parse_json(line.substr(space + 1));
  ASSERT_TRUE(reported.ok()) << line;
  const long child = reported->value("pid", 0L);
  ASSERT_GT(child, 0) << line;
  ASSERT_FALSE(process_has_ended(child));

  kill(host, SIGKILL);
  int status = 0;
  waitpid(host, &status, 0);
  EXPECT_TRUE(eventually([&] { return process_has_ended(agent); }, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return process_has_ended(child); }, std::chrono::seconds(5)))
      << "the agent's child outlived the host";
}

}  // namespace
}  // namespace corvane_windows
