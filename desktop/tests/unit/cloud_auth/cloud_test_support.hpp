// A headless app whose commands go through the host's dispatcher, a main web view on the
// workbench page, and a default browser that only writes down what it was asked to open.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "main/dispatcher.hpp"
#include "main_test_support.hpp"
#include "shell/headless/control.hpp"

namespace corvane_windows::cloud_test {

inline shell::AppHandle start_app_with_main() {
  shell::AppHandle app = start_headless_app(
      [](shell::AppBuilder& builder) { shell::set_command_handler(builder, dispatch_command); });
  open_webview(app, "main");
  EXPECT_TRUE(shell::headless::set_webview_url("main", "bench://localhost/index.html"));
  return app;
}

// Calls `command` from the page of `label` and waits for its answer.
inline shell::headless::PageAnswer call(const std::string& label, const std::string& command,
                                        Json args) {
  shell::headless::PageCall pending =
      shell::headless::invoke_from_page(label, command, std::move(args));
  std::optional<shell::headless::PageAnswer> answer = pending.wait(std::chrono::seconds(10));
  EXPECT_TRUE(answer) << command << " got no answer";
  return answer.value_or(shell::headless::PageAnswer{false, Json("no answer")});
}

// ---- The stand-in default browser (set up by the test program's main) ----------------------

// Forgets every address opened so far.
void forget_opened_addresses();
// Waits until `count` addresses have been opened and answers all opened so far, in order.
std::vector<std::string> wait_for_opened(std::size_t count);
// Runs this test program in a session with no browser at all and answers what
// open_in_default_browser says there.
std::string open_without_any_browser(const std::string& url);

}  // namespace corvane_windows::cloud_test
