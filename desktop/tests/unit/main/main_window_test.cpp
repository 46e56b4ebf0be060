// The main window's close ends the application: every other window of ours closes with it, while
// closing another window leaves the rest alone.
#include <gtest/gtest.h>

#include "main/main_window.hpp"
#include "main_test_support.hpp"

namespace corvane_windows {
namespace {

namespace headless = shell::headless;

bool closed(const char* label) {
  const std::optional<headless::WindowRecord> window = headless::window_record(label);
  return window && window->closed;
}

TEST(MainWindow, ItsCloseClosesEveryOtherWindow) {
  const shell::AppHandle app = start_headless_app();
  ASSERT_TRUE(setup_main_window(app));
  open_webview(app, "window-7");
  open_webview(app, "cloud-sign-in");
  ASSERT_TRUE(headless::window_event("window-7", shell::WindowEvent::Kind::close_requested));
  EXPECT_TRUE(closed("window-7"));
  EXPECT_FALSE(closed("main"));
  EXPECT_FALSE(closed("cloud-sign-in"));

  ASSERT_TRUE(headless::window_event("main", shell::WindowEvent::Kind::close_requested));
  EXPECT_TRUE(closed("main"));
  EXPECT_TRUE(closed("cloud-sign-in"));
}

}  // namespace
}  // namespace corvane_windows
