// Pieces shared by the URL parser's source files; not for use outside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_windows::url_detail {

enum class UrlFailure {
  none,
  relative_without_base,
  empty_host,
  invalid_port,
  invalid_ipv6,
  invalid_ipv4,
  invalid_domain_character,
  invalid_idn,
  too_large,
};

const char* failure_text(UrlFailure failure);

// Bit sets of ASCII bytes to percent-encode; bytes 0x80 and above are always encoded.
struct PercentEncodeSet {
  uint64_t low = 0;   // bytes 0x00..0x3F
  uint64_t high = 0;  // bytes 0x40..0x7F
};

extern const PercentEncodeSet kC0ControlSet;
extern const PercentEncodeSet kFragmentSet;
extern const PercentEncodeSet kQuerySet;
extern const PercentEncodeSet kSpecialQuerySet;
extern const PercentEncodeSet kPathSet;
extern const PercentEncodeSet kUserinfoSet;

inline bool in_set(const PercentEncodeSet& set, unsigned char byte) {
  if (byte >= 0x80) return true;
  if (byte < 0x40) return ((set.low >> byte) & 1U) != 0;
  return ((set.high >> (byte - 0x40)) & 1U) != 0;
}

// Appends byte, percent-encoded when it is in the set.
void append_encoded(std::string& out, unsigned char byte, const PercentEncodeSet& set);
void append_encoded(std::string& out, std::string_view bytes, const PercentEncodeSet& set);

// WHATWG "UTF-8 decode without BOM": ill-formed sequences become U+FFFD; result is UTF-8.
std::string utf8_decode_repair(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

inline bool is_ascii_alpha(unsigned char c) {
  return (c | 0x20U) >= 'a' && (c | 0x20U) <= 'z';
}
inline bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20U) >= 'a' && (c | 0x20U) <= 'f');
}
inline int hex_value(unsigned char c) {
  return is_ascii_digit(c) ? c - '0' : static_cast<int>((c | 0x20U) - 'a') + 10;
}
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// UTS #46 ToASCII of a domain (non-transitional, CheckBidi and CheckJoiners on, hyphens and DNS
// lengths unchecked). Builds without ICU refuse every domain that needs it.
UrlFailure uts46_to_ascii(std::string_view domain, std::string& out);

// The host parser. On success writes the serialised host (possibly empty) to out.
UrlFailure parse_host(std::string_view input, bool is_opaque, std::string& out);

}  // namespace corvane_windows::url_detail
