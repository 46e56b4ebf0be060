// The access check's decision over hand-made grant tables, and over the product's tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/shell_core.hpp"

namespace corvane_windows::shell {
namespace {

// Unwraps the compile result directly, so every pattern text used in these tests must be one that
// GlobPattern::compile accepts.
GlobPattern glob(const char* text) {
  return GlobPattern::compile(text).value();
}

// Builds an allow or deny entry from webview-label patterns and optional window-label patterns.
// The context stays default-constructed; only remote_grant below changes it.
CommandGrant local_grant(std::vector<const char*> webviews, std::vector<const char*> windows = {}) {
  CommandGrant grant;
  for (const char* w : webviews) grant.webview_patterns.push_back(glob(w));
  for (const char* w : windows) grant.window_patterns.push_back(glob(w));
  return grant;
}

CommandGrant remote_grant(const char* url, const char* webview) {
  CommandGrant grant = local_grant({webview});
  grant.context.kind = GrantContext::Kind::remote;
  grant.context.url_pattern = glob(url);
  return grant;
}

// Covers several refusals. Labels and command names are compared case by case, so "Main" and
// "Read" fail. A local grant does not admit https or other-host pages, or a page that could not be
// read. For "blocked", the deny entry for "nobody" still refuses "main" from the local page.
TEST(AccessCheck, DecidesByDenyEntriesNameContextAndPatterns) {
  AccessAuthority access;
  access.allowed_commands["read"].push_back(local_grant({"main"}));
  access.allowed_commands["by_window"].push_back(local_grant({}, {"tools-*"}));
  access.allowed_commands["remote_read"].push_back(remote_grant("https://example.com/*", "main"));
  access.allowed_commands["blocked"].push_back(local_grant({"*"}));
  access.denied_commands["blocked"].push_back(local_grant({"nobody"}));

  struct Case {
    const char* command;
    const char* webview;
    const char* window;
    const char* page;  // nullptr: unreadable
    bool allowed;
  };
  const Case cases[] = {
      {"read", "main", "main", "bench://localhost/index.html", true},
      {"read", "main", "main", "bench://localhost/deep?q#f", true},
      {"read", "Main", "main", "bench://localhost/", false},
      {"Read", "main", "main", "bench://localhost/", false},
      {"read", "main-2", "main", "bench://localhost/", false},
      {"read", "browser-1", "main", "bench://localhost/", false},  // the window does not help
      {"read", "main", "main", "https://bench.localhost/", false},
      {"read", "main", "main", "bench://other/", false},
      {"read", "main", "main", "https://example.com/", false},
      {"read", "main", "main", nullptr, false},
      {"by_window", "anything", "tools-1", "bench://localhost/", true},
      {"by_window", "anything", "tool-1", "bench://localhost/", false},
      {"remote_read", "main", "main", "https://example.com/a", true},
      {"remote_read", "main", "main", "bench://localhost/", false},
      {"remote_read", "main", "main", "https://example.org/a", false},
      // A deny entry refuses whoever calls from a page its context matches, whatever its labels.
      {"blocked", "main", "main", "bench://localhost/", false},
      {"blocked", "main", "main", "https://example.com/", false},  // no allow grant matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.webview + " " + (c.page ? c.page : "-"));
    std::optional<Url> page;
    // A null page in the table leaves the optional empty, so the caller below gets a null page
    // pointer.
    if (c.page != nullptr) page = parse_url(c.page).value();
    // Counts how often the access check asks for the window label.
    int window_lookups = 0;
    // The caller holds a pointer into the optional declared above, which lives until the end of
    // this loop pass, past the access_allows call.
    AccessCaller caller{c.webview, page ? &*page : nullptr, [&]() -> std::optional<std::string> {
                          ++window_lookups;
                          return std::string(c.window);
                        }};
    EXPECT_EQ(access_allows(access, c.command, caller), c.allowed);
    // The window's label is looked up only for a grant that names windows.
    if (std::string(c.command) != "by_window") {
      EXPECT_EQ(window_lookups, 0);
    }
  }
}

// The product tables hold two identical allow grants for each of these two commands. A copy is
// made with one grant removed per command, and every decision must match the original's.
TEST(AccessCheck, TwoIdenticalGrantsDecideLikeOne) {
  const AccessAuthority product = build_access_authority().value();
  AccessAuthority single = build_access_authority().value();
  for (const char* command : {"window.inner_position", "window.is_focused"}) {
    // Pins the assumption that each command has exactly two grants, so that pop_back leaves
    // exactly one.
    ASSERT_EQ(product.allowed_commands.at(command).size(), 2u);
    single.allowed_commands.at(command).pop_back();
  }
  for (const char* command : {"window.inner_position", "window.is_focused"}) {
    // "MAIN" checks that the duplicate grant does not widen case matching, and the other labels
    // check that it does not widen label matching either.
    for (const char* label : {"main", "browser-abcdefgh", "cloud-x", "MAIN"}) {
      for (const char* address :
           {"bench://localhost/", "https://bench.localhost/", "http://127.0.0.1:1/"}) {
        SCOPED_TRACE(std::string(command) + " " + label + " " + address);
        Url page = parse_url(address).value();
        // No window lookup is supplied to these callers.
        AccessCaller caller{label, &page, {}};
        EXPECT_EQ(access_allows(product, command, caller), access_allows(single, command, caller));
      }
    }
  }
  // Without this check, the loop above would also pass if both tables refused every caller.
  Url local = parse_url("bench://localhost/").value();
  EXPECT_TRUE(access_allows(product, "window.is_focused", AccessCaller{"main", &local, {}}));
}

}  // namespace
}  // namespace corvane_windows::shell
