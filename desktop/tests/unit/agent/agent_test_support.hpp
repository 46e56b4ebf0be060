// A headless application with the agent state, the main web view on the workbench page and the
// sample agent beside the test executable, as the host has it.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent_bridge.hpp"
#include "common/json.hpp"
#include "os/process.hpp"
#include "shell/api.hpp"
#include "shell/headless/control.hpp"

#ifndef _WIN32
#include "../os/process_watch.hpp"
#endif

namespace corvane_windows {

namespace headless = shell::headless;

#ifndef _WIN32
// The suite runs a second time under the fallback containment (see CMakeLists.txt).
inline const bool suite_containment_chosen = [] {
  const char* chosen = std::getenv("CORVANE_TEST_CONTAINMENT");  // NOLINT(concurrency-mt-unsafe)
  if (chosen != nullptr && std::string_view(chosen) == "process_group") {
    os::set_process_containment(os::Containment::process_group);
  }
  return true;
}();
#endif

inline bool agent_is_supervised() {
  return os::process_containment() == os::Containment::supervisor;
}

// How long what a stopped run started may take to end: the supervisor has emptied the agent's
// tree before the stop returns; the fallback's killed process group empties as its members die.
inline std::chrono::milliseconds stop_settle_limit() {
  return agent_is_supervised() ? std::chrono::milliseconds(0) : std::chrono::seconds(30);
}

inline std::filesystem::path agent_beside_test() {
  return os::current_executable_path()->parent_path() / agent_executable_name;
}

#ifdef _WIN32
// The sample agent, relative to the test executable's folder.
inline std::filesystem::path sample_agent_path() {
  return agent_beside_test().parent_path() / CORVANE_SAMPLE_AGENT;
}

// Places a copy of the sample agent (or nothing, or a directory) where the host looks for it.
// A copy that a still running program holds open stays as it is.
inline void place_agent(bool present = true) {
  const std::filesystem::path target = agent_beside_test();
  std::error_code error;
  std::filesystem::remove_all(target, error);
  if (present && !std::filesystem::exists(target)) {
    std::filesystem::copy_file(sample_agent_path(), target);
  }
}

inline bool process_has_ended(long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}
#else
// Places the sample agent (or nothing, or a directory) where the host looks for it.
inline void place_agent(bool present = true) {
  const std::filesystem::path target = agent_beside_test();
  std::filesystem::remove_all(target);
  if (present) std::filesystem::create_symlink(CORVANE_SAMPLE_AGENT, target);
}

#endif

// Generous, for two busy cores and a sanitizer: the wait ends as soon as the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto asked = std::chrono::steady_clock::now();
    if (condition()) return true;
    const auto answered = std::chrono::steady_clock::now();
    if (answered > until) return false;
    // A condition that is costly to check (every event parsed again, a frame of tens of
    // megabytes among them) takes at most half of the time, leaving the rest to what it waits for.
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(5), answered - asked));
  }
}

struct AgentEvent {
  std::string event;
  std::uint64_t generation = 0;
  std::string frame;   // kernel:message
  std::string reason;  // kernel:exit
};

inline std::vector<AgentEvent> agent_events(std::optional<std::uint64_t> generation = {}) {
  std::vector<AgentEvent> found;
  for (const headless::EmittedEvent& emitted : headless::emitted_events()) {
    if (emitted.label != "main") continue;
    AgentEvent event{emitted.event, emitted.payload.value("generation", std::uint64_t{0}), {}, {}};
    if (generation && event.generation != *generation) continue;
    if (emitted.event == kernel_message_event) {
      event.frame = emitted.payload.at("frame").get<std::string>();
    } else if (emitted.event == kernel_exit_event) {
      event.reason = emitted.payload.at("reason").get<std::string>();
    } else {
      continue;
    }
    found.push_back(std::move(event));
  }
  return found;
}

class AgentBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    headless::reset_session();
    shell::AppBuilder builder = shell::create_app_builder();
    state = std::make_shared<AgentState>();
    shell::manage_state(builder, state);
    Result<shell::AppHandle> built = headless::build_app_without_context(std::move(builder));
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
    shell::WebviewWindowOptions options;
    options.label = "main";
    options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
    Result<shell::WebviewWindow> created = shell::create_webview_window(app, std::move(options));
    ASSERT_TRUE(created.ok()) << created.error();
    main = created->webview;
    place_agent();
  }

  void TearDown() override {
    (void)stop_agent(*state, std::nullopt);
    wait_for_readers();
  }

  // Every reader holds the counter until it no longer touches the application; the session
  // must outlive them.
  void wait_for_readers() {
    EXPECT_TRUE(eventually([&] { return state->generation.use_count() == 1; }));
  }

  Result<std::uint64_t> start() { return agent_start(main, app, *state); }
  Status send(std::string frame) { return agent_send(main, *state, std::move(frame)); }

  // The run's events once its "kernel:exit" has arrived.
  std::vector<AgentEvent> events_until_exit(std::uint64_t generation) {
    EXPECT_TRUE(eventually([&] {
      const auto events = agent_events(generation);
      return !events.empty() && events.back().event == kernel_exit_event;
    })) << "no kernel:exit for generation "
        << generation;
    return agent_events(generation);
  }

  // The first message of the run whose frame has this "t", waiting for it.
  Json next_message(std::uint64_t generation, const std::string& type, std::size_t skip = 0) {
    Json found;
    EXPECT_TRUE(eventually([&] {
      std::size_t seen = 0;
      for (const AgentEvent& event : agent_events(generation)) {
        if (event.event != kernel_message_event) continue;
        Result<Json> frame = parse_json(event.frame);
        if (frame && frame->value("t", "") == type && seen++ == skip) {
          found = *frame;
          return true;
        }
      }
      return false;
    })) << "no \""
        << type << "\" message";
    return found;
  }

  std::shared_ptr<AgentState> state;
  shell::AppHandle app;
  shell::WebviewHandle main;
};

}  // namespace corvane_windows
