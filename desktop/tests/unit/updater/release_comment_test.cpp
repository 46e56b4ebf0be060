// The release convention the key signs into each artifact's trusted comment: read strictly, so
// that a comment means one release and one target or nothing.
#include <gtest/gtest.h>

#include <string>

#include "shell/plugins/updater/release_description.hpp"

namespace corvane_windows::updater {
namespace {

// Checks parse_release_comment against the exact form that the fixture's release_comment builds:
// "tarvik-release", then version=, then target=, with one space between them and nothing after.
// Such a comment yields the version text as written, its parsed semantic version and the target.
// Every other shape fails, and always with the same phrase, so a signature's comment names one
// release for one target or nothing.
TEST(ReleaseComment, NamesAVersionAndATarget) {
  auto plain = parse_release_comment("tarvik-release version=0.6.0 target=linux-x86_64");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->version_text, "0.6.0");
  // When the pre-release and build parts are absent they parse as empty strings, so 0.6.0 compares
  // equal to {0, 6, 0, "", ""}.
  EXPECT_EQ(plain->version, (SemanticVersion{0, 6, 0, "", ""}));
  EXPECT_EQ(plain->target, "linux-x86_64");

  // Pre-release and build metadata are kept whole in version_text rather than being cut at the
  // first '-' or '+'.
  auto full =
      parse_release_comment("tarvik-release version=1.2.3-rc.1+build.5 target=windows-x86_64");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version_text, "1.2.3-rc.1+build.5");
  EXPECT_EQ(full->target, "windows-x86_64");
}

TEST(ReleaseComment, AnythingElseNamesNoRelease) {
  // Each entry is either no release comment at all or differs from an accepted one in a single
  // respect: a missing, reordered, empty, repeated or prefixed field, a two-part version, doubled,
  // tab, leading or trailing whitespace, a newline, or a capital letter.
  const char* const refused[] = {
      "",
      "test build",
      "timestamp:1765000000\tfile:tarvik-0.6.0\thashed",  // the minisign tool's own comment
      "tarvik-release version=0.6.0",
      "tarvik-release target=linux-x86_64 version=0.6.0",
      "tarvik-release version=0.6.0 target=",
      "tarvik-release version= target=linux-x86_64",
      "tarvik-release version=v0.6.0 target=linux-x86_64",
      "tarvik-release version=0.6 target=linux-x86_64",
      "tarvik-release  version=0.6.0 target=linux-x86_64",
      "tarvik-release version=0.6.0  target=linux-x86_64",
      "tarvik-release version=0.6.0\ttarget=linux-x86_64",
      "tarvik-release version=0.6.0 target=linux-x86_64 ",
      "tarvik-release version=0.6.0 target=linux-x86_64 target=windows-x86_64",
      "tarvik-release version=0.6.0 target=linux-x86_64\n",
      "Tarvik-release version=0.6.0 target=linux-x86_64",
      " tarvik-release version=0.6.0 target=linux-x86_64",
      "tarvik-release version=0.6.0 target=Linux-x86_64",
  };
  for (const char* comment : refused) {
    SCOPED_TRACE(comment);
    auto parsed = parse_release_comment(comment);
    // gtest evaluates the streamed message only when the assertion fails, which is only when a
    // value was wrongly parsed, so the dereference never touches an error.
    ASSERT_FALSE(parsed) << parsed->version_text << " " << parsed->target;
    // The flow tests match this same phrase when an artifact is signed with the minisign tool's
    // default comment.
    EXPECT_NE(parsed.error().find("does not name a release"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace corvane_windows::updater
