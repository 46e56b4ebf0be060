/*
 * Parses semantic versions strictly and orders them by precedence. Parsing peels from the right:
 * build metadata after the first '+', then the pre-release after the first '-' of what remains,
 * then exactly three dot-separated core numbers. Comparison takes the numbers, then the
 * pre-release identifier by identifier, and never reads `build`.
 */
#include "context/semantic_version.hpp"

#include <limits>
#include <vector>

namespace corvane_windows {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text counts as numeric; parse_number rejects emptiness itself.
bool is_numeric(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A version core number: digits only, no leading zero unless it is "0", fits 64 bits.
bool parse_number(std::string_view text, std::uint64_t& value) {
  if (text.empty() || !is_numeric(text)) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow test before multiplying: "18446744073709551615" passes (1844674407370955161 is not
    // above (max-5)/10), but "18446744073709551616" fails since (max-6)/10 is 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Dot-separated, non-empty identifiers; numeric pre-release identifiers have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part rejects "1.0.0-", "1.0.0+" and doubled dots such as "rc..1".
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    // The leading-zero rule covers only all-digit parts: "01" fails in a pre-release, "0a" passes,
    // and build metadata (flag false) allows "001".
    if (numeric_without_leading_zero && part.size() > 1 && part.front() == '0' &&
        is_numeric(part)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Error version_error(std::string_view text, std::string_view reason) {
  return make_error("invalid semantic version \"" + std::string(text) +
                    "\": " + std::string(reason));
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // '+' is found first, so build metadata may hold '-': "1.0.0+x-y" has build "x-y" and no
  // pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (!valid_identifiers(version.build, false)) return version_error(text, "bad build metadata");
  }
  // Only the first '-' splits, so "1.0.0-rc-1" keeps the pre-release "rc-1".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!valid_identifiers(version.pre_release, true)) {
      return version_error(text, "bad pre-release");
    }
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return version_error(text, "expected major.minor.patch");
    }
    const std::string_view number = last ? rest : rest.substr(0, dot);
    if (!parse_number(number, *parts[i])) return version_error(text, "bad number");
    if (!last) rest = rest.substr(dot + 1);
  }
  return version;
}

namespace {

// Empty parts are kept; an empty text yields one empty identifier.
std::vector<std::string_view> split_identifiers(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger; beyond 64 bits as well.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below any alphanumeric one, so "1" < "alpha".
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; std::is_neq(order)) return order;
  if (auto order = a.minor <=> b.minor; std::is_neq(order)) return order;
  if (auto order = a.patch <=> b.patch; std::is_neq(order)) return order;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above its own pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto left = split_identifiers(a.pre_release);
  const auto right = split_identifiers(b.pre_release);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (auto order = compare_identifier(left[i], right[i]); std::is_neq(order)) return order;
  }
  // With an equal shared prefix, more identifiers rank higher: "alpha" < "alpha.1".
  return left.size() <=> right.size();
}

}  // namespace corvane_windows
