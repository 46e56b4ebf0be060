// Glob patterns over labels and addresses: "*" stands for any run of bytes (none included), "?"
// for one byte, and a backslash makes the next byte literal. Matching is byte for byte, so it is
// case-sensitive.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane_windows {

class GlobPattern {
 public:
  // Fails for an empty pattern and for one that ends in a lone backslash.
  static Result<GlobPattern> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  GlobPattern() = default;

  std::string pattern_;
  // The unescaped text when the pattern has no wildcard: matching is then one comparison.
  std::string literal_;
  bool is_literal_ = false;
};

}  // namespace corvane_windows
