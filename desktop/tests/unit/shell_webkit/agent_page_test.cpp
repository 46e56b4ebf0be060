// The agent's output on its way to a real page: the sample agent started by agent_start from the
// main web view, its lines read by the host and delivered to a listener registered through
// bench.js, with the page as slow as a page may be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent_bridge.hpp"
#include "data_dir_cleanup.hpp"
#include "page_driving.hpp"
#include "shell/gtk/native.hpp"

namespace corvane_windows {
namespace {

using namespace std::chrono_literals;

shell::AppHandle the_app;
std::shared_ptr<AgentState> agent_state = std::make_shared<AgentState>();
shell::WebviewHandle main_view;

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  return page_driving::loop_until(done, timeout);
}

std::string page_script(const std::string& body) {
  return page_driving::run_script(shell::gtk::native_webview(main_view), body, 60s);
}

class AgentPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(page_script("window.numbers = []; window.texts = [];"
                          "if (window.unlisten) await unlisten();"
                          "window.unlisten = await listen('kernel:message', (event) => {"
                          "  const n = JSON.parse(event.payload.frame).n;"
                          "  if (n !== undefined) numbers.push(n); else texts.push(event.payload);"
                          "});"
                          "return 'listening';"),
              "listening");
    Result<std::uint64_t> started = agent_start(main_view, the_app, *agent_state);
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override { (void)stop_agent(*agent_state, std::nullopt); }
};

// An agent that writes far more than the bound while the page is busy: the host holds no more
// than the bound and one payload, and once the page is free every line arrives, once and in
// order.
TEST_F(AgentPage, AFloodingAgentWaitsForThePageAndNothingIsLost) {
  const std::size_t lines = 40'000;
  const std::size_t line_bytes = 1024;  // 40 MB in all, several times the bound
  // The page's thread is busy for two seconds; the lines pile up in front of it.
  auto stall = page_driving::start_script(shell::gtk::native_webview(main_view),
                                          "const until = performance.now() + 2000; while "
                                          "(performance.now() < until) {} return 'done';");
  ASSERT_TRUE(agent_send(main_view, *agent_state,
                         R"({"t":"numbered","count":)" + std::to_string(lines) + R"(,"size":)" +
                             std::to_string(line_bytes) + "}"));
  ASSERT_TRUE(spin_until([&] { return stall->done; }));
  const shell::gtk::EventFlowFigures during = shell::gtk::event_flow_figures();
  // The payload of one line: its text escaped plus the members around it.
  EXPECT_LE(during.most_in_flight, during.limit + 2 * line_bytes);
  EXPECT_GE(during.most_in_flight, during.limit - 2 * line_bytes) << "the page was never behind";

  ASSERT_TRUE(spin_until(
      [&] { return page_script("return String(numbers.length);") == std::to_string(lines); }));
  EXPECT_EQ(page_script("for (let i = 0; i < numbers.length; i++) {"
                        "  if (numbers[i] !== i) return 'line ' + i + ' is ' + numbers[i];"
                        "}"
                        "return 'in order';"),
            "in order");
  EXPECT_TRUE(spin_until([] { return shell::gtk::event_flow_figures().in_flight == 0; }));
}

// A page that goes away with events on their way (here: reloaded while busy) gives their room
// back, so the reader goes on instead of waiting for a page that will never take them.
TEST_F(AgentPage, EventsToAPageThatGoesAwayFreeTheirRoom) {
  auto stall = page_driving::start_script(shell::gtk::native_webview(main_view),
                                          "const until = performance.now() + 1000; while "
                                          "(performance.now() < until) {} return 'done';");
  ASSERT_TRUE(agent_send(main_view, *agent_state, R"({"t":"numbered","count":20000,"size":1024})"));
  ASSERT_TRUE(spin_until([] {
    const auto flow = shell::gtk::event_flow_figures();
    return flow.in_flight + 2048 >= flow.limit;
  })) << "the page was never behind";
  ASSERT_TRUE(shell::reload_webview(main_view));
  EXPECT_TRUE(spin_until([] { return shell::gtk::event_flow_figures().in_flight == 0; }, 20s));
  // The reader, no longer held back, relays the agent's answer to the new page.
  ASSERT_TRUE(spin_until([] {
    const char* title = webkit_web_view_get_title(shell::gtk::native_webview(main_view));
    return title != nullptr && std::string(title) == "ready" &&
           page_script("return String(typeof listen);") == "function";
  }));
  ASSERT_EQ(
      page_script("window.pongs = 0; window.unlisten = await listen('kernel:message', (e) => {"
                  "  if (JSON.parse(e.payload.frame).t === 'pong') pongs++;"
                  "});"
                  "return 'listening';"),
      "listening");
  ASSERT_TRUE(agent_send(main_view, *agent_state, R"({"t":"ping"})"));
  EXPECT_TRUE(spin_until([] { return page_script("return String(pongs);") == "1"; }));
}

}  // namespace
}  // namespace corvane_windows

int main(int argc, char** argv) {
  using namespace corvane_windows;
  ::testing::InitGoogleTest(&argc, argv);
  char data_template[] = "/tmp/corvane-agent-page-test-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);
  setenv("XDG_RUNTIME_DIR", data_dir, 1);

  // The host looks for the agent beside its own executable.
  const std::filesystem::path beside =
      os::current_executable_path()->parent_path() / agent_executable_name;
  std::filesystem::remove_all(beside);
  std::filesystem::create_symlink(CORVANE_SAMPLE_AGENT, beside);

  shell::AppBuilder builder = shell::create_app_builder();
  shell::manage_state(builder, agent_state);
  shell::set_command_handler(builder, [](shell::Invoke invoke) {
    shell::invoke_resolve(invoke, nullptr);
    return true;
  });
  auto app = shell::gtk::build_app_with(
      std::move(builder),
      shell::gtk::ShellContext{"corvane-agent-page-test-" + std::to_string(getpid()),
                               page_driving::bridged_page(CORVANE_FRONTEND_DIR),
                               {}});
  if (!app) return 2;
  the_app = *app;
  shell::run_app(*app, [dir = std::string(data_dir), beside](const shell::AppHandle& app,
                                                             const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::ready) return;
    int code = 1;
    shell::WebviewWindowOptions options;
    options.label = std::string(main_window_label);
    options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
    if (auto created = shell::create_webview_window(app, options)) {
      main_view = created->webview;
      const bool ready = spin_until([] {
        const char* title = webkit_web_view_get_title(shell::gtk::native_webview(main_view));
        return title != nullptr && std::string(title) == "ready";
      });
      if (ready) code = RUN_ALL_TESTS();
    }
    (void)stop_agent(*agent_state, std::nullopt);
    std::filesystem::remove(beside);
    shell::webkit_test::close_windows_and_remove(app, dir);
    shell::gtk::request_exit(app, code);
  });
}
