/*
 * Checks GlobPattern against a table of pattern, text and expected verdict. Matching is byte for
 * byte and case-sensitive: '*' matches any run including an empty one, '?' exactly one character,
 * and a backslash makes the next wildcard literal. It also checks the error texts for patterns
 * that cannot be compiled.
 */
#include <gtest/gtest.h>

#include "common/glob.hpp"

namespace corvane_windows {
namespace {

TEST(GlobPattern, MatchesByteForByte) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"browser-*", "browser-", true},
      {"browser-*", "browser-abc-123", true},
      {"browser-*", "xbrowser-abc", false},
      {"*-tab", "a-b-tab", true},
      {"*-tab", "a-b-tabs", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc-", false},
      {"?", "x", true},
      {"?", "", false},
      {"m?in", "main", true},
      {"*", "", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
  };
  for (const Case& c : cases) {
    // Names the failing case, since one loop covers the whole table.
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(pattern->matches(c.text), c.matches);
  }
}

TEST(GlobPattern, RefusesPatternsThatCannotMatchAsWritten) {
  // Both refusals happen at compile time, with exact messages, rather than yielding a pattern that
  // never matches.
  EXPECT_EQ(GlobPattern::compile("").error(), "empty glob pattern");
  EXPECT_EQ(GlobPattern::compile("main\\").error(),
            "glob pattern `main\\` ends in a lone backslash");
}

}  // namespace
}  // namespace corvane_windows
