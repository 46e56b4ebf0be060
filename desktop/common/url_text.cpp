// Byte-level helpers of the URL parser: percent-encode sets, percent-decoding, UTF-8 repair and
// the failure texts.
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "common/url_internal.hpp"

namespace corvane_windows::url_detail {
namespace {

// Returns a copy of set with the bit of each listed byte turned on. A byte below 0x40 goes into
// low at its own position; any other byte goes into high at byte - 0x40. For example, '`' (0x60)
// sets bit 0x20 of high. The set is taken by value, so each named set below can be built on top of
// an earlier one.
constexpr PercentEncodeSet with(PercentEncodeSet set, std::initializer_list<char> bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x40) {
      set.low |= uint64_t{1} << byte;
    } else {
      set.high |= uint64_t{1} << (byte - 0x40);
    }
  }
  return set;
}

// C0 controls and DEL (bytes above 0x7F are always encoded).
constexpr PercentEncodeSet c0_control_set() {
  PercentEncodeSet set;
  // The low 32 bits cover bytes 0x00..0x1F. DEL (0x7F) is the only byte marked in high, at bit
  // 0x3F.
  set.low = 0xFFFFFFFFULL;
  set.high = uint64_t{1} << (0x7F - 0x40);
  return set;
}

}  // namespace

const PercentEncodeSet kC0ControlSet = c0_control_set();
// Each set extends the one named in its initializer: userinfo contains path, path contains query,
// and query contains the C0 control set. These definitions read each other, so they must keep this
// order within the file.
const PercentEncodeSet kFragmentSet = with(kC0ControlSet, {' ', '"', '<', '>', '`'});
const PercentEncodeSet kQuerySet = with(kC0ControlSet, {' ', '"', '#', '<', '>'});
const PercentEncodeSet kSpecialQuerySet = with(kQuerySet, {'\''});
const PercentEncodeSet kPathSet = with(kQuerySet, {'?', '^', '`', '{', '}'});
const PercentEncodeSet kUserinfoSet =
    with(kPathSet, {'/', ':', ';', '=', '@', '[', '\\', ']', '|'});

// Gives an empty string for none and for any value that is not one of the listed enumerators.
const char* failure_text(UrlFailure failure) {
  switch (failure) {
    case UrlFailure::relative_without_base:
      return "relative URL without a base";
    case UrlFailure::empty_host:
      return "empty host";
    case UrlFailure::invalid_port:
      return "invalid port number";
    case UrlFailure::invalid_ipv6:
      return "invalid IPv6 address";
    case UrlFailure::invalid_ipv4:
      return "invalid IPv4 address";
    case UrlFailure::invalid_domain_character:
      return "invalid domain character";
    case UrlFailure::invalid_idn:
      return "invalid international domain name";
    case UrlFailure::too_large:
      return "URLs more than 4 GB are not supported";
    case UrlFailure::none:
      break;
  }
  return "";
}

void append_encoded(std::string& out, unsigned char byte, const PercentEncodeSet& set) {
  if (!in_set(set, byte)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Uses uppercase hex digits, so a space (0x20) becomes "%20" and byte 0xE9 becomes "%E9".
  const char escaped[3] = {'%', kHex[byte >> 4U], kHex[byte & 0xFU]};
  out.append(escaped, 3);
}

// start marks the first byte not yet copied. Each byte in the set first flushes the pending plain
// span and then writes its escape. The tail after the last escaped byte is appended after the
// loop. For example, "a b" with kFragmentSet gives "a%20b".
void append_encoded(std::string& out, std::string_view bytes, const PercentEncodeSet& set) {
  // Copies spans that need no escaping in one go.
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!in_set(set, byte)) continue;
    out.append(bytes.substr(start, i - start));
    append_encoded(out, byte, set);
    start = i + 1;
  }
  out.append(bytes.substr(start));
}

namespace {

// The WHATWG UTF-8 decoder. Well-formed sequences are copied; each maximal ill-formed subpart
// becomes U+FFFD. Answers whether the input was well-formed; writes only when out is non-null.
bool decode_utf8(std::string_view bytes, std::string* out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  bool well_formed = true;
  // needed is how many continuation bytes the current lead byte requires, and seen is how many
  // have arrived. lower and upper bound the value of the next continuation byte.
  unsigned needed = 0;
  unsigned seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  size_t start = 0;
  size_t i = 0;
  // The loop runs one step past the end, so a sequence cut off by the end of input still produces
  // one replacement.
  while (i <= bytes.size()) {
    if (i == bytes.size()) {
      if (needed != 0) {
        well_formed = false;
        if (out != nullptr) out->append(kReplacement);
      }
      break;
    }
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (byte <= 0x7F) {
        if (out != nullptr) out->push_back(static_cast<char>(byte));
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // After E0 the first continuation is narrowed to A0..BF, which excludes overlong forms.
        // After ED it is capped at 9F, which excludes surrogates. F0 and F4 do the same for
        // overlong forms and for code points above U+10FFFF.
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        well_formed = false;
        if (out != nullptr) out->append(kReplacement);
      }
      // Remembers where the lead byte is, so the whole sequence can be copied once it is complete.
      start = i;
      ++i;
      continue;
    }
    if (byte < lower || byte > upper) {
      // The byte starts over; the sequence so far is one replacement.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      well_formed = false;
      if (out != nullptr) out->append(kReplacement);
      continue;
    }
    // Only the first continuation byte is narrowed, so the bounds go back to 80..BF after it.
    lower = 0x80;
    upper = 0xBF;
    ++seen;
    ++i;
    if (seen == needed) {
      if (out != nullptr) out->append(bytes.substr(start, i - start));
      needed = seen = 0;
    }
  }
  return well_formed;
}

}  // namespace

// Input that is all ASCII returns true without running the decoder.
bool is_valid_utf8(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return decode_utf8(bytes, nullptr);
  }
  return true;
}

std::string utf8_decode_repair(std::string_view bytes) {
  std::string out;
  // Leaves a little slack, because each replacement takes three bytes and can be longer than the
  // ill-formed byte it stands for.
  out.reserve(bytes.size() + 8);
  decode_utf8(bytes, &out);
  return out;
}

}  // namespace corvane_windows::url_detail

namespace corvane_windows {

std::string percent_decode(std::string_view input) {
  using url_detail::hex_value;
  using url_detail::is_ascii_hex;
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // A '%' that is not followed by two hex digits is copied unchanged. For example, "%41%zz"
    // becomes "A%zz", and a trailing "%4" stays as it is.
    if (input[i] == '%' && i + 2 < input.size() &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      // Each hex digit gives 0..15, so "%2f" becomes 2*16 + 15 = 47, which is '/'.
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace corvane_windows
