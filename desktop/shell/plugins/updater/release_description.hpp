// The release description the update endpoint serves (see README.md beside this file).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "context/semantic_version.hpp"

namespace corvane_windows::updater {

struct ReleaseArtifact {
  std::string url;        // https address of the new executable
  std::string signature;  // the text of its detached minisign signature file; may be empty
};

struct ReleaseDescription {
  std::string version_text;
  SemanticVersion version;
  std::string notes;
  std::string date;
  std::map<std::string, ReleaseArtifact> platforms;  // by platform target, e.g. "linux-x86_64"
};

Result<ReleaseDescription> parse_release_description(std::string_view text);

// What the release key signs about an artifact, as its signature's trusted comment:
// "tarvik-release version=<version> target=<target>", exactly so. The description itself is
// unsigned; this binds the signed file to one version and one platform target.
struct ReleaseComment {
  std::string version_text;
  SemanticVersion version;
  std::string target;
};

Result<ReleaseComment> parse_release_comment(std::string_view comment);

}  // namespace corvane_windows::updater
