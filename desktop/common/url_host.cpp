// Host parsing: IPv6, opaque hosts, domains through UTS #46 and IPv4 numbers.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "common/url_internal.hpp"

namespace corvane_windows::url_detail {
namespace {

// '%' is not forbidden here, so an opaque host may keep its percent escapes.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains additionally reject every C0 control, '%' and DEL. This check runs after conversion to
// ASCII.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

using Ipv6Address = std::array<uint16_t, 8>;

// The input is the text between the brackets. A "::" sets compress to the index of the piece that
// follows it, and the later pieces are moved to the end of the address once the whole input has
// been read.
bool parse_ipv6(std::string_view input, Ipv6Address& address) {
  address.fill(0);
  size_t piece_index = 0;
  int compress = -1;
  size_t pointer = 0;
  const size_t size = input.size();
  auto at = [&](size_t i) -> int { return i < size ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading colon must be part of "::". So "::1" starts with compress at 1, while ":1" fails.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return false;
    pointer += 2;
    ++piece_index;
    compress = static_cast<int>(piece_index);
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return false;
    // Only one "::" is allowed: a second one fails.
    if (at(pointer) == ':') {
      if (compress != -1) return false;
      ++pointer;
      ++piece_index;
      compress = static_cast<int>(piece_index);
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // A piece takes at most four hex digits. A fifth digit stops the piece and then fails as an
    // unexpected byte.
    while (length < 4 && at(pointer) != -1 &&
           is_ascii_hex(static_cast<unsigned char>(at(pointer)))) {
      value =
          value * 0x10 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return false;
      pointer -= length;
      if (piece_index > 6) return false;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return false;
          }
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
          return false;
        }
        while (at(pointer) != -1 && is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
          const int number = at(pointer) - '0';
          // A part with a leading zero, such as "01", fails.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++pointer;
        }
        // Two decimal numbers fill one piece. For example "1.2" becomes 0x0102.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon must be followed by more input, so "1:" at the end fails.
      if (at(pointer) == -1) return false;
    } else if (at(pointer) != -1) {
      return false;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // For "1::2", the pieces are 1 at index 0 and 2 at index 2 with compress 2. One swap moves the 2
  // to index 7, which gives 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    size_t swaps = piece_index - static_cast<size_t>(compress);
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[static_cast<size_t>(compress) + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const Ipv6Address& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1;
  // Starting at 1 means a lone zero piece is never compressed. The strict '>' keeps the first of
  // equally long runs.
  size_t longest = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = static_cast<int>(i);
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == static_cast<int>(i)) {
      // At index 0, both colons are written. Elsewhere the preceding piece has already written one
      // colon. So [1,0,0,0,0,0,0,2] gives "[1::2]", and a lone trailing 1 gives "[::1]".
      out.append(i == 0 ? "::" : ":");
      ignore_zero = true;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    // Leading zero digits are dropped, but a zero piece still prints one "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> static_cast<unsigned>(shift)) & 0xFU;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---- IPv4 ----

// Parses one dotted part; values are capped just above 2^32 so overflow cannot occur.
bool parse_ipv4_number(std::string_view input, uint64_t& value) {
  if (input.empty()) return false;
  unsigned radix = 10;
  // A "0x" prefix selects hex, and "0x" alone reads as 0. A leading zero selects octal, so "010"
  // is 8 and "08" fails.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  // With the cap at 2^40, value times 16 stays far below 2^64. Any capped value still fails the
  // range checks in parse_ipv4.
  constexpr uint64_t kCap = uint64_t{1} << 40;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return false;
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c) || static_cast<unsigned>(c - '0') >= radix) return false;
      digit = static_cast<unsigned>(c - '0');
    }
    value = std::min(value * radix + digit, kCap);
  }
  return true;
}

bool ends_in_a_number(std::string_view input) {
  // One trailing empty part is ignored.
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  const size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // A numeric-looking last label that is not a valid IPv4 number still counts. For example
  // "foo.0x1" counts as ending in a number, and then fails in parse_ipv4 at "foo" instead of being
  // taken as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  uint64_t ignored = 0;
  return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view input, uint32_t& address) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // This check comes before the parse, so a fifth part fails even when it is valid. An empty
    // part, as in "1..2", fails in parse_ipv4_number.
    if (count == 4) return false;
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return false;
  uint64_t ipv4 = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  address = static_cast<uint32_t>(ipv4);
  return true;
}

void serialize_ipv4(uint32_t address, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    out.append(std::to_string((address >> (8U * static_cast<unsigned>(i))) & 0xFFU));
    if (i != 0) out.push_back('.');
  }
}

// ---- domains ----

// An all-ASCII domain, "xn--" labels included, is only lowercased: its punycode labels are
// taken as they are written, not decoded and checked.
bool needs_uts46(std::string_view domain) {
  return std::any_of(domain.begin(), domain.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

UrlFailure domain_to_ascii(std::string_view domain, std::string& out) {
  out.clear();
  // An ASCII domain is only lowercased. Conversion through UTS #46 runs only when a byte at 0x80
  // or above is present.
  if (!needs_uts46(domain)) {
    out.reserve(domain.size());
    for (const char c : domain) out.push_back(ascii_lower(c));
  } else {
    if (const UrlFailure failure = uts46_to_ascii(domain, out); failure != UrlFailure::none) {
      return failure;
    }
  }
  // An empty result fails whichever path produced it. The forbidden-character check then runs on
  // the final ASCII form.
  if (out.empty()) return UrlFailure::invalid_idn;
  for (const char c : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return UrlFailure::invalid_domain_character;
    }
  }
  return UrlFailure::none;
}

}  // namespace

UrlFailure parse_host(std::string_view input, bool is_opaque, std::string& out) {
  out.clear();
  if (!input.empty() && input.front() == '[') {
    // The size check rejects a lone "[", whose last byte is also '['. An unclosed "[::1" fails as
    // well.
    if (input.back() != ']' || input.size() < 2) return UrlFailure::invalid_ipv6;
    Ipv6Address address{};
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return UrlFailure::invalid_ipv6;
    serialize_ipv6(address, out);
    return UrlFailure::none;
  }
  // An opaque host is checked and C0-encoded only. It is never decoded, lowercased or read as
  // IPv4.
  if (is_opaque) {
    for (const char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return UrlFailure::invalid_domain_character;
      }
    }
    append_encoded(out, input, kC0ControlSet);
    return UrlFailure::none;
  }
  // Percent escapes are decoded before conversion, so "EXAMPLE%2Ecom" becomes "example.com".
  std::string decoded = percent_decode(input);
  if (!is_valid_utf8(decoded)) decoded = utf8_decode_repair(decoded);
  std::string ascii;
  if (const UrlFailure failure = domain_to_ascii(decoded, ascii); failure != UrlFailure::none) {
    return failure;
  }
  if (ends_in_a_number(ascii)) {
    uint32_t address = 0;
    if (!parse_ipv4(ascii, address)) return UrlFailure::invalid_ipv4;
    serialize_ipv4(address, out);
    return UrlFailure::none;
  }
  out = std::move(ascii);
  return UrlFailure::none;
}

}  // namespace corvane_windows::url_detail
