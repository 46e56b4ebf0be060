// Starting and stopping the agent: generations, containment, restart and the host's exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The shell answers agent_start's questions about the caller's window from the event loop, and
// commands run on workers, so the start waits for the loop; the loop takes the agent's lock when
// the host exits. Were the lock held through that wait, the exit would never end.
TEST_F(AgentBridgeTest, TheStartAsksTheShellNothingUnderTheAgentsLock) {
  std::vector<std::thread> takers;
  std::vector<std::string> asked_under_the_lock;
  for (const char* operation : {"webview_window", "window_native_handle"}) {
    headless::on_operation(operation, [this, operation, &takers, &asked_under_the_lock] {
      auto taken = std::make_shared<std::atomic<bool>>(false);
      takers.emplace_back([this, taken] {
        auto process = state->process->lock_ignoring_poison();
        *taken = true;
      });
      if (!eventually([&] { return taken->load(); }, std::chrono::seconds(5))) {
        asked_under_the_lock.emplace_back(operation);
      }
    });
  }
  EXPECT_EQ(*start(), 1u);
  headless::on_operation("webview_window", nullptr);
  headless::on_operation("window_native_handle", nullptr);
  for (std::thread& taker : takers) taker.join();
  EXPECT_EQ(takers.size(), 2u);
  EXPECT_EQ(asked_under_the_lock, std::vector<std::string>{});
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
  EXPECT_TRUE(eventually([&] { return process_has_ended(child); }, stop_settle_limit()));
  EXPECT_TRUE(state->process->is_poisoned()) << "the mark stays";
}

// What the agent started must end with every way a run can end: its child, and where the
// supervisor holds them, grandchildren that leave its reach as far as they can and a fork loop.
class AgentEnds : public AgentBridgeTest {
 protected:
  // The pids of the processes that keep theirs; the fork loop's change all the time, so every
  // descendant but the plain child holds `held` open for writing instead.
  std::vector<long> start_with_descendants() {
    EXPECT_EQ(*start(), 1u);
    EXPECT_TRUE(held.ready());
    EXPECT_TRUE(send(R"({"t":"spawn_child"})").ok());
    std::vector<long> pids{next_message(1, "child").value("pid", 0L)};
    std::vector<std::string> grandchildren = {"double_fork"};
    // A process in a new session leaves the fallback's process group: only the supervisor
    // holds it.
    if (agent_is_supervised()) grandchildren.emplace_back("setsid");
    for (std::size_t i = 0; i < grandchildren.size(); ++i) {
      EXPECT_TRUE(send(R"({"t":"spawn_grandchild","how":")" + grandchildren[i] + R"(","hold":")" +
                       held.path() + R"("})")
                      .ok());
      pids.push_back(next_message(1, "grandchild", i).value("pid", 0L));
    }
    EXPECT_TRUE(send(R"({"t":"fork_loop","hold":")" + held.path() + R"("})").ok());
    next_message(1, "fork_loop");
    for (const long pid : pids) EXPECT_GT(pid, 0);
    EXPECT_FALSE(held.holders_gone());
    return pids;
  }

  void expect_all_gone(const std::vector<long>& pids) {
    EXPECT_TRUE(eventually([&] { return held.holders_gone(); }, stop_settle_limit()));
    for (const long pid : pids) {
      EXPECT_TRUE(eventually([&] { return process_has_ended(pid); }, stop_settle_limit())) << pid;
    }
  }

  HeldFifo held{std::filesystem::temp_directory_path() /
                ("corvane-agent-held-" + std::to_string(getpid()))};
};

TEST_F(AgentEnds, WithAgentStop) {
  const std::vector<long> pids = start_with_descendants();
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  expect_all_gone(pids);
  EXPECT_FALSE((*state->process->lock())->has_value());
}

TEST_F(AgentEnds, WithRestartBeforeTheNewInstance) {
  const std::vector<long> pids = start_with_descendants();
  EXPECT_THROW((void)restart_app(main, app, *state), headless::RestartRequested);
  expect_all_gone(pids);
  EXPECT_EQ(state->generation->load(), 2u);
}

TEST_F(AgentEnds, NotWithARefusedRestart) {
  const std::vector<long> pids = start_with_descendants();
  shell::WebviewWindowOptions options;
  options.label = "browser-preview-1";
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
  const auto other = shell::create_webview_window(app, std::move(options));
  ASSERT_TRUE(other.ok());
  const Status refused = restart_app(other->webview, app, *state);
  EXPECT_EQ(refused.error(), "Desktop commands are restricted to the local main window");
  for (const long pid : pids) EXPECT_FALSE(process_has_ended(pid));
  EXPECT_FALSE(held.holders_gone());
  EXPECT_EQ(state->generation->load(), 1u);
}

// agent_stop as the page calls it, through the dispatcher: a caller that the guard refuses gets
// the guard's text and the agent keeps running.
TEST_F(AgentEnds, NotWithARefusedAgentStop) {
  const std::vector<long> pids = start_with_descendants();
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
    for (const long pid : pids) EXPECT_FALSE(process_has_ended(pid));
    EXPECT_FALSE(held.holders_gone());
    EXPECT_EQ(state->generation->load(), 1u);
  }
  headless::clear_failure("webview_url");
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  ASSERT_TRUE(send(R"({"t":"ping"})").ok()) << "the run is untouched";
  next_message(1, "pong");
}

TEST_F(AgentEnds, AtTheHostsExit) {
  const std::vector<long> pids = start_with_descendants();
  on_run_event(app, shell::RunEvent{shell::RunEventKind::exit});
  expect_all_gone(pids);
  EXPECT_EQ(state->generation->load(), 2u);
  for (const AgentEvent& event : agent_events()) EXPECT_NE(event.event, kernel_exit_event);
}

// As in a job that lives until it is closed: a grandchild that still holds the agent's output
// keeps the run going after the agent itself has ended, until the page stops it.
TEST_F(AgentEnds, AGrandchildOutlivesTheAgentUntilAgentStop) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"self"})").ok());
  const long agent = next_message(1, "self").value("pid", 0L);
  ASSERT_TRUE(send(R"({"t":"spawn_grandchild","how":"double_fork","keep_output":true})").ok());
  const long grandchild = next_message(1, "grandchild").value("pid", 0L);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(send(R"({"t":"exit","code":0})").ok());
  ASSERT_TRUE(eventually([&] { return process_has_ended(agent); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(process_has_ended(grandchild)) << "the grandchild ended with the agent";
  EXPECT_TRUE((*state->process->lock())->has_value()) << "the run goes on";
  EXPECT_TRUE(stop_agent(*state, std::nullopt));
  EXPECT_TRUE(eventually([&] { return process_has_ended(grandchild); }, stop_settle_limit()));
}

// The agent sees itself as the system does: the pid it gets names it in /proc, and it is the
// pid the host holds.
TEST_F(AgentBridgeTest, TheAgentsOwnPidNamesItInProc) {
  ASSERT_EQ(*start(), 1u);
  ASSERT_TRUE(send(R"({"t":"self"})").ok());
  const Json self = next_message(1, "self");
  EXPECT_EQ(self.value("comm", ""), std::string(agent_executable_name).substr(0, 15));
  long held_pid = 0;
  {
    auto process = state->process->lock();
    held_pid = (**process)->child.id;
  }
  EXPECT_EQ(self.value("pid", 0L), held_pid);
}

// A descendant that the kill cannot reach and that holds the agent's standard error (in the
// fallback, a process in a new session leaves the group) must not hold the stop: it gives up
// on the drain after its limit.
TEST_F(AgentBridgeTest, AStopNeverWaitsWithoutBoundForAPipeHeldOutsideTheTree) {
  const os::Containment before = os::process_containment();
  os::set_process_containment(os::Containment::process_group);
  ASSERT_EQ(*start(), 1u);
  os::set_process_containment(before);
  ASSERT_TRUE(send(R"({"t":"spawn_grandchild","how":"setsid"})").ok());
  const long escaped = next_message(1, "grandchild").value("pid", 0L);
  ASSERT_GT(escaped, 0);
  std::atomic<bool> stopped{false};
  JoinHandle stopping = spawn_thread([&] {
    (void)stop_agent(*state, std::nullopt);
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); },
                         agent_thread_join_limit + std::chrono::seconds(10)))
      << "the stop waited for a pipe the kill cannot close";
  kill(static_cast<pid_t>(escaped), SIGKILL);  // the drain now ends as well
  stopping.join();
}

// A host killed outright (SIGKILL runs no clean-up) takes the agent and all it started along.
TEST(AgentContainment, EverythingTheAgentStartedEndsWhenTheHostIsKilled) {
  if (!agent_is_supervised()) {
    GTEST_SKIP() << "the fallback's parent-death signal reaches only the agent itself";
  }
  const char* const frames[] = {
      R"({"t":"spawn_child"})",
      R"({"t":"spawn_grandchild","how":"setsid","hold":"%s"})",
      R"({"t":"spawn_grandchild","how":"double_fork","hold":"%s"})",
      R"({"t":"fork_loop","hold":"%s"})",
  };
  for (const char* frame_format : frames) {
    SCOPED_TRACE(frame_format);
    const HeldFifo held(std::filesystem::temp_directory_path() /
                        ("corvane-host-held-" + std::to_string(getpid())));
    ASSERT_TRUE(held.ready());
    char frame[512];
    std::snprintf(frame, sizeof frame, frame_format, held.path().c_str());
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const char* argv[] = {CORVANE_CONTAINED_HOST, CORVANE_SAMPLE_AGENT, "default", frame, nullptr};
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
    const long descendant = reported->value("pid", 0L);
    const bool holds = std::string_view(frame_format).find("hold") != std::string_view::npos;
    if (holds) {
      EXPECT_FALSE(held.holders_gone()) << line;
    }

    kill(host, SIGKILL);
    int status = 0;
    waitpid(host, &status, 0);
    EXPECT_TRUE(eventually([&] { return process_has_ended(agent); }));
    EXPECT_TRUE(eventually([&] { return held.holders_gone(); }));
    if (descendant > 0) {
      EXPECT_TRUE(eventually([&] { return process_has_ended(descendant); }))
          << "the agent's descendant outlived the host";
    }
  }
}

}  // namespace
}  // namespace corvane_windows
