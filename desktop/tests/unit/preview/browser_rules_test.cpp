#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "preview/browser_preview.hpp"

namespace corvane_windows::preview {
namespace {

TEST(PreviewIdentifier, FollowsTheRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"browser-", true},                          // the bare prefix, 8 bytes
      {"browser-" + std::string(56, 'a'), true},   // 64 bytes
      {"browser-" + std::string(57, 'a'), false},  // 65 bytes
      {"browser", false},                          // 7 bytes
      {"browser-0123-abcd-ABCD-ef", true},
      {"browser-550e8400-e29b-41d4-a716-446655440000", true},  // as the page makes them
      {"Browser-abc", false},
      {"BROWSER-abc", false},
      {"browser_abc", false},
      {"browser-a_b", false},
      {"browser-a b", false},
      {"browser-a.b", false},
      {"browser-\xC3\xA9t\xC3\xA9", false},  // a non-ASCII letter
      {std::string("browser-a\0b", 11), false},
      {"xbrowser-abc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_preview_id(c.id), c.ok) << c.id;
  }
  // The count looks at the prefix and the length only.
  EXPECT_TRUE(counts_as_preview("browser-a_b.c"));
  EXPECT_TRUE(counts_as_preview("browser-"));
  EXPECT_FALSE(counts_as_preview("browser"));
  EXPECT_FALSE(counts_as_preview("Browser-abc"));
}

TEST(BrowserAddress, AcceptsOutsideHttpPagesInNormalForm) {
  struct Case {
    const char* text;
    const char* normalised;
  };
  const Case cases[] = {
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"Http://Example.Org/Path?Q=1#F", "http://example.org/Path?Q=1#F"},
      {"http://localhost:5173/app", "http://localhost:5173/app"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://[::1]:3000/x", "http://[::1]:3000/x"},
      {"https://192.168.1.20/", "https://192.168.1.20/"},
      {"https://example.com:443/", "https://example.com/"},
      // Near the shell's own hosts, but none of them.
      {"http://localhost/", "http://localhost/"},
      {"http://x.bench.localhost/", "http://x.bench.localhost/"},
      {"http://tarvik-preview.localhost/", "http://tarvik-preview.localhost/"},
  };
  for (const Case& c : cases) {
    Result<Url> parsed = parse_browser_url(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(url_serialization(*parsed), c.normalised) << c.text;
  }
}

TEST(BrowserAddress, RefusesEverythingElseWithItsText) {
  const std::string refused(browser_address_refused);
  const std::string invalid(invalid_browser_address);
  EXPECT_EQ(refused.size(), 46U);
  EXPECT_EQ(invalid.size(), 23U);
  struct Case {
    const char* text;
    const std::string& error;
  };
  const Case cases[] = {
      {"file:///etc/passwd", refused},
      {"data:text/html,<p>x</p>", refused},
      {"about:blank", refused},
      {"javascript:alert(1)", refused},
      {"ftp://example.com/file", refused},
      {"bench://localhost/index.html", refused},
      {"http://user@example.com/", refused},
      {"http://user:pass@example.com/", refused},
      {"http://:pass@example.com/", refused},
      {"http://rpc.localhost/", refused},
      {"http://bench.localhost:8080/", refused},
      {"https://files.localhost/x", refused},
      {"HTTP://BENCH.LOCALHOST/", refused},
      {"https://Files.LocalHost/", refused},
      {"http://RPC.localhost", refused},
      {"example.com", invalid},
      {"localhost:3000", refused},  // parses as the scheme "localhost"
      {"http://", invalid},
      {"http://:80/", invalid},
      {"https://exa mple.com/", invalid},
      {"", invalid},
  };
  for (const Case& c : cases) {
    Result<Url> parsed = parse_browser_url(c.text);
    EXPECT_EQ(parsed ? std::string("(ok)") : parsed.error(), c.error) << c.text;
  }
}

TEST(PreviewBounds, RuleOfOneBound) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    bool ok;
  };
  const Case cases[] = {
      {0.0, true},
      {-0.0, true},
      {100000.0, true},
      {99999.99, true},
      {1e-300, true},
      {100000.5, false},
      {std::nextafter(100000.0, inf), false},
      {-0.001, false},
      {-std::numeric_limits<double>::denorm_min(), false},
      {inf, false},
      {-inf, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_preview_bound(c.value), c.ok) << c.value;
}

TEST(PreviewHooks, NavigationFollowsTheAddressRuleAndDownloadsAreRefused) {
  EXPECT_TRUE(browser_navigation_filter(*parse_url("https://example.com/next")));
  EXPECT_TRUE(browser_navigation_filter(*parse_url("http://127.0.0.1:9/")));
  for (const char* target :
       {"file:///tmp/x", "bench://localhost/index.html", "http://bench.localhost/",
        "http://rpc.localhost/x", "about:blank", "http://u@example.com/"}) {
    EXPECT_FALSE(browser_navigation_filter(*parse_url(target))) << target;
  }
  EXPECT_FALSE(refuse_download(shell::WebviewHandle{1, "browser-x"},
                               *parse_url("https://example.com/file.zip")));
}

}  // namespace
}  // namespace corvane_windows::preview
