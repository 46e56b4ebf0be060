// Semantic versions (major.minor.patch[-pre-release][+build]) as the update machinery compares
// them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane_windows {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // dot-separated identifiers without the "-"; empty when none
  std::string build;        // dot-separated identifiers without the "+"; empty when none

  bool operator==(const SemanticVersion&) const = default;
};

// Parses the whole text strictly: no leading zeros in numbers, no "v" prefix, no blanks.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: the numbers in order, then a pre-release below its release, pre-release
// identifiers compared one by one (numbers numerically and below words); build metadata is
// ignored, so 1.0.0+a and 1.0.0+b are equivalent.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace corvane_windows
