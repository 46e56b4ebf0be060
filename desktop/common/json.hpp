// The host's JSON reader and writer.
//
// The reader accepts exactly RFC 8259 text: one value, surrounded only by space, tab, CR and LF;
// strings in valid UTF-8 with paired surrogates in \u escapes; numbers that fit a double; arrays
// and objects nested at most 127 levels deep. Values are nlohmann::json, whose objects are
// std::maps, so members are kept, and written, in ascending byte order of their keys. A key
// that occurs twice keeps its last value.
//
// Numbers keep nlohmann's usual types: an integer without fraction or exponent is unsigned
// (uint64) when it is not negative and fits, signed (int64) when it is negative and fits (so
// "-0" is the signed integer 0), and a double otherwise. Doubles are converted exactly (round
// to nearest); a magnitude too small for a double becomes zero, one too large is an error.
//
// Errors read "<description> at line L column C". Lines count from 1. The column counts the
// bytes read on that line, up to and including the byte found to be wrong; when the text ends
// too early, every byte is read, so "" fails at column 0 and "[1," at column 3. A line feed
// that has been read starts the next line (a line feed inside a string fails at column 0 of
// the line after it). The descriptions:
//
//   "EOF while parsing a value"      the text ends where a value, or more of one, is expected
//   "EOF while parsing a list"       the text ends inside an array
//   "EOF while parsing an object"    the text ends inside an object
//   "EOF while parsing a string"     the text ends inside a string or one of its escapes
//   "expected value"                 a byte that cannot start a value
//   "expected ident"                 a misspelt true, false or null
//   "expected `,` or `]`"            after an array element
//   "expected `,` or `}`"            after an object member
//   "expected `:`"                   after an object key
//   "key must be a string"           an object key that is not a string
//   "trailing comma"                 a comma before `]` or `}`
//   "trailing characters"            anything but whitespace after the value
//   "invalid number"                 a leading zero, or a sign, point or exponent without digits
//   "number out of range"            a number whose magnitude overflows a double (the column is
//                                    that of its last digit)
//   "invalid escape"                 an unknown escape, or a non-hex digit in a \u escape
//   "control character (\u0000-\u001F) found while parsing a string"
//   "lone leading surrogate in hex escape"   a \u escape of a trailing surrogate without a
//                                    leading one, or a leading surrogate followed by a \u
//                                    escape that is not a trailing surrogate
//   "unexpected end of hex escape"   a leading surrogate not followed by a \u escape
//   "invalid unicode code point"     a string byte that is not valid UTF-8 (overlong forms,
//                                    surrogates, code points above U+10FFFF, a sequence cut
//                                    short by another byte; cut short by the end of the text,
//                                    it is "EOF while parsing a string")
//   "recursion limit exceeded"       the 128th nested `[` or `{`
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane_windows {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int json_max_depth = 127;

// Reads one JSON text into a value, or answers the error text described above.
Result<Json> parse_json(std::string_view text);

// Accepts and rejects exactly what parse_json does, with the same error texts, but builds no
// value; this is the check every agent line passes.
Status validate_json(std::string_view text);

// validate_json for a text that arrives in pieces: each piece is checked while it is fresh in
// the cache instead of the whole text once it is complete. Accepts, rejects and words errors
// exactly as validate_json does the whole text.
class JsonTextCheck {
 public:
  // Checks what `text_so_far` adds. It holds the whole text up to now: the text of the previous
  // call followed by the new bytes (it may have moved in memory since).
  void add(std::string_view text_so_far);
  // validate_json's answer for the whole `text`, which begins with everything added; ready for
  // the next text afterwards.
  Status finish(std::string_view text);

 private:
  bool run(std::string_view text, bool complete);

  std::uint8_t expect_ = 0;  // what comes next in the grammar
  std::size_t resume_ = 0;   // bytes checked for good; a token cut by the end is read again
  int depth_ = 0;            // open arrays and objects
  std::array<bool, json_max_depth> in_object_{};  // per open level: object, else array
  bool in_number_ = false;                        // the text so far ends inside a number
  std::size_t seen_ = 0;                          // bytes of the text so far at the last call
  bool failed_ = false;
  std::uint8_t error_ = 0;
  std::size_t error_offset_ = 0;
};

// The member `key` of `object`; nullptr when it is absent or `object` is not an object.
const Json* json_object_get(const Json& object, std::string_view key);

// Sets member `key` of `object` to `value`, replacing an existing one. A null `object` becomes
// an empty object first; any other non-object is left unchanged (a caller's mistake).
void json_object_insert(Json& object, std::string key, Json value);

// Compact text of `value`: no whitespace, object keys ascending, non-ASCII written as UTF-8.
// Strings that are not valid UTF-8 (only possible for values built in code) have their bad
// bytes replaced by U+FFFD instead of failing.
std::string write_json(const Json& value);

}  // namespace corvane_windows
