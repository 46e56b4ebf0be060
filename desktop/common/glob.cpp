/*
 * Compiles a glob pattern once, then matches texts against it. compile rejects a trailing lone
 * backslash, and when the pattern has no unescaped "*" or "?" it keeps the unescaped text, so
 * matching is one comparison; otherwise matches walks pattern_ itself, honouring escapes.
 */
#include "common/glob.hpp"

#include <cstddef>

namespace corvane_windows {

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return make_error("empty glob pattern");
  GlobPattern compiled;
  compiled.pattern_ = std::string(pattern);
  compiled.is_literal_ = true;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) {
        return make_error("glob pattern `" + std::string(pattern) + "` ends in a lone backslash");
      }
      compiled.literal_ += pattern[++i];
    } else if (c == '*' || c == '?') {
      compiled.is_literal_ = false;
    } else {
      compiled.literal_ += c;
    }
  }
  // literal_ is read only for literal patterns, so it is emptied when wildcards are present.
  if (!compiled.is_literal_) compiled.literal_.clear();
  return compiled;
}

bool GlobPattern::matches(std::string_view text) const {
  if (is_literal_) return text == literal_;
  // Iterative matching with one back-tracking point: the last "*" seen. Linear in practice and
  // never worse than pattern length times text length.
  const std::string_view pattern = pattern_;
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      const bool escaped = pattern[p] == '\\';
      // pattern[p + 1] exists because compile refused patterns ending in a lone backslash.
      const char wanted = escaped ? pattern[p + 1] : pattern[p];
      if ((!escaped && wanted == '?') || wanted == text[t]) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // The last star absorbs one more text byte and matching retries; for "a*c" on "abc", "c" fails
    // against "b", so t moves to 2 and matches.
    p = star + 1;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped as matching nothing, so any pattern left over means no match.
  return p == pattern.size();
}

}  // namespace corvane_windows
