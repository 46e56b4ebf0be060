#include "main/caller_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "main/main_window.hpp"
#include "main_test_support.hpp"
#include "shell/headless/control.hpp"

namespace corvane_windows {
namespace {

namespace headless = shell::headless;

struct GuardCase {
  const char* label;
  const char* url;             // nullptr: the address cannot be read
  const char* expected_error;  // nullptr: admitted
};

class CallerGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(CallerGuardTest, AnswersByLabelSchemeAndHost) {
  const GuardCase& c = GetParam();
  const shell::AppHandle app = start_headless_app();
  const shell::WebviewHandle caller = open_webview(app, c.label);
  if (c.url != nullptr) {
    ASSERT_TRUE(headless::set_webview_url(c.label, c.url));
  } else {
    ASSERT_TRUE(headless::set_webview_url_error(c.label, "the page is gone"));
  }
  const Status admitted = ensure_workbench_caller(caller);
  if (c.expected_error == nullptr) {
    EXPECT_TRUE(admitted.ok()) << admitted.error();
  } else {
    ASSERT_FALSE(admitted.ok());
    EXPECT_EQ(admitted.error(), c.expected_error);
  }
}

constexpr const char* not_main = "Desktop commands are restricted to the local main window";
constexpr const char* not_workbench = "Desktop commands require the local workbench document";
constexpr const char* unavailable = "Caller document is unavailable";

INSTANTIATE_TEST_SUITE_P(
    Cases, CallerGuardTest,
    ::testing::Values(
        // Only the web view "main" itself, whatever page the others show.
        GuardCase{"browser-preview-1", "bench://localhost/index.html", not_main},
        GuardCase{"cloud-00000000-0000-0000-0000-000000000000", "bench://localhost/", not_main},
        GuardCase{"Main", "bench://localhost/index.html", not_main},
        GuardCase{"main2", "bench://localhost/index.html", not_main},
        // The app scheme only on "localhost"; path and query do not matter.
        GuardCase{"main", "bench://localhost/index.html", nullptr},
        GuardCase{"main", "bench://localhost/deep/page?x=1#frag", nullptr},
        GuardCase{"main", "bench://other.localhost/index.html", not_workbench},
        GuardCase{"main", "bench://bench.localhost/index.html", not_workbench},
        // The app host over http(s): AppHostOverHttp below.
        GuardCase{"main", "https://example.com/", not_workbench},
        GuardCase{"main", "about:blank", not_workbench},
        GuardCase{"main", "data:text/html,hi", not_workbench},
        // The address cannot be read: the reason is not passed on.
        GuardCase{"main", nullptr, unavailable},
        // The label decides before the address is looked at.
        GuardCase{"browser-preview-2", nullptr, not_main}));

TEST(CallerGuard, FollowsTheWebviewWhereverItNavigates) {
  const shell::AppHandle app = start_headless_app();
  const shell::WebviewHandle main = open_webview(app, "main");
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  EXPECT_TRUE(ensure_workbench_caller(main).ok());
  ASSERT_TRUE(headless::set_webview_url("main", "https://example.com/"));
  EXPECT_FALSE(ensure_workbench_caller(main).ok());
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  EXPECT_TRUE(ensure_workbench_caller(main).ok());
}

// A command carries the page the shell read when it arrived; the guard judges that page and reads
// none itself, with the same texts in the same order.
TEST(CallerGuard, JudgesThePageTheCommandArrivedFrom) {
  const shell::AppHandle app = start_headless_app();
  const shell::WebviewHandle main = open_webview(app, "main");
  const shell::WebviewHandle other = open_webview(app, "browser-preview-1");
  const Url workbench = *parse_url("bench://localhost/index.html");
  const Url foreign = *parse_url("https://example.com/");
  ASSERT_TRUE(headless::set_webview_url("main", "https://example.com/"));
  EXPECT_TRUE(ensure_workbench_caller(main, &workbench).ok());
  ASSERT_TRUE(headless::set_webview_url("main", "bench://localhost/index.html"));
  EXPECT_EQ(ensure_workbench_caller(main, &foreign).error(), not_workbench);
  EXPECT_EQ(ensure_workbench_caller(other, &workbench).error(), not_main);
  ASSERT_TRUE(headless::set_webview_url_error("main", "the page is gone"));
  EXPECT_TRUE(ensure_workbench_caller(main, &workbench).ok());
  EXPECT_EQ(ensure_workbench_caller(main, nullptr).error(), unavailable);
}

struct NavigationCase {
  const char* target;
  bool allowed;
};

class NavigationFilterTest : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationFilterTest, KeepsTheMainWebviewOnAppPages) {
  const Result<Url> target = parse_url(GetParam().target);
  ASSERT_TRUE(target.ok()) << target.error();
  EXPECT_EQ(workbench_navigation_filter(*target), GetParam().allowed) << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NavigationFilterTest,
    ::testing::Values(
        // The app scheme with any host, port or path; wider than the caller guard.
        NavigationCase{"bench://localhost/index.html", true},
        NavigationCase{"bench://other.localhost:99/a/b?c#d", true},
        NavigationCase{"bench:index.html", true},
        // The app host over http(s): AppHostOverHttp below.
        NavigationCase{"https://example.com/", false},
        // Every other scheme.
        NavigationCase{"about:blank", false}, NavigationCase{"data:text/html,<p>x</p>", false},
        NavigationCase{"file:///etc/passwd", false}, NavigationCase{"javascript:alert(1)", false},
        NavigationCase{"benchx://localhost/", false},
        NavigationCase{"tarvik-preview://localhost/document-1", false}));

// The app host over http or https is the application only on a shell that serves it there; on
// one that does not, whatever listens on loopback at that address answers it (a development
// server, say) and is never the workbench. Each address under both answers of the shell.
struct AppHostCase {
  const char* url;
  bool app_page_when_served;  // on a shell that serves it: a navigation and a caller it admits
};

void PrintTo(const AppHostCase& c, std::ostream* out) {
  *out << c.url;
}

class AppHostOverHttp : public ::testing::TestWithParam<std::tuple<bool, AppHostCase>> {};

TEST_P(AppHostOverHttp, IsTheAppOnlyWhereTheShellServesItThere) {
  const auto& [served, c] = GetParam();
  const shell::AppHandle app = start_headless_app();
  headless::set_app_served_over_http(served);
  ASSERT_TRUE(setup_main_window(app));
  const Result<Url> page = parse_url(c.url);
  ASSERT_TRUE(page.ok()) << page.error();
  const bool app_page = served && c.app_page_when_served;

  // The main window's own hook, for the top document and every frame.
  EXPECT_EQ(headless::navigation("main", *page), app_page);

  const std::optional<shell::WebviewHandle> main = shell::get_webview(app, "main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(headless::set_webview_url("main", c.url));
  for (const Status& admitted :
       {ensure_workbench_caller(*main), ensure_workbench_caller(*main, &*page)}) {
    if (app_page) {
      EXPECT_TRUE(admitted.ok()) << admitted.error();
    } else {
      ASSERT_FALSE(admitted.ok());
      EXPECT_EQ(admitted.error(), not_workbench);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppHostOverHttp,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            // Any port, path, query or user information; the host in any case.
            AppHostCase{"http://bench.localhost/index.html", true},
            AppHostCase{"http://bench.localhost:5173/", true},
            AppHostCase{"https://bench.localhost:8443/x?y", true},
            AppHostCase{"https://u:p@bench.localhost/", true},
            AppHostCase{"http://user:pw@BENCH.localhost:1/", true},
            // Never another host, whatever the shell serves: "localhost" is not the app host.
            AppHostCase{"http://localhost/index.html", false},
            AppHostCase{"https://localhost/", false},
            AppHostCase{"https://bench.localhost.example.com/", false},
            AppHostCase{"https://evil.bench.localhost/", false},
            // Nor another scheme on the app host.
            AppHostCase{"ftp://bench.localhost/", false},
            AppHostCase{"ws://bench.localhost/", false})));

}  // namespace
}  // namespace corvane_windows
