/*
 * Tests the open_login and open_account page commands through the headless shell, checking both
 * the answer and what reaches the browser. run calls the command on the main web view, and
 * run_table drives a table of cases: each accepted address has to arrive at the browser before the
 * next call is made, and a final marker address proves that refused ones never arrived. The tables
 * cover the attempt identifiers and the login and account addresses, including the URL parser's
 * normalisation and its own error texts. Other tests cover refusals by caller, missing arguments
 * and a session with no browser.
 */
#include "cloud_auth/account_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_test_support.hpp"
#include "main/caller_guard.hpp"

namespace corvane_windows::cloud_auth {
namespace {

namespace headless = shell::headless;
using cloud_test::call;

// An attempt identifier the commands accept, used wherever the case is about the address.
constexpr const char* uuid = "0f8b5c1e-3a4d-4e6f-9a0b-1c2d3e4f5a6b";
// Opened last by every test that checks what was not opened: what went before it must show up
// before it.
constexpr const char* marker = "https://accounts.corvane.dev/marker";

// One call and its expected result; `attempt` is sent only with open_login.
struct Case {
  const char* command;
  std::string url;
  std::string attempt;
  // An empty answer means success, with `opened` handed to the browser.
  std::string answer;
  std::string opened;
};

class AccountLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts a fresh app with its main window and clears the list of opened addresses,
    // so the counts below start at zero.
    cloud_test::start_app_with_main();
    cloud_test::forget_opened_addresses();
  }

  static headless::PageAnswer run(const Case& c) {
    Json args = {{"url", c.url}};
    // open_account takes no attempt identifier, so one is added only for open_login.
    if (std::string(c.command) == "open_login") args["attemptId"] = c.attempt;
    return call("main", c.command, std::move(args));
  }

  // Runs every case, then opens the marker: the browser must have seen exactly the accepted
  // addresses, in order, and then the marker.
  static void run_table(const std::vector<Case>& cases) {
    std::vector<std::string> expected;
    for (const Case& c : cases) {
      // Cases run in table order, and a refused case adds nothing to `expected`.
      const headless::PageAnswer answer = run(c);
      const std::string where = std::string(c.command) + " " + c.url + " / " + c.attempt;
      if (c.answer.empty()) {
        EXPECT_TRUE(answer.ok) << where << ": " << answer.value;
        // A successful command answers null.
        EXPECT_EQ(answer.value, Json(nullptr)) << where;
        expected.push_back(c.opened);
        // One at a time, so that the order in which they arrive is the order of the calls.
        EXPECT_EQ(cloud_test::wait_for_opened(expected.size()).size(), expected.size()) << where;
      } else {
        EXPECT_FALSE(answer.ok) << where;
        EXPECT_EQ(answer.value, Json(c.answer)) << where;
      }
    }
    // Opening the marker last means any address opened by a refused case would appear before it
    // and break the equality on the next line.
    ASSERT_TRUE(call("main", "open_account", {{"url", marker}}).ok);
    expected.emplace_back(marker);
    EXPECT_EQ(cloud_test::wait_for_opened(expected.size()), expected);
  }
};

TEST_F(AccountLinksTest, AttemptIdentifiers) {
  const std::string url = "https://accounts.corvane.dev/device";
  // The table accepts hex digits of either case and hyphens, up to 64 characters; 65 characters,
  // an empty identifier, 'g', '_', a space and non-ASCII bytes are refused.
  const std::string hex64(64, 'a');
  run_table({
      {"open_login", url, uuid, "", url},
      {"open_login", url, hex64, "", url},
      {"open_login", url, "ABCDEF-0123456789-abcdef", "", url},
      {"open_login", url, "-", "", url},
      {"open_login", url, hex64 + "a", "Invalid login attempt", ""},
      {"open_login", url, "", "Invalid login attempt", ""},
      {"open_login", url, "abcdefg", "Invalid login attempt", ""},
      {"open_login", url, "ab_cd", "Invalid login attempt", ""},
      {"open_login", url, "ab cd", "Invalid login attempt", ""},
      {"open_login", url, "ab\xc3\xa9", "Invalid login attempt", ""},
      // The identifier is checked before the address.
      {"open_login", "not a url", "", "Invalid login attempt", ""},
  });
}

TEST_F(AccountLinksTest, LoginAddresses) {
  // The login address must be https on the accounts host with the default port and no user or
  // password; the host is lowercased, ":443" is dropped and an empty path becomes "/".
  run_table({
      // What is opened is the parser's serialisation.
      {"open_login", "https://accounts.corvane.dev:443/login?next=%2Fx&y=1#frag", uuid, "",
       "https://accounts.corvane.dev/login?next=%2Fx&y=1#frag"},
      {"open_login", "HTTPS://Accounts.CORVANE.dev", uuid, "", "https://accounts.corvane.dev/"},
      {"open_login", "https://accounts.corvane.dev:8443/login", uuid, "Untrusted login URL", ""},
      {"open_login", "http://accounts.corvane.dev/login", uuid, "Untrusted login URL", ""},
      {"open_login", "https://user@accounts.corvane.dev/", uuid, "Untrusted login URL", ""},
      {"open_login", "https://:secret@accounts.corvane.dev/", uuid, "Untrusted login URL", ""},
      {"open_login", "https://accounts.corvane.dev./", uuid, "Untrusted login URL", ""},
      {"open_login", "https://corvane.dev/settings", uuid, "Untrusted login URL", ""},
      {"open_login", "https://market.corvane.dev/", uuid, "Untrusted login URL", ""},
      {"open_login", "https://github.com/login", uuid, "Untrusted login URL", ""},
      {"open_login", "https://x.accounts.corvane.dev/", uuid, "Untrusted login URL", ""},
      {"open_login", "javascript:alert(1)", uuid, "Untrusted login URL", ""},
      // The parser's own texts.
      {"open_login", "accounts.corvane.dev/login", uuid, "relative URL without a base", ""},
      {"open_login", "", uuid, "relative URL without a base", ""},
      {"open_login", "https://accounts.corvane.dev:99999/", uuid, "invalid port number", ""},
      {"open_login", "https://user@/", uuid, "empty host", ""},
      {"open_login", "https://[::1/", uuid, "invalid IPv6 address", ""},
      {"open_login", "https://1.2.3.999/", uuid, "invalid IPv4 address", ""},
      {"open_login", "https://a<b/", uuid, "invalid domain character", ""},
  });
}

TEST_F(AccountLinksTest, AccountAddresses) {
  // Account addresses are allowed on the bare domain and the accounts, market, tarvik and post
  // subdomains under the same https rules; other subdomains, other hosts and other schemes are
  // refused.
  run_table({
      {"open_account", "https://corvane.dev/settings", "", "", "https://corvane.dev/settings"},
      {"open_account", "https://accounts.corvane.dev/profile", "", "",
       "https://accounts.corvane.dev/profile"},
      {"open_account", "https://market.corvane.dev/item?id=7", "", "",
       "https://market.corvane.dev/item?id=7"},
      {"open_account", "https://tarvik.corvane.dev/docs", "", "",
       "https://tarvik.corvane.dev/docs"},
      // The compose page carries its content in the fragment, which is opened as it stands.
      {"open_account", "https://post.corvane.dev/compose#text=Hello%20there&x=%F0%9F%99%82", "", "",
       "https://post.corvane.dev/compose#text=Hello%20there&x=%F0%9F%99%82"},
      {"open_account", "https://CORVANE.dev:443", "", "", "https://corvane.dev/"},
      {"open_account", "https://corvane.dev:444/", "", "Untrusted account URL", ""},
      {"open_account", "http://corvane.dev/", "", "Untrusted account URL", ""},
      {"open_account", "https://u:p@corvane.dev/", "", "Untrusted account URL", ""},
      {"open_account", "https://releases.corvane.dev/", "", "Untrusted account URL", ""},
      {"open_account", "https://www.corvane.dev/", "", "Untrusted account URL", ""},
      {"open_account", "https://github.com/", "", "Untrusted account URL", ""},
      {"open_account", "https://localhost/", "", "Untrusted account URL", ""},
      {"open_account", "https://bench.localhost/", "", "Untrusted account URL", ""},
      {"open_account", "file:///etc/passwd", "", "Untrusted account URL", ""},
      {"open_account", "/settings", "", "relative URL without a base", ""},
  });
}

// The access check already keeps other web views and pages away; the bodies' own guard answers
// on its own as well, before anything is opened.
TEST_F(AccountLinksTest, OnlyTheWorkbenchPageMayOpenAddresses) {
  const shell::WebviewHandle preview =
      open_webview(*headless::current_app(), "browser-abcdefgh", "index.html");
  const shell::WebviewHandle main{headless::webview_record("main")->id, "main"};
  const std::string login = "https://accounts.corvane.dev/";
  EXPECT_EQ(open_login(preview, login, uuid).error(), caller_not_main_window);
  EXPECT_EQ(open_account(preview, login).error(), caller_not_main_window);
  // Pointing main at another address leaves it the main window but not the workbench document,
  // which the commands refuse with a different error.
  ASSERT_TRUE(headless::set_webview_url("main", "https://bench.example/"));
  EXPECT_EQ(open_login(main, login, uuid).error(), caller_not_workbench_document);
  EXPECT_EQ(open_account(main, login).error(), caller_not_workbench_document);
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  ASSERT_TRUE(call("main", "open_account", {{"url", marker}}).ok);
  // Only the marker reached the browser, so none of the refused calls above opened anything.
  EXPECT_EQ(cloud_test::wait_for_opened(1), std::vector<std::string>{marker});
}

TEST_F(AccountLinksTest, MissingArgumentsAreTheShellsRefusal) {
  const headless::PageAnswer answer =
      call("main", "open_login", {{"url", "https://accounts.corvane.dev/"}});
  ASSERT_FALSE(answer.ok);
  // The shell's refusal for a missing attemptId names the argument.
  EXPECT_NE(answer.value.get<std::string>().find("attemptId"), std::string::npos) << answer.value;
  // A number where the url string belongs is refused as well.
  EXPECT_FALSE(call("main", "open_account", {{"url", 7}}).ok);
}

TEST_F(AccountLinksTest, ASessionWithoutBrowserAnswersTheSystemsText) {
  const std::string answer = cloud_test::open_without_any_browser("https://corvane.dev/");
  const std::string prefix = "Could not open the default browser (";
  // At least one character must sit between the prefix and the closing parenthesis: the system's
  // own text.
  ASSERT_GT(answer.size(), prefix.size() + 1) << answer;
  EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
  EXPECT_EQ(answer.back(), ')') << answer;
}

}  // namespace
}  // namespace corvane_windows::cloud_auth
