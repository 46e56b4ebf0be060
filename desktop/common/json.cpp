// JSON reader. One scanner serves both parse_json and validate_json, so both accept the same texts
// and give the same errors; parse_json runs it twice, first to check and size, then to build.
// Nesting is kept on a fixed stack of json_max_depth levels instead of the C stack. Only the byte
// offset of an error is kept while scanning; its line and column are counted afterwards.
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane_windows {
namespace {

enum class JsonError : std::uint8_t {
  eof_value,
  eof_list,
  eof_object,
  eof_string,
  expected_value,
  expected_ident,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_colon,
  key_must_be_string,
  trailing_comma,
  trailing_characters,
  invalid_number,
  number_out_of_range,
  invalid_escape,
  control_character,
  lone_leading_surrogate,
  unexpected_end_of_hex_escape,
  invalid_code_point,
  recursion_limit,
};

const char* describe(JsonError error) {
  switch (error) {
    case JsonError::eof_value:
      return "EOF while parsing a value";
    case JsonError::eof_list:
      return "EOF while parsing a list";
    case JsonError::eof_object:
      return "EOF while parsing an object";
    case JsonError::eof_string:
      return "EOF while parsing a string";
    case JsonError::expected_value:
      return "expected value";
    case JsonError::expected_ident:
      return "expected ident";
    case JsonError::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case JsonError::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case JsonError::expected_colon:
      return "expected `:`";
    case JsonError::key_must_be_string:
      return "key must be a string";
    case JsonError::trailing_comma:
      return "trailing comma";
    case JsonError::trailing_characters:
      return "trailing characters";
    case JsonError::invalid_number:
      return "invalid number";
    case JsonError::number_out_of_range:
      return "number out of range";
    case JsonError::invalid_escape:
      return "invalid escape";
    case JsonError::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonError::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case JsonError::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case JsonError::invalid_code_point:
      return "invalid unicode code point";
    case JsonError::recursion_limit:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

struct Reader {
  const char* begin;
  const char* p;
  const char* end;
  JsonError error = JsonError::eof_value;
  std::size_t error_offset = 0;  // bytes read when the error was found
  // Only the text so far: reaching its end means "wait for more", not an error.
  bool partial = false;
  bool suspended = false;
};

// Records an error found after reading everything before `read_end`. Always false.
bool fail(Reader& r, JsonError error, const char* read_end) {
  r.error = error;
  r.error_offset = static_cast<std::size_t>(read_end - r.begin);
  return false;
}
// The byte at `offending` is wrong: it counts as read.
bool fail_at(Reader& r, JsonError error, const char* offending) {
  return fail(r, error, offending + 1);
}
// The text ended too early: all of it was read. Of a text still arriving, more is awaited.
bool fail_eof(Reader& r, JsonError error) {
  if (r.partial) {
    r.suspended = true;
    return false;
  }
  return fail(r, error, r.end);
}

std::string error_text(std::string_view text, const Reader& r) {
  const std::string_view read = text.substr(0, r.error_offset);
  const auto line = 1 + std::count(read.begin(), read.end(), '\n');
  const std::size_t last_feed = read.rfind('\n');
  const std::size_t column =
      last_feed == std::string_view::npos ? read.size() : read.size() - last_feed - 1;
  std::string out = describe(r.error);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline void skip_whitespace(Reader& r) {
  while (r.p != r.end) {
    const char c = *r.p;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++r.p;
  }
}

// Bytes a string may hold as they are: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> plain_string_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// First byte at or after `p` that ends a run of plain string bytes.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 32) {
    // Signed compare: bytes below 0x20 and bytes from 0x80 up are both "less than space".
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i special_a =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, backslash)),
                     _mm_cmplt_epi8(a, space));
    const __m128i special_b =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                     _mm_cmplt_epi8(b, space));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(special_a)) |
                      (static_cast<std::uint32_t>(_mm_movemask_epi8(special_b)) << 16);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
#endif
  while (p != end && plain_string_bytes[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Checks the UTF-8 sequence that starts with the non-ASCII byte at `p` (Unicode's table of
// well-formed sequences: no overlong forms, no surrogates, nothing above U+10FFFF). Answers the
// byte after it, or nullptr with `*bad` at the first wrong byte (`end` when the text ends first).
inline const char* skip_utf8_sequence(const char* p, const char* end, const char** bad) {
  const auto lead = static_cast<unsigned char>(*p);
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  int continuation_bytes = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_bytes = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_bytes = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_bytes = 3;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    *bad = p;
    return nullptr;
  }
  ++p;
  for (int i = 0; i < continuation_bytes; ++i, ++p) {
    if (p == end) {
      *bad = end;
      return nullptr;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c < low || c > high) {
      *bad = p;
      return nullptr;
    }
    low = 0x80;
    high = 0xBF;
  }
  return p;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits of a \u escape. A character that is not one is an invalid escape where it
// stands, also when the text ends soon after it; only text that ends among the digits is EOF.
bool read_hex4(Reader& r, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++r.p) {
    if (r.p == r.end) return fail_eof(r, JsonError::eof_string);
    const int digit = hex_value(*r.p);
    if (digit < 0) return fail_at(r, JsonError::invalid_escape, r.p);
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

constexpr bool is_leading_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_trailing_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// After "\u": one escape, or a surrogate pair of two.
bool read_unicode_escape(Reader& r, std::string* out) {
  std::uint32_t code_point = 0;
  if (!read_hex4(r, code_point)) return false;
  if (is_trailing_surrogate(code_point)) return fail(r, JsonError::lone_leading_surrogate, r.p);
  if (is_leading_surrogate(code_point)) {
    for (const char expected : {'\\', 'u'}) {
      if (r.p == r.end) return fail_eof(r, JsonError::eof_string);
      if (*r.p != expected) return fail_at(r, JsonError::unexpected_end_of_hex_escape, r.p);
      ++r.p;
    }
    std::uint32_t trailing = 0;
    if (!read_hex4(r, trailing)) return false;
    if (!is_trailing_surrogate(trailing)) return fail(r, JsonError::lone_leading_surrogate, r.p);
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trailing - 0xDC00);
  }
  if (out != nullptr) append_utf8(*out, code_point);
  return true;
}

// After a backslash.
bool read_escape(Reader& r, std::string* out) {
  if (r.p == r.end) return fail_eof(r, JsonError::eof_string);
  char decoded = 0;
  switch (*r.p) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      ++r.p;
      return read_unicode_escape(r, out);
    default:
      return fail_at(r, JsonError::invalid_escape, r.p);
  }
  ++r.p;
  if (out != nullptr) out->push_back(decoded);
  return true;
}

// Checks a string from after its opening quote up to and including the closing one. When a text
// still arriving ends first, r.p is left where the string can be taken up again: after its last
// whole character or escape.
bool read_string(Reader& r) {
  for (;;) {
    const char* p = skip_plain(r.p, r.end);
    if (p == r.end) {
      r.p = p;
      return fail_eof(r, JsonError::eof_string);
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      r.p = p + 1;
      return true;
    }
    if (c == '\\') {
      r.p = p + 1;
      if (!read_escape(r, nullptr)) {
        r.p = p;
        return false;
      }
      continue;
    }
    if (c < 0x20) return fail_at(r, JsonError::control_character, p);
    // Text in other scripts comes in runs of multi-byte sequences: stay here while it does.
    do {
      const char* bad = nullptr;
      const char* sequence = p;
      p = skip_utf8_sequence(p, r.end, &bad);
      if (p == nullptr) {
        r.p = sequence;
        return bad == r.end ? fail_eof(r, JsonError::eof_string)
                            : fail_at(r, JsonError::invalid_code_point, bad);
      }
    } while (p != r.end && static_cast<unsigned char>(*p) >= 0x80);
    r.p = p;
  }
}

// The pieces of a number whose syntax has been checked.
struct NumberText {
  const char* begin = nullptr;      // at the sign or first digit
  const char* end = nullptr;        // after the last digit
  const char* int_begin = nullptr;  // integer digits
  const char* int_end = nullptr;
  const char* frac_begin = nullptr;  // fraction digits, empty without a point
  const char* frac_end = nullptr;
  bool negative = false;
  bool has_fraction = false;
  bool has_exponent = false;
  std::int64_t exponent = 0;  // saturates far beyond any double's range
};

bool scan_number(Reader& r, NumberText& n) {
  n.begin = r.p;
  if (*r.p == '-') {
    n.negative = true;
    ++r.p;
    if (r.p == r.end) return fail_eof(r, JsonError::eof_value);
  }
  n.int_begin = r.p;
  if (*r.p == '0') {
    ++r.p;
    if (r.p != r.end && is_digit(*r.p)) return fail_at(r, JsonError::invalid_number, r.p);
  } else if (is_digit(*r.p)) {
    while (r.p != r.end && is_digit(*r.p)) ++r.p;
  } else {
    return fail_at(r, JsonError::invalid_number, r.p);
  }
  n.int_end = r.p;
  n.frac_begin = n.frac_end = r.p;
  if (r.p != r.end && *r.p == '.') {
    n.has_fraction = true;
    ++r.p;
    n.frac_begin = r.p;
    while (r.p != r.end && is_digit(*r.p)) ++r.p;
    n.frac_end = r.p;
    if (n.frac_begin == n.frac_end) {
      return r.p == r.end ? fail_eof(r, JsonError::eof_value)
                          : fail_at(r, JsonError::invalid_number, r.p);
    }
  }
  if (r.p != r.end && (*r.p == 'e' || *r.p == 'E')) {
    n.has_exponent = true;
    ++r.p;
    bool exponent_negative = false;
    if (r.p != r.end && (*r.p == '+' || *r.p == '-')) {
      exponent_negative = *r.p == '-';
      ++r.p;
    }
    if (r.p == r.end) return fail_eof(r, JsonError::eof_value);
    if (!is_digit(*r.p)) return fail_at(r, JsonError::invalid_number, r.p);
    constexpr std::int64_t exponent_cap = 1'000'000'000;
    std::int64_t exponent = 0;
    for (; r.p != r.end && is_digit(*r.p); ++r.p) {
      if (exponent < exponent_cap) exponent = exponent * 10 + (*r.p - '0');
    }
    n.exponent = exponent_negative ? -exponent : exponent;
  }
  n.end = r.p;
  return true;
}

// Checking only: passes over a number without exponent whose integer part is well short of
// overflowing a double, the most common kind. Leaves everything else, errors included, to
// scan_number.
inline bool skip_short_number(Reader& r) {
  constexpr std::ptrdiff_t max_integer_digits = 300;
  const char* p = r.p;
  if (*p == '-') ++p;
  const char* digits = p;
  if (p != r.end && *p >= '1' && *p <= '9') {
    while (p != r.end && is_digit(*p)) ++p;
    if (p - digits > max_integer_digits) return false;
  } else if (p != r.end && *p == '0') {
    ++p;
    if (p != r.end && is_digit(*p)) return false;
  } else {
    return false;
  }
  if (p != r.end && *p == '.') {
    ++p;
    if (p == r.end || !is_digit(*p)) return false;
    while (p != r.end && is_digit(*p)) ++p;
  }
  if (p != r.end && (*p == 'e' || *p == 'E')) return false;
  r.p = p;
  return true;
}

// Decimal exponent of the number's first significant digit (2 for 123, -2 for 0.05); false when
// the number is zero. Only numbers at 10^308 and above can overflow a double.
bool leading_digit_exponent(const NumberText& n, std::int64_t& exponent) {
  if (*n.int_begin != '0') {
    exponent = (n.int_end - n.int_begin - 1) + n.exponent;
    return true;
  }
  const char* first = std::find_if(n.frac_begin, n.frac_end, [](char c) { return c != '0'; });
  if (first == n.frac_end) return false;
  exponent = n.exponent - (first - n.frac_begin + 1);
  return true;
}

constexpr std::int64_t largest_finite_exponent = std::numeric_limits<double>::max_exponent10;

bool check_number_range(Reader& r, const NumberText& n) {
  // Without an exponent only 309 or more integer digits can reach 10^308.
  if (!n.has_exponent && n.int_end - n.int_begin <= largest_finite_exponent) return true;
  std::int64_t exponent = 0;
  if (!leading_digit_exponent(n, exponent) || exponent < largest_finite_exponent) return true;
  if (exponent == largest_finite_exponent) {
    double value = 0;
    if (std::from_chars(n.begin, n.end, value).ec != std::errc::result_out_of_range) return true;
  }
  return fail(r, JsonError::number_out_of_range, n.end);
}

bool convert_number(Reader& r, const NumberText& n, Json& value) {
  if (!n.has_fraction && !n.has_exponent && n.int_end - n.int_begin <= 20) {
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (const char* d = n.int_begin; d != n.int_end && fits; ++d) {
      fits = !__builtin_mul_overflow(magnitude, 10U, &magnitude) &&
             !__builtin_add_overflow(magnitude, static_cast<unsigned>(*d - '0'), &magnitude);
    }
    constexpr std::uint64_t int64_min_magnitude = std::uint64_t{1} << 63;
    if (fits && !n.negative) {
      value = magnitude;
      return true;
    }
    if (fits && magnitude <= int64_min_magnitude) {
      value = magnitude == int64_min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  double number = 0;
  if (std::from_chars(n.begin, n.end, number).ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is an error, too small is zero.
    std::int64_t exponent = 0;
    if (leading_digit_exponent(n, exponent) && exponent >= 0) {
      return fail(r, JsonError::number_out_of_range, n.end);
    }
    number = n.negative ? -0.0 : 0.0;
  }
  value = number;
  return true;
}

// After the first letter of true, false or null.
bool read_literal_rest(Reader& r, std::string_view rest) {
  for (const char expected : rest) {
    if (r.p == r.end) return fail_eof(r, JsonError::eof_value);
    if (*r.p != expected) return fail_at(r, JsonError::expected_ident, r.p);
    ++r.p;
  }
  return true;
}

// The text of a string that read_string has checked: `begin` after the opening quote, `end` at
// the closing one. Allocated once at its final size, since escapes only ever shrink.
std::string decode_checked_string(const char* begin, const char* end) {
  const auto next_escape = [end](const char* from) {
    return static_cast<const char*>(std::memchr(from, '\\', static_cast<std::size_t>(end - from)));
  };
  const char* escape = next_escape(begin);
  if (escape == nullptr) return std::string(begin, end);
  std::string text;
  text.reserve(static_cast<std::size_t>(end - begin));
  Reader r{begin, begin, end};
  const char* run = begin;
  while (escape != nullptr) {
    text.append(run, escape);
    r.p = escape + 1;
    read_escape(r, &text);  // checked already: cannot fail
    run = r.p;
    escape = next_escape(run);
  }
  text.append(run, end);
  return text;
}

// What one run over a text does: check it, also measure its large arrays, or build its value.
enum class Pass { check, measure, build };

// Arrays below this many elements are built without knowing their size first.
constexpr std::size_t presized_array_threshold = 16;

// Element counts of the large arrays of a text, by the order in which the arrays open. Growing a
// vector of millions of values step by step costs far more than sizing it once.
struct ArraySize {
  std::size_t ordinal;
  std::size_t count;
};

struct Level {
  Json* container;      // build: the array or object being filled
  std::size_t ordinal;  // measure: which array this is
  std::size_t count;    // measure: elements so far
  bool is_object;
};

// Reads one whole text. The build pass trusts sizes from an earlier measure pass of the same text
// and stores the value in *root; the other passes allocate nothing but `sizes`.
template <Pass kPass>
bool read_document(Reader& r, std::vector<ArraySize>& sizes, Json* root) {
  constexpr bool building = kPass == Pass::build;
  constexpr bool measuring = kPass == Pass::measure;
  std::array<Level, json_max_depth> levels;  // each written when its level opens
  int depth = 0;
  std::size_t arrays_opened = 0;
  std::size_t next_size = 0;  // build: the next entry of `sizes` to use
  std::string key;

  // Stores a value where the enclosing container expects it; answers where it now lives.
  const auto place = [&](Json&& value) -> Json* {
    if (depth == 0) {
      *root = std::move(value);
      return root;
    }
    const Level& top = levels[depth - 1];
    if (!top.is_object) {
      auto& array = top.container->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& object = top.container->get_ref<Json::object_t&>();
    auto [member, inserted] = object.try_emplace(std::move(key));
    member->second = std::move(value);
    return &member->second;
  };
  const auto count_element = [&] {
    if constexpr (measuring) {
      if (depth > 0) ++levels[depth - 1].count;
    }
  };
  const auto close_container = [&] {
    if constexpr (measuring) {
      const Level& closed = levels[depth - 1];
      if (!closed.is_object && closed.count >= presized_array_threshold) {
        sizes.push_back(ArraySize{closed.ordinal, closed.count});
      }
    }
    --depth;
  };

  // At the opening quote of a key: the key, the colon and the whitespace after it.
  const auto read_key = [&]() {
    ++r.p;
    const char* key_begin = r.p;
    if (!read_string(r)) return false;
    if constexpr (building) key = decode_checked_string(key_begin, r.p - 1);
    skip_whitespace(r);
    if (r.p == r.end) return fail_eof(r, JsonError::eof_object);
    if (*r.p != ':') return fail_at(r, JsonError::expected_colon, r.p);
    ++r.p;
    skip_whitespace(r);
    return true;
  };

  skip_whitespace(r);
  for (;;) {
    // A value starts here (whitespace already skipped).
    if (r.p == r.end) return fail_eof(r, JsonError::eof_value);
    switch (*r.p) {
      case '[':
      case '{': {
        if (depth == json_max_depth) return fail_at(r, JsonError::recursion_limit, r.p);
        const bool is_object = *r.p == '{';
        ++r.p;
        count_element();
        Level level{nullptr, 0, 0, is_object};
        if (!is_object) level.ordinal = arrays_opened++;
        if constexpr (building) {
          level.container = place(Json(is_object ? Json::value_t::object : Json::value_t::array));
          if (!is_object && next_size < sizes.size() && sizes[next_size].ordinal == level.ordinal) {
            level.container->get_ref<Json::array_t&>().reserve(sizes[next_size++].count);
          }
        }
        levels[depth++] = level;
        skip_whitespace(r);
        if (r.p == r.end)
          return fail_eof(r, is_object ? JsonError::eof_object : JsonError::eof_list);
        if (*r.p == (is_object ? '}' : ']')) {
          ++r.p;
          close_container();
          break;
        }
        if (!is_object) continue;
        if (*r.p != '"') return fail_at(r, JsonError::key_must_be_string, r.p);
        if (!read_key()) return false;
        continue;
      }
      case '"': {
        ++r.p;
        const char* text_begin = r.p;
        if (!read_string(r)) return false;
        count_element();
        if constexpr (building) place(Json(decode_checked_string(text_begin, r.p - 1)));
        break;
      }
      case 't':
        ++r.p;
        if (!read_literal_rest(r, "rue")) return false;
        count_element();
        if constexpr (building) place(Json(true));
        break;
      case 'f':
        ++r.p;
        if (!read_literal_rest(r, "alse")) return false;
        count_element();
        if constexpr (building) place(Json(false));
        break;
      case 'n':
        ++r.p;
        if (!read_literal_rest(r, "ull")) return false;
        count_element();
        if constexpr (building) place(Json(nullptr));
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        if constexpr (!building) {
          if (skip_short_number(r)) {
            count_element();
            break;
          }
        }
        NumberText number;
        if (!scan_number(r, number)) return false;
        count_element();
        if constexpr (building) {
          Json value;
          if (!convert_number(r, number, value)) return false;
          place(std::move(value));
        } else {
          if (!check_number_range(r, number)) return false;
        }
        break;
      }
      default:
        return fail_at(r, JsonError::expected_value, r.p);
    }

    // A value has ended: close containers until one expects another element.
    for (;;) {
      skip_whitespace(r);
      if (depth == 0) {
        if (r.p != r.end) return fail_at(r, JsonError::trailing_characters, r.p);
        if constexpr (measuring) {
          std::sort(sizes.begin(), sizes.end(),
                    [](const ArraySize& a, const ArraySize& b) { return a.ordinal < b.ordinal; });
        }
        return true;
      }
      const bool in_object = levels[depth - 1].is_object;
      const char close = in_object ? '}' : ']';
      if (r.p == r.end) return fail_eof(r, in_object ? JsonError::eof_object : JsonError::eof_list);
      if (*r.p == close) {
        ++r.p;
        close_container();
        continue;
      }
      if (*r.p != ',') {
        return fail_at(r,
                       in_object ? JsonError::expected_object_comma_or_end
                                 : JsonError::expected_list_comma_or_end,
                       r.p);
      }
      ++r.p;
      skip_whitespace(r);
      if (r.p == r.end) return fail_eof(r, JsonError::eof_value);
      if (*r.p == close) return fail_at(r, JsonError::trailing_comma, r.p);
      if (in_object) {
        if (*r.p != '"') return fail_at(r, JsonError::key_must_be_string, r.p);
        if (!read_key()) return false;
      }
      break;
    }
  }
}

// Where JsonTextCheck stands in the grammar between two pieces of a text.
enum class Expect : std::uint8_t {
  value,         // any value
  array_first,   // after `[`: a value or `]`
  object_first,  // after `{`: a key or `}`
  key_rest,      // inside a key
  colon,         // after a key
  string_rest,   // inside a string value
  after_value,   // `,`, a closing bracket, or the end of the text
  after_comma,   // a value (in an array) or a key (in an object)
  done,
};

Reader reader_for(std::string_view text) {
  return Reader{text.data(), text.data(), text.data() + text.size()};
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // The whole text is checked (and its large arrays counted) before any value is built, so a
  // bad text costs no allocation and a good one is built at final sizes.
  std::vector<ArraySize> sizes;
  Reader check = reader_for(text);
  if (!read_document<Pass::measure>(check, sizes, nullptr))
    return make_error(error_text(text, check));
  Reader build = reader_for(text);
  Json root;
  // Cannot fail after the check; should the passes ever disagree, the text is still refused.
  if (!read_document<Pass::build>(build, sizes, &root)) return make_error(error_text(text, build));
  return root;
}

Status validate_json(std::string_view text) {
  std::vector<ArraySize> unused;
  Reader r = reader_for(text);
  if (!read_document<Pass::check>(r, unused, nullptr)) return make_error(error_text(text, r));
  return {};
}

void JsonTextCheck::add(std::string_view text_so_far) {
  if (failed_) return;
  // A number cut by the end is read again from its start: while it only grows, wait, so that a
  // very long one is not read again with every piece.
  if (in_number_) {
    const auto number_byte = [](char c) {
      return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    const std::string_view added = text_so_far.substr(std::min(seen_, text_so_far.size()));
    seen_ = text_so_far.size();
    if (std::all_of(added.begin(), added.end(), number_byte)) return;
  }
  run(text_so_far, false);
}

Status JsonTextCheck::finish(std::string_view text) {
  // A text that came whole (a short line in one read) goes through the one-pass check.
  if (!failed_ && resume_ == 0 && static_cast<Expect>(expect_) == Expect::value) {
    return validate_json(text);
  }
  const bool ok = !failed_ && run(text, true);
  Status status;
  if (!ok) {
    Reader r = reader_for(text);
    r.error = static_cast<JsonError>(error_);
    r.error_offset = error_offset_;
    status = make_error(error_text(text, r));
  }
  *this = JsonTextCheck();
  return status;
}

// The same grammar as read_document<Pass::check>, as a machine that can stop at the end of the
// text so far and go on from there: between tokens, or inside a string after a whole character.
// A number or literal cut by the end is read again from its start once more has arrived.
bool JsonTextCheck::run(std::string_view text, bool complete) {
  Reader r = reader_for(text);
  r.partial = !complete;
  r.p = r.begin + resume_;
  auto expect = static_cast<Expect>(expect_);
  const char* token = r.p;  // where to take up again when the text so far ends in a token
  const auto open = [&](bool is_object) {
    in_object_[static_cast<std::size_t>(depth_++)] = is_object;
    expect = is_object ? Expect::object_first : Expect::array_first;
  };
  const auto step = [&]() -> bool {
    switch (expect) {
      case Expect::value:
        skip_whitespace(r);
        token = r.p;
        if (r.p == r.end) return fail_eof(r, JsonError::eof_value);
        switch (*r.p) {
          case '[':
          case '{':
            if (depth_ == json_max_depth) return fail_at(r, JsonError::recursion_limit, r.p);
            open(*r.p++ == '{');
            return true;
          case '"':
            ++r.p;
            token = r.p;
            expect = Expect::string_rest;
            return true;
          case 't':
            ++r.p;
            if (!read_literal_rest(r, "rue")) return false;
            break;
          case 'f':
            ++r.p;
            if (!read_literal_rest(r, "alse")) return false;
            break;
          case 'n':
            ++r.p;
            if (!read_literal_rest(r, "ull")) return false;
            break;
          case '-':
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9': {
            if (!skip_short_number(r)) {
              NumberText number;
              if (!scan_number(r, number)) return false;
              // More digits may follow in the next piece.
              if (r.partial && r.p == r.end) return fail_eof(r, JsonError::eof_value);
              if (!check_number_range(r, number)) return false;
            } else if (r.partial && r.p == r.end) {
              return fail_eof(r, JsonError::eof_value);
            }
            break;
          }
          default:
            return fail_at(r, JsonError::expected_value, r.p);
        }
        expect = Expect::after_value;
        return true;
      case Expect::array_first:
        skip_whitespace(r);
        token = r.p;
        if (r.p == r.end) return fail_eof(r, JsonError::eof_list);
        if (*r.p == ']') {
          ++r.p;
          --depth_;
          expect = Expect::after_value;
        } else {
          expect = Expect::value;
        }
        return true;
      case Expect::object_first:
        skip_whitespace(r);
        token = r.p;
        if (r.p == r.end) return fail_eof(r, JsonError::eof_object);
        if (*r.p == '}') {
          ++r.p;
          --depth_;
          expect = Expect::after_value;
          return true;
        }
        if (*r.p != '"') return fail_at(r, JsonError::key_must_be_string, r.p);
        ++r.p;
        token = r.p;
        expect = Expect::key_rest;
        return true;
      case Expect::key_rest:
      case Expect::string_rest: {
        const bool key = expect == Expect::key_rest;
        if (!read_string(r)) {
          token = r.p;  // read_string stops after the last whole character
          return false;
        }
        expect = key ? Expect::colon : Expect::after_value;
        return true;
      }
      case Expect::colon:
        skip_whitespace(r);
        token = r.p;
        if (r.p == r.end) return fail_eof(r, JsonError::eof_object);
        if (*r.p != ':') return fail_at(r, JsonError::expected_colon, r.p);
        ++r.p;
        expect = Expect::value;
        return true;
      case Expect::after_value: {
        skip_whitespace(r);
        token = r.p;
        if (depth_ == 0) {
          if (r.p != r.end) return fail_at(r, JsonError::trailing_characters, r.p);
          if (r.partial) return fail_eof(r, JsonError::trailing_characters);
          expect = Expect::done;
          return true;
        }
        const bool in_object = in_object_[static_cast<std::size_t>(depth_ - 1)];
        const char close = in_object ? '}' : ']';
        if (r.p == r.end)
          return fail_eof(r, in_object ? JsonError::eof_object : JsonError::eof_list);
        if (*r.p == close) {
          ++r.p;
          --depth_;
          return true;
        }
        if (*r.p != ',') {
          return fail_at(r,
                         in_object ? JsonError::expected_object_comma_or_end
                                   : JsonError::expected_list_comma_or_end,
                         r.p);
        }
        ++r.p;
        expect = Expect::after_comma;
        return true;
      }
      case Expect::after_comma: {
        skip_whitespace(r);
        token = r.p;
        if (r.p == r.end) return fail_eof(r, JsonError::eof_value);
        const bool in_object = in_object_[static_cast<std::size_t>(depth_ - 1)];
        if (*r.p == (in_object ? '}' : ']')) return fail_at(r, JsonError::trailing_comma, r.p);
        if (!in_object) {
          expect = Expect::value;
          return true;
        }
        if (*r.p != '"') return fail_at(r, JsonError::key_must_be_string, r.p);
        ++r.p;
        token = r.p;
        expect = Expect::key_rest;
        return true;
      }
      case Expect::done:
        return true;
    }
    return true;
  };
  while (expect != Expect::done) {
    if (step()) continue;
    if (r.suspended) {
      resume_ = static_cast<std::size_t>(token - r.begin);
      expect_ = static_cast<std::uint8_t>(expect);
      in_number_ = expect == Expect::value && token != r.end && (*token == '-' || is_digit(*token));
      seen_ = text.size();
      return true;
    }
    failed_ = true;
    error_ = static_cast<std::uint8_t>(r.error);
    error_offset_ = r.error_offset;
    return false;
  }
  expect_ = static_cast<std::uint8_t>(expect);
  resume_ = static_cast<std::size_t>(r.p - r.begin);
  return true;
}

const Json* json_object_get(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

void json_object_insert(Json& object, std::string key, Json value) {
  if (object.is_null()) object = Json::object();
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  members.insert_or_assign(std::move(key), std::move(value));
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvane_windows
