/*
 * Tests the desktop host's startup against the headless shell. build_desktop_host assembles the
 * app in a fixed order of builder calls, and run_desktop_host runs the ready step and then the
 * loop, which ends by throwing headless::AppExited. Failures of the context builder or of a shell
 * operation come back as an error, as SetupFailed, or as a one-line exit. Tests that inspect
 * recorded calls or windows call headless::reset_session first so an earlier test's records do not
 * mix in; the second-start test uses start_headless_app instead.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/dispatcher.hpp"
#include "main/main_window.hpp"
#include "main_test_support.hpp"

namespace corvane_windows {
namespace {

namespace headless = shell::headless;

// The product's parts with only the context builder replaced by one that returns an error, so
// every other step stays as the product has it.
HostParts failing_context_parts() {
  HostParts parts = product_host_parts();
  parts.build_context = [](AssetStore) -> Result<AppContext> {
    return make_error("the icon could not be read");
  };
  return parts;
}

// The calls up to and including the first one named `last`.
std::vector<std::string> calls_through(const std::string& last) {
  std::vector<std::string> calls = headless::calls();
  const auto end = std::find(calls.begin(), calls.end(), last);
  // end + 1 keeps the match itself in the list; with no match nothing is erased and the whole
  // recording comes back.
  if (end != calls.end()) calls.erase(end + 1, calls.end());
  return calls;
}

TEST(Startup, AssemblesTheApplicationInOrder) {
  headless::reset_session();
  const Result<shell::AppHandle> app = build_desktop_host(product_host_parts());
  ASSERT_TRUE(app.ok()) << app.error();
  // Compared as an exact sequence, so a reordered, added or dropped step up to build_app fails the
  // test, while calls recorded after build_app are ignored.
  EXPECT_EQ(calls_through("build_app"), (std::vector<std::string>{
                                            "create_app_builder",
                                            "add_single_instance_plugin",
                                            "add_dialog_plugin",
                                            "add_plugin updater",
                                            "manage_state corvane_windows::AgentState",
                                            "manage_state corvane_windows::preview::Documents",
                                            "manage_state corvane_windows::preview::Browsers",
                                            "register_uri_scheme_protocol tarvik-preview",
                                            "set_command_handler",
                                            "set_setup_hook",
                                            "build_app",
                                        }));
}

TEST(Startup, ReadyOpensTheMainWindowAndExitEndsTheLoop) {
  headless::reset_session();
  std::vector<std::string> seen_at_ready;
  // The run script is called with the app where the event loop would run, so the snapshot of
  // calls() taken inside it shows what setup had done by then.
  headless::set_run_script([&](const shell::AppHandle&) {
    seen_at_ready = headless::calls();
    // A second start only focuses the main window; its arguments change nothing.
    EXPECT_TRUE(headless::second_instance({"--open", "/tmp/project"}, "/home/user"));
  });
  // The headless loop ends by throwing AppExited rather than returning; the window and webview
  // records stay readable afterwards.
  EXPECT_THROW(run_desktop_host(product_host_parts()), headless::AppExited);

  EXPECT_NE(std::find(seen_at_ready.begin(), seen_at_ready.end(), "create_webview_window main"),
            seen_at_ready.end());
  const std::optional<headless::WindowRecord> window = headless::window_record("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Tarvik windows \xC2\xB7 Tarvik AI");
  // The size counts bytes: 15 before the escaped pair, 2 for it and 10 after give 27.
  EXPECT_EQ(window->title.size(), 27U);
  EXPECT_EQ(window->width, 1200);
  EXPECT_EQ(window->height, 820);
  EXPECT_EQ(window->min_size, (std::pair{760.0, 600.0}));
  // The count includes the focus from the second start made inside the run script.
  EXPECT_EQ(window->focus_requests, 1);
  const std::optional<headless::WebviewRecord> webview = headless::webview_record("main");
  ASSERT_TRUE(webview);
  EXPECT_FALSE(webview->drag_drop_handler);
  EXPECT_FALSE(webview->data_directory.has_value());
  EXPECT_TRUE(webview->init_scripts.empty());
  // The navigation hook is the workbench filter.
  EXPECT_EQ(headless::navigation("main", *parse_url("bench://any.localhost/x")), true);
  // An ordinary https page is refused, so the hook does not let every URL through.
  EXPECT_EQ(headless::navigation("main", *parse_url("https://example.com/")), false);
}

TEST(Startup, ASecondStartWithoutMainWindowDoesNothing) {
  const shell::AppHandle app = start_headless_app();
  on_second_instance(app, {"x"}, "/");
  open_webview(app, "other");
  on_second_instance(app, {}, "/");
  // Only the main window is a focus target: neither second start, one before any window exists and
  // one after 'other' is opened, raises its focus count above zero.
  EXPECT_EQ(headless::window_record("other")->focus_requests, 0);
}

TEST(Startup, AFailingMainWindowFailsTheSetup) {
  headless::reset_session();
  // fail_operation makes the named shell call fail with the given text; a failing main window
  // during setup surfaces from the run as SetupFailed.
  headless::fail_operation("create_webview_window", "no display");
  EXPECT_THROW(run_desktop_host(product_host_parts()), headless::SetupFailed);
}

TEST(Startup, AFailingContextStopsBeforeTheAppIsBuilt) {
  headless::reset_session();
  const Result<shell::AppHandle> app = build_desktop_host(failing_context_parts());
  ASSERT_FALSE(app.ok());
  // The builder's own text is replaced by a fixed message, so the caller sees the same error
  // whatever went wrong inside it.
  EXPECT_EQ(app.error(), "failed to create the application context");
  const std::vector<std::string> calls = headless::calls();
  // No recorded build_app shows that a failed context stops assembly before the app exists.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "build_app"), calls.end());
}

TEST(Startup, AThrowingContextBuilderCountsAsAFailedContext) {
  // Both a std::exception and a thrown int must be caught and turned into the same error as a
  // returned failure.
  const ContextBuilder throwing_builders[] = {
      [](AssetStore) -> Result<AppContext> { throw std::runtime_error("out of luck"); },
      // Not derived from std::exception.
      [](AssetStore) -> Result<AppContext> { throw 42; },
  };
  for (const ContextBuilder& builder : throwing_builders) {
    // Each builder gets a fresh session so the second run is not judged by the first run's
    // records.
    headless::reset_session();
    HostParts parts = product_host_parts();
    parts.build_context = builder;
    const Result<shell::AppHandle> app = build_desktop_host(std::move(parts));
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), "failed to create the application context");
  }
}

using StartupDeathTest = ::testing::Test;

TEST_F(StartupDeathTest, FailuresPrintOneLineAndExit101) {
  // The threadsafe style re-runs the test binary for each death statement instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchored pattern demands exactly one line on stderr and nothing else, with exit code 101.
  EXPECT_EXIT(
      {
        headless::reset_session();
        run_desktop_host(failing_context_parts());
      },
      ::testing::ExitedWithCode(101), "^failed to create the application context\n$");
  // A failing build_app prefixes the shell's own text with a fixed phrase, unlike the context
  // failure, whose cause text is dropped.
  EXPECT_EXIT(
      {
        headless::reset_session();
        headless::fail_operation("build_app", "no screen");
        run_desktop_host(product_host_parts());
      },
      ::testing::ExitedWithCode(101), "^Failed to initialize the desktop host: no screen\n$");
}

}  // namespace
}  // namespace corvane_windows
