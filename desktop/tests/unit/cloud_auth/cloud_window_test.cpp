/*
 * Tests the cloud authorization window commands through a headless shell whose commands go to the
 * host's dispatcher. Each test starts an app with a main web view on the workbench page and calls
 * cloud_open and cloud_close as that page would. It then inspects the shell's window and web view
 * records and the "cloud:result" events emitted to the main page. CloudWindowTest covers identity
 * checks, window settings, the one-window rule, closing and the caller guard. CallbackTest opens a
 * window for `id` first, then drives refused navigations to the callback address and counts the
 * results they emit. Emitted events accumulate for the whole test, so steps are judged by the
 * count before and after them.
 */
#include "cloud_auth/cloud_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_test_support.hpp"
#include "main/caller_guard.hpp"

namespace corvane_windows::cloud_auth {
namespace {

namespace headless = shell::headless;
using cloud_test::call;

// A valid identity; the window it opens is labelled "cloud-" followed by it, as `label` composes.
constexpr const char* id = "0f8b5c1e-3a4d-4e6f-9a0b-1c2d3e4f5a6b";
const std::string label = std::string("cloud-") + id;
// The data the host reports when the window closes. Its keys are in ascending byte order, matching
// the compact text the payloads are compared against.
constexpr const char* closing_data =
    R"({"error":"Authorization window closed","provider":"github","success":false,)"
    R"("type":"tarvik-cloud-token"})";

// Collects every emitted event named "cloud:result" in emission order. Callers compare its size
// before and after a step to see what that step emitted.
std::vector<headless::EmittedEvent> cloud_results() {
  std::vector<headless::EmittedEvent> found;
  for (auto& event : headless::emitted_events()) {
    if (event.event == "cloud:result") found.push_back(std::move(event));
  }
  return found;
}

// Fails the current test when the text does not parse, and then returns a default Url so the
// caller can keep going.
Url parsed(const std::string& text) {
  Result<Url> url = parse_url(text);
  EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error());
  return url ? *url : Url{};
}

// Every test gets a fresh app with the main web view on the workbench page. `open` and `close`
// invoke the commands from that page and wait up to ten seconds for an answer.
class CloudWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { app = cloud_test::start_app_with_main(); }

  static headless::PageAnswer open(const std::string& identity) {
    return call("main", "cloud_open", {{"id", identity}});
  }
  static headless::PageAnswer close(const std::string& identity) {
    return call("main", "cloud_close", {{"id", identity}});
  }

  shell::AppHandle app;
};

// Both the label helper and the commands must apply the same identity rule and answer the same
// error text.
TEST_F(CloudWindowTest, IdentityRule) {
  const std::string upper = "0F8B5C1E-3A4D-4E6F-9A0B-1C2D3E4F5A6B";
  const std::string dashes(36, '-');
  for (const std::string& good : {std::string(id), upper, dashes}) {
    EXPECT_EQ(cloud_window_label(good).value(), "cloud-" + good);
  }
  // Refused: 35 or 37 characters, a 'g' or a space in the last place, a two-byte sequence making
  // 36 bytes from 35 characters, and the empty string. Accepted above: the uppercase form and 36
  // dashes, so dash positions are not enforced.
  const std::string bad_identities[] = {std::string(35, 'a'),
                                        std::string(37, 'a'),
                                        std::string(35, 'a') + "g",
                                        std::string(35, 'a') + " ",
                                        std::string(34, 'a') + "\xc3\xa9",
                                        ""};
  for (const std::string& bad : bad_identities) {
    EXPECT_EQ(cloud_window_label(bad).error(), invalid_authorization_id) << bad;
    // Both commands answer it; closing does so although no window exists at all.
    EXPECT_EQ(open(bad).value, Json(invalid_authorization_id)) << bad;
    EXPECT_EQ(close(bad).value, Json(invalid_authorization_id)) << bad;
  }
  // No refused identity built anything; the main web view is still the only one.
  EXPECT_TRUE(list_webviews(app).size() == 1);

  // Accepted identities are used unchanged, with no case folding.
  EXPECT_TRUE(open(upper).ok);
  EXPECT_TRUE(headless::webview_record("cloud-" + upper));
  // Closed first because a second cloud web view would be refused as already active, not because
  // of its identity.
  EXPECT_TRUE(close(upper).ok);
  EXPECT_TRUE(open(dashes).ok);
  EXPECT_TRUE(headless::webview_record("cloud-" + dashes));
}

// The window opened for `id` must carry this title, size and no minimum size. Its web view must
// load the authorization address in the default profile with one main-frame-only opener script.
TEST_F(CloudWindowTest, TheWindowsSettings) {
  ASSERT_TRUE(open(id).ok);
  const auto window = headless::window_record(label);
  const auto webview = headless::webview_record(label);
  ASSERT_TRUE(window && webview);
  EXPECT_EQ(window->title, "GitHub authorization");
  EXPECT_EQ(window->width, 540);
  EXPECT_EQ(window->height, 660);
  EXPECT_FALSE(window->min_size);
  EXPECT_EQ(webview->url, "https://corvane.dev/api/cloud-auth/github");
  EXPECT_FALSE(webview->data_directory) << "the window shares the default profile";
  ASSERT_EQ(webview->init_scripts.size(), 1U);
  EXPECT_EQ(webview->init_scripts[0].source, authorization_opener_script());
  EXPECT_TRUE(webview->init_scripts[0].main_frame_only);
  // Requests for new windows are denied both for the authorization site's own domain and for other
  // sites.
  EXPECT_EQ(headless::new_window(label, parsed("https://corvane.dev/popup")),
            shell::NewWindowAnswer::deny);
  EXPECT_EQ(headless::new_window(label, parsed("https://github.com/")),
            shell::NewWindowAnswer::deny);
  // The first navigation, to the authorization address, passes the window's own rule.
  EXPECT_EQ(headless::navigation(label, parsed(authorization_address())), true);
  // The opener script must be a single line, checked by looking for any newline.
  const std::string& script = authorization_opener_script();
  EXPECT_EQ(script.find('\n'), std::string::npos) << "one line";
}

// While one cloud window exists, any open answers authorization_already_active, even with the same
// identity, and no web view is built.
TEST_F(CloudWindowTest, OneWindowAtATime) {
  ASSERT_TRUE(open(id).ok);
  const std::string other = "11111111-2222-3333-4444-555555555555";
  EXPECT_EQ(open(other).value, Json(authorization_already_active));
  EXPECT_EQ(open(id).value, Json(authorization_already_active));
  EXPECT_FALSE(headless::webview_record("cloud-" + other));

  // Once the window is gone, an authorization may start again.
  ASSERT_TRUE(headless::window_event(label, shell::WindowEvent::Kind::close_requested));
  EXPECT_TRUE(open(other).ok);
  EXPECT_TRUE(headless::webview_record("cloud-" + other));
}

TEST_F(CloudWindowTest, AnyWebViewNamedCloudCounts) {
  // Not only windows: a web view of any kind whose label begins with "cloud-".
  shell::ChildWebviewOptions child;
  child.label = "cloud-leftover";
  // Even with its own data directory, this child web view still blocks a new authorization, so the
  // count goes by label.
  child.data_directory = "/tmp/unused";
  ASSERT_TRUE(create_child_webview(app, *get_window(app, "main"), std::move(child)));
  EXPECT_EQ(open(id).value, Json(authorization_already_active));
}

// With no window, close still succeeds and answers null. The identity was valid, so nothing is
// refused.
TEST_F(CloudWindowTest, ClosingWithoutWindowAnswersNullAndEmitsNothing) {
  const headless::PageAnswer answer = close(id);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(nullptr));
  EXPECT_TRUE(cloud_results().empty());
}

TEST_F(CloudWindowTest, ClosingEmitsOneClosingResult) {
  ASSERT_TRUE(open(id).ok);
  const headless::PageAnswer answer = close(id);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(nullptr));
  EXPECT_FALSE(get_webview_window(app, label));
  const auto results = cloud_results();
  ASSERT_EQ(results.size(), 1U);
  // The result goes to the main page, and the payload wraps the closing data together with the
  // identity.
  EXPECT_EQ(results[0].label, "main");
  EXPECT_EQ(results[0].payload_json,
            std::string(R"({"data":)") + closing_data + R"(,"id":")" + id + R"("})");
  // Closing again finds nothing and says nothing.
  EXPECT_TRUE(close(id).ok);
  EXPECT_EQ(cloud_results().size(), 1U);
}

// When the application ends with its main window, the sign-in window goes after it; its closing
// result then has nowhere to go, and that is no error.
TEST_F(CloudWindowTest, ClosingAfterTheMainWindowSendsNothing) {
  // The main window closes first; when the cloud window follows, no result can be delivered, and
  // nothing is recorded.
  ASSERT_TRUE(open(id).ok);
  ASSERT_TRUE(headless::window_event("main", shell::WindowEvent::Kind::close_requested));
  ASSERT_TRUE(headless::window_event(label, shell::WindowEvent::Kind::close_requested));
  EXPECT_FALSE(get_webview_window(app, label));
  EXPECT_TRUE(cloud_results().empty());
}

// Calls the handler directly with a state holding the app and identity. None of the five other
// event kinds emits, and only `destroyed` produces the single result.
TEST_F(CloudWindowTest, OnlyTheDestroyedEventReports) {
  const AuthorizationWindowState state{app, id};
  for (auto kind : {shell::WindowEvent::Kind::close_requested, shell::WindowEvent::Kind::focused,
                    shell::WindowEvent::Kind::unfocused, shell::WindowEvent::Kind::moved,
                    shell::WindowEvent::Kind::resized}) {
    authorization_window_event_handler(state, shell::WindowEvent{kind});
  }
  EXPECT_TRUE(cloud_results().empty());
  authorization_window_event_handler(state,
                                     shell::WindowEvent{shell::WindowEvent::Kind::destroyed});
  EXPECT_EQ(cloud_results().size(), 1U);
}

// "bad" would otherwise be answered with invalid_authorization_id, so getting
// caller_not_main_window shows that the caller guard runs before the identity check.
TEST_F(CloudWindowTest, CommandsAnswerTheGuardFirst) {
  const shell::WebviewHandle preview = open_webview(app, "browser-abcdefgh");
  EXPECT_EQ(cloud_open(preview, app, "bad").error(), caller_not_main_window);
  EXPECT_EQ(cloud_close(preview, app, "bad").error(), caller_not_main_window);
  const shell::WebviewHandle main{headless::webview_record("main")->id, "main"};
  ASSERT_TRUE(headless::set_webview_url("main", "https://corvane.dev/"));
  // From the main label on a page other than the workbench, even a valid identity is refused, and
  // no window is built.
  EXPECT_EQ(cloud_open(main, app, id).error(), caller_not_workbench_document);
  EXPECT_FALSE(headless::webview_record(label));
}

// The shell's failure text is passed back as the answer unchanged. Once the failure is cleared,
// open succeeds, so the failed attempt left nothing that counts as an active window.
TEST_F(CloudWindowTest, AFailedBuildAnswersTheShellsText) {
  headless::fail_operation("create_webview_window", "no display");
  EXPECT_EQ(open(id).value, Json("no display"));
  headless::clear_failure("create_webview_window");
  EXPECT_TRUE(open(id).ok);
}

// ---- The callback ------------------------------------------------------------------------------

std::string encode(const std::string& text) {
  // Percent-encodes every byte except ASCII letters, digits and -_.!~*'(). For example, a space
  // becomes "%20" and '{' (0x7B) becomes "%7B".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four, as uppercase hex digits.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The callback address for `json`: callback_prefix followed by the encoded text.
std::string callback(const std::string& json) {
  return std::string(callback_prefix) + encode(json);
}

// An object left open on purpose. Tests close it with "}" or extend it with more members, and use
// it unclosed as the invalid-JSON case.
constexpr const char* token = R"({"type":"tarvik-cloud-token","provider":"github")";

class CallbackTest : public CloudWindowTest {
 protected:
  // Every callback test begins with the window for `id` open, so failures in opening stop the
  // test.
  void SetUp() override {
    CloudWindowTest::SetUp();
    ASSERT_TRUE(open(id).ok);
  }

  // Puts the window on `page`, asks for `target` and answers what was emitted. The callback is
  // never let through.
  static std::vector<headless::EmittedEvent> deliver(const std::string& page,
                                                     const std::string& target) {
    // Only events emitted by this navigation are returned, found by slicing off the results that
    // existed before it.
    const std::size_t before = cloud_results().size();
    EXPECT_TRUE(headless::set_webview_url(label, page));
    // The navigation to the callback must always be refused, whether or not it delivers a result.
    EXPECT_EQ(headless::navigation(label, parsed(target)), false) << target;
    auto results = cloud_results();
    return {results.begin() + static_cast<std::ptrdiff_t>(before), results.end()};
  }
};

TEST_F(CallbackTest, AcceptedFromTheMakersPagesOverHttps) {
  const std::string posted =
      R"({"type":"tarvik-cloud-token","provider":"github","success":true,"repo":"me/notes",)"
      R"("accessToken":"t0k","extra":{"b":[1,2],"a":null}})";
  // The pages tried are the accounts subdomain, the bare domain, the domain with an explicit 443,
  // and an address carrying user and password. Each of them delivers a result.
  for (const std::string page : {"https://accounts.corvane.dev/github/done?code=1",
                                 "https://corvane.dev/api/cloud-auth/github/callback",
                                 "https://corvane.dev:443/x", "https://user:pw@corvane.dev/x"}) {
    const auto emitted = deliver(page, callback(posted));
    ASSERT_EQ(emitted.size(), 1U) << page;
    EXPECT_EQ(emitted[0].label, "main");
    // The posted data is written back compact with keys sorted at every depth, including inside
    // "extra".
    EXPECT_EQ(emitted[0].payload_json,
              std::string(R"({"data":{"accessToken":"t0k","extra":{"a":null,"b":[1,2]},)") +
                  R"("provider":"github","repo":"me/notes","success":true,)" +
                  R"("type":"tarvik-cloud-token"},"id":")" + id + R"("})");
  }
  // The window stays open and the host never judges success.
  EXPECT_TRUE(get_webview_window(app, label));
  // A failed authorization is forwarded the same way; the host passes its error text on rather
  // than judging it.
  const auto failed = deliver("https://accounts.corvane.dev/",
                              callback(R"({"type":"tarvik-cloud-token","provider":"github",)"
                                       R"("success":false,"error":"denied"})"));
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].payload["data"]["error"], "denied");
  // Any data JSON value that passes: surrounding whitespace, keys in any order.
  EXPECT_EQ(deliver("https://corvane.dev/", std::string(callback_prefix) +
                                                encode(R"( {"provider":"github",)") +
                                                "%22type%22:%22tarvik-cloud-token%22}%0A")
                .size(),
            1U);
}

TEST_F(CallbackTest, RefusedPagesAndResults) {
  // A complete, valid token, so any case using it is refused because of the page and not the data.
  const std::string good = callback(std::string(token) + "}");
  struct Case {
    std::string page;
    std::string target;
    const char* why;
  };
  // The first six cases vary only the page. The rest keep a bare-domain page and vary the data or
  // the address shape.
  const Case cases[] = {
      {"https://github.com/login/oauth", good, "GitHub's page"},
      {"http://accounts.corvane.dev/", good, "plain http"},
      {"https://accounts.corvane.dev:8443/", good, "another port"},
      {"https://corvane.dev.evil.example/", good, "another host"},
      {"https://x.corvane.dev/", good, "a subdomain"},
      {"about:blank", good, "no host"},
      {"https://corvane.dev/", callback(R"({"provider":"github"})"), "no type"},
      {"https://corvane.dev/", callback(R"({"type":"tarvik-cloud-token"})"), "no provider"},
      {"https://corvane.dev/", callback(R"({"type":"tarvik-cloud-tokens","provider":"github"})"),
       "misspelt type"},
      {"https://corvane.dev/", callback(R"({"type":"tarvik-cloud-token","provider":"GitHub"})"),
       "misspelt provider"},
      {"https://corvane.dev/", callback(R"({"Type":"tarvik-cloud-token","provider":"github"})"),
       "type under another key"},
      {"https://corvane.dev/", callback(R"({"type":7,"provider":"github"})"), "type a number"},
      {"https://corvane.dev/", callback(R"({"type":["tarvik-cloud-token"],"provider":"github"})"),
       "type an array"},
      {"https://corvane.dev/", callback(R"({"type":"tarvik-cloud-token","provider":null})"),
       "provider null"},
      {"https://corvane.dev/", callback(R"(["tarvik-cloud-token","github"])"), "not an object"},
      {"https://corvane.dev/", callback(R"("tarvik-cloud-token")"), "a string"},
      {"https://corvane.dev/", callback(std::string(token)), "invalid JSON"},
      {"https://corvane.dev/", callback(std::string(token) + "} x"), "trailing text"},
      {"https://corvane.dev/", callback(""), "empty data"},
      {"https://corvane.dev/", "tarvik-cloud-result://callback/", "no query"},
      {"https://corvane.dev/", "tarvik-cloud-result://callback/?token=" + encode(token),
       "no data pair"},
      {"https://corvane.dev/", "tarvik-cloud-result://callback/#data=" + encode(token),
       "data only in the fragment"},
      {"https://corvane.dev/", callback("{}") + "&data=" + encode(std::string(token) + "}"),
       "the first data pair fails"},
      {"https://corvane.dev/",
       std::string(callback_prefix) + encode(R"({"type":"tarvik-cloud-token","provider":"gith)") +
           "%FF" + encode(R"(ub"})"),
       "invalid UTF-8 becomes a replacement character"},
  };
  // Every case must emit nothing, yet `deliver` still checks that each navigation is refused.
  for (const Case& c : cases) {
    EXPECT_TRUE(deliver(c.page, c.target).empty()) << c.why;
  }
  // A page whose address cannot be read delivers nothing either.
  ASSERT_TRUE(headless::set_webview_url_error(label, "gone"));
  EXPECT_EQ(headless::navigation(label, parsed(good)), false);
  EXPECT_TRUE(cloud_results().empty());
}

TEST_F(CallbackTest, FirstDataPairAndDecodedKeys) {
  // "+" and percent escapes are decoded in keys and values alike; the first pair named "data"
  // counts, whatever comes before or after it.
  const std::string json = std::string(token) + R"(,"note":"a b"})";
  // Besides the escaped key, this address has another host and path, a leading pair, a later
  // "data" pair holding an empty object, and a fragment. The result still carries the first pair's
  // data.
  const auto emitted =
      deliver("https://corvane.dev/",
              "tarvik-cloud-result://other/path?x=1&d%61ta=" + encode(json) + "&data=%7B%7D#frag");
  ASSERT_EQ(emitted.size(), 1U);
  // encode turned the space into "%20", and the host decoded it back before parsing.
  EXPECT_EQ(emitted[0].payload["data"]["note"], "a b");
}

TEST_F(CallbackTest, CallbackLengthLimit) {
  // {"type":...,"provider":"github","pad":"xxx..."} sized so that the whole address is exactly
  // the limit, then one byte more.
  const std::string head = std::string(token) + R"(,"pad":")";
  // The callback length with an empty pad. Each 'x' is one byte that encode leaves alone, so
  // adding callback_url_limit - fixed of them reaches the limit exactly. With a limit of 2048 and
  // fixed at 100, for example, 1948 x's give 2048.
  const std::size_t fixed = callback(head + "\"}").size();
  const std::string at_limit =
      callback(head + std::string(callback_url_limit - fixed, 'x') + "\"}");
  // Confirms that parsing and serializing did not change the length, so the limit is tested on the
  // address the handler sees.
  ASSERT_EQ(url_serialization(parsed(at_limit)).size(), callback_url_limit);
  EXPECT_EQ(deliver("https://corvane.dev/", at_limit).size(), 1U);
  const std::string over =
      callback(head + std::string(callback_url_limit - fixed + 1, 'x') + "\"}");
  ASSERT_EQ(url_serialization(parsed(over)).size(), callback_url_limit + 1);
  // One byte past the limit delivers nothing.
  EXPECT_TRUE(deliver("https://corvane.dev/", over).empty());
}

// A delivered result does not stop the closing result from being reported afterwards as the second
// event.
TEST_F(CallbackTest, ClosingAfterAResultStillReportsTheClose) {
  ASSERT_EQ(
      deliver("https://corvane.dev/", callback(std::string(token) + R"(,"success":true})")).size(),
      1U);
  ASSERT_TRUE(headless::window_event(label, shell::WindowEvent::Kind::close_requested));
  const auto results = cloud_results();
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[1].payload_json,
            std::string(R"({"data":)") + closing_data + R"(,"id":")" + id + R"("})");
}

TEST_F(CallbackTest, AfterTheWindowIsGoneNothingIsDelivered) {
  // The state is built while the window exists; after the close, calling the handler with it must
  // refuse the navigation and emit nothing.
  const AuthorizationNavigationState state{app, label, id};
  ASSERT_TRUE(close(id).ok);
  const std::size_t before = cloud_results().size();
  EXPECT_FALSE(authorization_navigation_handler(state, parsed(callback(std::string(token) + "}"))));
  EXPECT_EQ(cloud_results().size(), before);
}

// The cases show the rule: https only, on the default port, with no user information, to the
// allowed hosts exactly. Scheme and host case do not matter, and a trailing-dot host or other
// subdomains are refused.
TEST_F(CallbackTest, WhereTheWindowMayGo) {
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://github.com/login/oauth/authorize?client_id=1", true},
      {"https://github.com:443/", true},
      {"https://corvane.dev/api/cloud-auth/github", true},
      {"https://accounts.corvane.dev/", true},
      {"HTTPS://GitHub.COM/x", true},
      {"http://github.com/", false},
      {"http://corvane.dev/", false},
      {"https://github.com:8443/", false},
      {"https://corvane.dev:80/", false},
      {"https://user@github.com/", false},
      {"https://:pw@github.com/", false},
      {"https://user:pw@accounts.corvane.dev/", false},
      {"https://api.github.com/", false},
      {"https://www.corvane.dev/", false},
      {"https://github.com./", false},
      {"https://market.corvane.dev/", false},
      {"https://example.com/", false},
      {"https://127.0.0.1/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"blob:https://corvane.dev/0f8b5c1e", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"bench://localhost/index.html", false},
      {"wss://github.com/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headless::navigation(label, parsed(c.target)), c.allowed) << c.target;
  }
  // Navigation decisions alone never emit results.
  EXPECT_TRUE(cloud_results().empty());
}

}  // namespace
}  // namespace corvane_windows::cloud_auth
