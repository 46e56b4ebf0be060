/*
 * Tests the JSON reader and writer. parse_json and validate_json must give the same verdict and
 * error text, and the incremental JsonTextCheck must agree with them wherever the text is cut. Two
 * shared tables drive most checks: rejected texts with their exact positioned errors, and accepted
 * texts with their exact value and number kind. Further tests cover the nesting limit, large
 * arrays, round trips through write_json, its compact sorted output, and the object insert and get
 * helpers.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane_windows {
namespace {

using namespace std::string_literals;

// Both entry points must give the same answer for every text.
void expect_same_verdict(const std::string& text) {
  const auto parsed = parse_json(text);
  const auto validated = validate_json(text);
  // A mismatch stops only this helper, and the calling loop goes on with its next case.
  ASSERT_EQ(parsed.ok(), validated.ok()) << text;
  if (!parsed.ok()) {
    EXPECT_EQ(parsed.error(), validated.error()) << text;
  }
}

struct Rejected {
  std::string text;
  std::string error;
};

// Wraps `inner` in `levels` copies of `open` and `close`; nested(2, "[", "", "]") gives "[[]]".
std::string nested(int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

const std::vector<Rejected>& rejected_texts() {
  static const std::vector<Rejected> cases = {
      // Structure and positions.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"falze", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\r\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"[1,\n\n  x]", "expected value at line 3 column 3"},
      // Whitespace is only space, tab, CR and LF; anything else outside strings is wrong.
      {"\f1", "expected value at line 1 column 1"},
      {"1\f", "trailing characters at line 1 column 2"},
      {"[1,\v2]", "expected value at line 1 column 4"},
      {"1\xC2\xA0", "trailing characters at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\xC3\xA9", "expected value at line 1 column 1"},
      {"1\0"s, "trailing characters at line 1 column 2"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      // Numbers.
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"--1", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"00", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+-1", "invalid number at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"Infinity", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e309", "number out of range at line 1 column 5"},
      {"[0, 1e309]", "number out of range at line 1 column 9"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"0.00001e314", "number out of range at line 1 column 11"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
      {"-1" + std::string(309, '0') + ".5", "number out of range at line 1 column 313"},
      // Strings and escapes.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "invalid escape at line 1 column 6"},
      {R"(["\u")", "invalid escape at line 1 column 5"},
      {R"("\uD800\u12")", "invalid escape at line 1 column 12"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"[\"\x1F\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\0\""s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{\"k\x01\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      // UTF-8 inside strings.
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},          // overlong NUL
      {"\"\xC1\xBF\"", "invalid unicode code point at line 1 column 2"},          // overlong 2-byte
      {"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 3"},      // overlong 3-byte
      {"\"\xF0\x8F\xBF\xBF\"", "invalid unicode code point at line 1 column 3"},  // overlong 4-byte
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},      // U+D800
      {"\"\xED\xBF\xBF\"", "invalid unicode code point at line 1 column 3"},      // U+DFFF
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // U+110000
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xF0\x9F\x98\"", "invalid unicode code point at line 1 column 5"},
      {"\"ab\xE2\x82", "EOF while parsing a string at line 1 column 5"},
      {"{\"\xFE\":1}", "invalid unicode code point at line 1 column 3"},
      // Nesting: the 128th level fails at its opening bracket.
      {nested(128, "[", "", "]"), "recursion limit exceeded at line 1 column 128"},
      {nested(128, "{\"a\":", "1", "}"), "recursion limit exceeded at line 1 column 636"},
      {nested(64, "[{\"a\":", "[]", "}]"), "recursion limit exceeded at line 1 column 380"},
      {nested(127, "[", "", ""), "EOF while parsing a list at line 1 column 127"},
  };
  return cases;
}

TEST(ParseJson, RejectsWithPositionedErrors) {
  // Each rejected text is also run through the validator to confirm it gives the same error.
  for (const auto& c : rejected_texts()) {
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    expect_same_verdict(c.text);
  }
}

TEST(ParseJson, ErrorsInLongTextsCountLinesAndColumns) {
  std::string text = "[\n";
  for (int i = 0; i < 1000; ++i) text += "  \"line\",\n";
  text += "  \"tail\" 1]";
  const auto parsed = parse_json(text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "expected `,` or `]` at line 1002 column 10");
  expect_same_verdict(text);
}

// The order of the checks in kind_of matters: unsigned numbers also count as integers for
// nlohmann, so unsigned must be tested first.
enum class Kind {
  null,
  boolean,
  string,
  unsigned_integer,
  signed_integer,
  floating,
  array,
  object
};

Kind kind_of(const Json& value) {
  if (value.is_null()) return Kind::null;
  if (value.is_boolean()) return Kind::boolean;
  if (value.is_string()) return Kind::string;
  if (value.is_number_unsigned()) return Kind::unsigned_integer;
  if (value.is_number_integer()) return Kind::signed_integer;
  if (value.is_number_float()) return Kind::floating;
  if (value.is_array()) return Kind::array;
  return Kind::object;
}

struct Accepted {
  std::string text;
  Json value;
  Kind kind;
};

// Per the cases: a duplicate key keeps the last value, and integers stay integral only within the
// 64-bit ranges. Decimals round to the nearest double, so 9007199254740993 lands on the even
// 9007199254740992, and underflow gives zero with its sign.
const std::vector<Accepted>& accepted_texts() {
  static const std::vector<Accepted> cases = {
      {"null", nullptr, Kind::null},
      {" \t\r\ntrue\n", true, Kind::boolean},
      {"false", false, Kind::boolean},
      {"[]", Json::array(), Kind::array},
      {"{ }", Json::object(), Kind::object},
      {" [ 1 , {\"b\" : null , \"a\" : [true,false]} ]\r\n",
       Json::array({1, Json::object({{"a", {true, false}}, {"b", nullptr}})}), Kind::array},
      {R"({"a":1,"a":2})", Json::object({{"a", 2}}), Kind::object},
      {R"({"":[[],{}]})", Json::object({{"", {Json::array(), Json::object()}}}), Kind::object},
      // Numbers keep nlohmann's types; doubles are exact.
      {"0", 0U, Kind::unsigned_integer},
      {"-0", 0, Kind::signed_integer},
      {"-0.0", -0.0, Kind::floating},
      {"42", 42U, Kind::unsigned_integer},
      {"-42", -42, Kind::signed_integer},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), Kind::unsigned_integer},
      {"18446744073709551616", 18446744073709551616.0, Kind::floating},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), Kind::signed_integer},
      {"-9223372036854775809", -9223372036854775809.0, Kind::floating},
      {"123456789012345678901234567890", 1.2345678901234568e29, Kind::floating},
      {"1.0", 1.0, Kind::floating},
      {"0.1", 0.1, Kind::floating},
      {"1E+2", 100.0, Kind::floating},
      {"1e-2", 0.01, Kind::floating},
      {"1e308", 1e308, Kind::floating},
      {"0.00001e313", 1e308, Kind::floating},
      {"1" + std::string(308, '0'), 1e308, Kind::floating},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), Kind::floating},
      {"-1.7976931348623158e308", -std::numeric_limits<double>::max(), Kind::floating},
      {"4.9e-324", std::numeric_limits<double>::denorm_min(), Kind::floating},
      {"2.2250738585072011e-308", 2.2250738585072009e-308, Kind::floating},
      {"9007199254740993.0", 9007199254740992.0, Kind::floating},
      {"1e-400", 0.0, Kind::floating},
      {"-1e-400", -0.0, Kind::floating},
      {"0e99999999999", 0.0, Kind::floating},
      {"0.000e400", 0.0, Kind::floating},
      {"1e-99999999999999999999", 0.0, Kind::floating},
      // Strings.
      {R"("")", "", Kind::string},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", Kind::string},
      {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89", Kind::string},
      {R"("\u20AC")", "\xE2\x82\xAC", Kind::string},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", Kind::string},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF", Kind::string},
      {R"("a\u0000b")", "a\0b"s, Kind::string},
      {"\"\x7F\"", "\x7F", Kind::string},
      {"\"\xC2\x80\xDF\xBF\"", "\xC2\x80\xDF\xBF", Kind::string},
      {"\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\"",
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", Kind::string},
      {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", Kind::string},
      {"\"a long string that crosses several 32-byte blocks \xC3\xA9 and ends \\n here\"",
       "a long string that crosses several 32-byte blocks \xC3\xA9 and ends \n here", Kind::string},
  };
  return cases;
}

TEST(ParseJson, AcceptsWithExactValues) {
  for (const auto& c : accepted_texts()) {
    const auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
    EXPECT_EQ(kind_of(*parsed), c.kind) << c.text;
    // Equality treats -0.0 and 0.0 as the same, so the sign is compared on its own.
    if (c.kind == Kind::floating) {
      EXPECT_EQ(std::signbit(parsed->get<double>()), std::signbit(c.value.get<double>())) << c.text;
    }
    expect_same_verdict(c.text);
  }
}

// Writing any accepted value and reading it back must give an equal value.
TEST(ParseJson, WrittenTextReadsBackToTheSameValue) {
  for (const auto& c : accepted_texts()) {
    const auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    const auto again = parse_json(write_json(*parsed));
    ASSERT_TRUE(again.ok()) << write_json(*parsed) << ": " << again.error();
    EXPECT_EQ(*again, *parsed) << c.text;
  }
}

// The mixed texts add two levels per step, so 63 steps plus the inner container make 127.
TEST(ParseJson, NestingUpTo127LevelsIsAccepted) {
  for (const auto& text :
       {nested(127, "[", "", "]"), nested(127, "{\"a\":", "1", "}"),
        nested(63, "[{\"a\":", "[]", "}]"), nested(63, "{\"a\":[", "{}", "]}")}) {
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    expect_same_verdict(text);
  }
  // Depth is a property of nesting, not of the number of containers.
  std::string siblings = "[";
  for (int i = 0; i < 1000; ++i) siblings += nested(100, "[", "", "]") + ",";
  siblings += "0]";
  EXPECT_TRUE(validate_json(siblings).ok());
  EXPECT_TRUE(parse_json(siblings).ok());
}

// The text checked in pieces: added up to each cut, then finished whole.
Status check_in_pieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  // Each add receives the prefix of the text up to its cut, not the piece since the previous cut,
  // and finish receives the whole text.
  JsonTextCheck check;
  for (const std::size_t cut : cuts) check.add(text.substr(0, cut));
  return check.finish(text);
}

// Compares against validate_json with no cut, with each single cut from 0 to the full length, and
// with every prefix in turn.
void expect_pieces_agree(const std::string& text) {
  const Status whole = validate_json(text);
  const auto same = [&](const Status& pieces, const std::string& how) {
    ASSERT_EQ(pieces.ok(), whole.ok()) << how << ": " << text;
    if (!whole.ok()) {
      EXPECT_EQ(pieces.error(), whole.error()) << how << ": " << text;
    }
  };
  same(check_in_pieces(text, {}), "whole");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    same(check_in_pieces(text, {cut}), "cut at " + std::to_string(cut));
  }
  std::vector<std::size_t> every_byte(text.size() + 1);
  for (std::size_t i = 0; i <= text.size(); ++i) every_byte[i] = i;
  same(check_in_pieces(text, every_byte), "byte by byte");
}

TEST(JsonTextCheck, InPiecesAgreesWithTheWholeCheckWhereverTheTextIsCut) {
  // Texts whose tokens a cut can split: numbers and literals read again, escapes and multi-byte
  // characters cut inside, whitespace, and text after a complete value.
  const std::vector<std::string> split_prone = {
      "123456",
      "-0.5e+17",
      "1e400",
      "[1e308, 2e308]",
      std::string(400, '9'),
      "[1.]",
      "tru",
      "[true,false,null]",
      "\"\\uD83D\\uDE00\"",
      "\"\\uD800\\u0041\"",
      "\"\\uDC00\"",
      "\"\\uD800x\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "\"\xF0\x9F\x98\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "{\"a\" : [ {} , [ ] ] }  \n",
      "{\"a\":1,}",
      "[1] x",
      "[1]  \n\t ",
      "{\"k\\\"ey\":\"v\\\\\"}\n",
      "{1:2}",
      "{\"a\" 1}",
      "\"line\nfeed\"",
      "",
      "   ",
  };
  // Split-prone texts first, then every rejected and accepted text from the shared tables.
  for (const auto& text : split_prone) expect_pieces_agree(text);
  for (const auto& c : rejected_texts()) expect_pieces_agree(c.text);
  for (const auto& c : accepted_texts()) expect_pieces_agree(c.text);
}

// finish leaves the check ready for a new text. It works after adds that differed from the
// finished text, and with no add at all, as the final "7" shows.
TEST(JsonTextCheck, IsReadyForTheNextTextAfterFinishing) {
  JsonTextCheck check;
  check.add("[1,");
  EXPECT_EQ(check.finish("[1,}").error(), "expected value at line 1 column 4");
  check.add("{\"a\"");
  EXPECT_TRUE(check.finish("{\"a\":2}").ok());
  check.add("[[");
  EXPECT_EQ(check.finish("[[]").error(), "EOF while parsing a list at line 1 column 3");
  EXPECT_TRUE(check.finish("7").ok());
}

TEST(ParseJson, DeepestValueIsBuilt) {
  // 126 arrays around a string stay under the 127-level limit, and the walk below checks that
  // every level was built with one element.
  const auto parsed = parse_json(nested(126, "[", "\"deep\"", "]"));
  ASSERT_TRUE(parsed.ok());
  const Json* cursor = &*parsed;
  for (int i = 0; i < 126; ++i) {
    ASSERT_TRUE(cursor->is_array());
    ASSERT_EQ(cursor->size(), 1U);
    cursor = &(*cursor)[0];
  }
  EXPECT_EQ(*cursor, "deep");
}

TEST(ParseJson, ArraysOfEverySizeKeepAllElementsInOrder) {
  // Small and large arrays, nested in each other and in objects, as the reader sizes large
  // arrays ahead of building them.
  std::string text = "[";
  for (int size = 0; size < 70; size += 3) {
    text += size == 0 ? "[" : ",[";
    for (int i = 0; i < size; ++i) {
      if (i != 0) text += ',';
      text += i % 7 == 0 ? "{\"k\":[" + std::to_string(i) + ",[1,2,3]]}" : std::to_string(i * size);
    }
    text += "]";
  }
  // Forty 1s overflow 64-bit integers and become one floating value, followed by 500 short
  // strings.
  text += ",{\"big\":[" + std::string(40, '1');
  for (int i = 0; i < 500; ++i) text += ",\"s" + std::to_string(i) + "\"";
  text += "]}]";
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // nlohmann's own parser is the reference value.
  EXPECT_EQ(*parsed, Json::parse(text));
}

// Keys are sorted by byte: uppercase 'B' before 'a', and the multi-byte key last. All whitespace
// is dropped.
TEST(WriteJson, CompactWithKeysAscendingByByte) {
  const auto parsed = parse_json(
      "{ \"b\" : 1, \"a\" : { \"d\" : [ ], \"c\" : \"x\" }, \"\xC3\xA9\" : 0, \"B\" : 2 }");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(write_json(*parsed), "{\"B\":2,\"a\":{\"c\":\"x\",\"d\":[]},\"b\":1,\"\xC3\xA9\":0}");
}

TEST(WriteJson, EscapesControlCharactersAndReplacesInvalidUtf8) {
  EXPECT_EQ(write_json(Json("q\"\\\n\x01\xC3\xA9")), "\"q\\\"\\\\\\n\\u0001\xC3\xA9\"");
  // An invalid byte is written as the replacement character rather than making writing fail.
  EXPECT_EQ(write_json(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(write_json(Json::array({1, -2, 0.5, nullptr, false})), "[1,-2,0.5,null,false]");
}

// Inserting into null turns it into an object, a repeated key replaces its value, and the written
// keys come out sorted.
TEST(JsonObject, InsertKeepsKeysSortedAndReplaces) {
  Json object;  // null becomes an object
  json_object_insert(object, "t", "first");
  json_object_insert(object, "id", 7);
  json_object_insert(object, "t", "second");
  EXPECT_EQ(write_json(object), R"({"id":7,"t":"second"})");

  Json array = Json::array({1});
  json_object_insert(array, "k", 1);  // not an object: left alone
  EXPECT_EQ(array, Json::array({1}));
}

// get answers a pointer to the member, or null for a missing key or a value that is not an object,
// even when that value holds the key as an element or text.
TEST(JsonObject, GetFindsMembersOnlyInObjects) {
  const auto parsed = parse_json(R"({"t":"frame","n":{"a":null}})");
  ASSERT_TRUE(parsed.ok());
  const Json* t = json_object_get(*parsed, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, "frame");
  const Json* a = json_object_get(*json_object_get(*parsed, "n"), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->is_null());
  EXPECT_EQ(json_object_get(*parsed, "missing"), nullptr);
  EXPECT_EQ(json_object_get(Json::array({"t"}), "t"), nullptr);
  EXPECT_EQ(json_object_get(Json("t"), "t"), nullptr);
}

}  // namespace
}  // namespace corvane_windows
