// The headless backend's own promises to the tests that use it: the call log, run events, the
// exceptions that stand for the end of the process, injected failures and async tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/headless/control.hpp"

namespace corvane_windows::shell {
namespace {

using namespace std::chrono_literals;

// The type_path strings appear in the call log as "manage_state test::First" and "manage_state
// test::Second".
struct First {
  static constexpr const char* type_path = "test::First";
};
struct Second {
  static constexpr const char* type_path = "test::Second";
};

// The session is reset both before and after each test, so one test's log, injected failures or
// app do not leak into the next.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { headless::reset_session(); }
  void TearDown() override { headless::reset_session(); }
};

// Registers the single-instance plug-in, two states, one URI scheme, a command handler and a setup
// hook. They are registered in the order the start-up test expects to find in the call log. The
// setup hook passes a failed window creation back as its error, which the failing-setup test
// relies on.
AppBuilder assembled(std::vector<std::string>* events) {
  AppBuilder builder = create_app_builder();
  add_single_instance_plugin(builder,
                             [events](const AppHandle&, const auto& args, const std::string& cwd) {
                               events->push_back("second " + args.at(0) + " " + cwd);
                             });
  manage_state(builder, std::make_shared<First>());
  manage_state(builder, std::make_shared<Second>());
  register_uri_scheme_protocol(
      builder, "tarvik-preview",
      [](const AppHandle&, const UriSchemeRequest& request, UriSchemeResponder responder) {
        // The headers are given in a non-sorted order and the body echoes the request method, so
        // the test can check that both pass through unchanged.
        responder.respond(UriSchemeResponse{201, {{"B", "1"}, {"A", "2"}}, request.method});
      });
  set_command_handler(builder, [](Invoke) { return false; });
  set_setup_hook(builder, [events](const AppHandle& app) -> Status {
    events->push_back("setup");
    WebviewWindowOptions options;
    options.label = "main";
    options.title = "T";
    options.width = 1200;
    options.height = 820;
    options.min_size = std::pair{760.0, 600.0};
    auto created = create_webview_window(app, options);
    if (!created) return std::move(created).take_error();
    return {};
  });
  return builder;
}

// run_app ends by throwing AppExited instead of returning. The events show this order: setup, then
// ready with "main" already created, then the run script, the second-instance callback, and exit
// last.
TEST_F(HeadlessTest, StartUpCallsAndRunEventsInOrder) {
  std::vector<std::string> events;
  auto app = headless::build_app_without_context(assembled(&events));
  ASSERT_TRUE(app);
  headless::set_run_script([&events](const AppHandle&) {
    events.push_back("running");
    EXPECT_TRUE(headless::second_instance({"--file"}, "/home"));
  });
  EXPECT_THROW(run_app(*app,
                       [&events](const AppHandle& app, const RunEvent& event) {
                         if (event.kind == RunEventKind::ready) {
                           events.push_back(get_window(app, "main") ? "ready+main" : "ready");
                         }
                         if (event.kind == RunEventKind::exit) events.push_back("exit");
                       }),
               headless::AppExited);
  EXPECT_EQ(events, (std::vector<std::string>{"setup", "ready+main", "running",
                                              "second --file /home", "exit"}));
  auto calls = headless::calls();
  // Keeps only the first nine log entries, the builder and start-up calls; entries logged later in
  // the run are not compared.
  calls.resize(9);
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "create_app_builder", "add_single_instance_plugin", "manage_state test::First",
                "manage_state test::Second", "register_uri_scheme_protocol tarvik-preview",
                "set_command_handler", "set_setup_hook", "build_app", "run_app"}));
  auto window = headless::window_record("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->min_size, (std::pair{760.0, 600.0}));

  auto response = headless::request_scheme("main", "GET", "tarvik-preview://localhost/doc");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->headers,
            (std::vector<std::pair<std::string, std::string>>{{"B", "1"}, {"A", "2"}}));
  EXPECT_EQ(response->body, "GET");
}

// The injected "no display" failure makes window creation fail inside the setup hook. run_app
// reports it as SetupFailed with a prefix. A restart is then requested by throwing
// RestartRequested, and it is logged as the last call.
TEST_F(HeadlessTest, FailingSetupAndRestartEndTheRunAsExceptions) {
  std::vector<std::string> events;
  auto app = headless::build_app_without_context(assembled(&events));
  ASSERT_TRUE(app);
  headless::fail_operation("create_webview_window", "no display");
  try {
    run_app(*app, nullptr);
    FAIL() << "run_app returned";
  } catch (const headless::SetupFailed& failed) {
    EXPECT_STREQ(failed.what(), "error while running the setup hook: no display");
  }
  // The failure stays injected until cleared, so it is removed before the restart.
  headless::clear_failure("create_webview_window");
  EXPECT_THROW(restart_application(*app), headless::RestartRequested);
  EXPECT_EQ(headless::calls().back(), "restart_application");
}

// Each operation in turn is made to fail and then cleared, so only one injected failure is active
// at a time. The error each one returns must be exactly the injected text.
TEST_F(HeadlessTest, InjectedFailuresAndClosedHandles) {
  auto app = headless::build_app_without_context(create_app_builder());
  ASSERT_TRUE(app);
  WebviewWindowOptions options;
  options.label = "main";
  auto main = create_webview_window(*app, options);
  ASSERT_TRUE(main);
  EXPECT_FALSE(create_webview_window(*app, options));  // the label is taken

  for (const char* operation : {"webview_url", "emit_to_webview", "app_local_data_dir",
                                "create_child_webview", "hide_webview", "focus_window"}) {
    SCOPED_TRACE(operation);
    headless::fail_operation(operation, std::string("broken ") + operation);
    std::string error;
    if (std::string_view(operation) == "webview_url") error = webview_url(main->webview).error();
    if (std::string_view(operation) == "emit_to_webview") {
      error = emit_to_webview(*app, "main", "e", Json::object()).error();
    }
    if (std::string_view(operation) == "app_local_data_dir")
      error = app_local_data_dir(*app).error();
    if (std::string_view(operation) == "create_child_webview") {
      error = create_child_webview(*app, main->window, ChildWebviewOptions{}).error();
    }
    if (std::string_view(operation) == "hide_webview") error = hide_webview(main->webview).error();
    if (std::string_view(operation) == "focus_window") error = focus_window(main->window).error();
    EXPECT_EQ(error, std::string("broken ") + operation);
    headless::clear_failure(operation);
  }

  // For this lookup, a failure shows only as an empty result; the injected text is not returned.
  headless::fail_operation("get_webview_window", "unused text");
  EXPECT_FALSE(get_webview_window(*app, "main"));
  headless::clear_failure("get_webview_window");
  EXPECT_TRUE(get_webview_window(*app, "main"));

  ChildWebviewOptions child;
  child.label = "browser-1";
  child.url = WebviewUrl{WebviewUrl::Kind::external, "https://example.com/"};
  auto preview = create_child_webview(*app, main->window, child);
  ASSERT_TRUE(preview);
  EXPECT_EQ(url_serialization(*webview_url(*preview)), "https://example.com/");
  // The list counts both the main window's webview and the new child.
  EXPECT_EQ(list_webviews(*app).size(), 2u);

  std::vector<WindowEvent::Kind> seen;
  on_window_event(main->window, [&seen](const WindowHandle&, const WindowEvent& event) {
    seen.push_back(event.kind);
  });
  // Closing the window reports close_requested and then destroyed. Afterwards, the child's handle
  // refers to a webview that is gone, and its error names the child's id.
  ASSERT_TRUE(close_window(main->window));
  EXPECT_EQ(seen, (std::vector{WindowEvent::Kind::close_requested, WindowEvent::Kind::destroyed}));
  EXPECT_FALSE(get_webview_window(*app, "main"));
  EXPECT_EQ(show_webview(*preview).error(),
            "web view " + std::to_string(preview->id) + " no longer exists");
}

// Clearing empties the call log, the emitted events and the page deliveries, but keeps the app
// state, the window and the page's event listener.
TEST_F(HeadlessTest, ClearingCallsAndEventsKeepsTheAppAndItsListeners) {
  auto app = headless::build_app_without_context(create_app_builder());
  ASSERT_TRUE(app);
  WebviewWindowOptions options;
  options.label = "main";
  ASSERT_TRUE(create_webview_window(*app, options));
  auto listening = headless::invoke_from_page("main", "event.listen", Json{{"event", "e"}});
  // The listen call is answered at once here, without waiting.
  ASSERT_TRUE(listening.answer() && listening.answer()->ok);
  ASSERT_TRUE(emit_to_webview(*app, "main", "e", Json{{"n", 1}}));
  EXPECT_EQ(headless::emitted_events().size(), 1u);
  EXPECT_EQ(headless::page_deliveries().size(), 1u);

  headless::clear_calls_and_events();
  EXPECT_TRUE(headless::calls().empty());
  EXPECT_TRUE(headless::emitted_events().empty());
  EXPECT_TRUE(headless::page_deliveries().empty());
  EXPECT_EQ(headless::current_app()->state, app->state);
  ASSERT_TRUE(get_webview_window(*app, "main"));

  ASSERT_TRUE(emit_to_webview(*app, "main", "e", Json{{"n", 2}}));
  // After the clear, the log holds only what this emit did: a lookup of the window and then the
  // emit itself.
  EXPECT_EQ(headless::calls(),
            (std::vector<std::string>{"get_webview_window main", "emit_to_webview main e"}));
  const auto events = headless::emitted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (Json{{"n", 2}}));
  EXPECT_EQ(headless::page_deliveries().size(), 1u);  // the listener stayed
}

// The handler passes each call to spawn_async_command, and the task resolves it with "later" after
// 10 ms. The test waits up to five seconds for the answer.
TEST_F(HeadlessTest, AsyncCommandsOnAThread) {
  AppBuilder builder = create_app_builder();
  set_command_handler(builder, [](Invoke invoke) {
    spawn_async_command(std::move(invoke), [](Invoke task) {
      std::this_thread::sleep_for(10ms);
      invoke_resolve(task, "later");
    });
    return true;
  });
  auto app = headless::build_app_without_context(std::move(builder));
  ASSERT_TRUE(app);
  WebviewWindowOptions options;
  options.label = "main";
  ASSERT_TRUE(create_webview_window(*app, options));
  // Thread mode is chosen before the page's call, which is then handled in this mode.
  headless::set_async_mode(headless::AsyncMode::thread);
  auto call = headless::invoke_from_page("main", "open_login", Json::object());
  auto answer = call.wait(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, "later");
  // Joins the task's thread before TearDown resets the session.
  headless::join_async_tasks();
}

}  // namespace
}  // namespace corvane_windows::shell
