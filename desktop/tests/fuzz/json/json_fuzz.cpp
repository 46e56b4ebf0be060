// Checks on every input: the validator and the reader agree, including on the error text; the
// check in pieces, cut at points drawn from the input, agrees with both; errors
// have the documented shape; acceptance and values match nlohmann's own reader wherever that one
// applies the same rules; and written text reads back to the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace {

using corvane_windows::Json;

void require(bool condition, const char* what, std::string_view input) {
  if (condition) return;
  std::fprintf(stderr, "json_fuzz: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

// Cut points for the check in pieces, drawn from the text itself so that a crash reproduces from
// the input alone: ascending, some repeated, the last possibly the whole text.
std::vector<std::size_t> cuts_for(std::string_view text) {
  std::uint64_t state = 1469598103934665603ULL;
  for (const char c : text) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::size_t> cuts(next() % 9);
  for (std::size_t& cut : cuts) cut = next() % (text.size() + 1);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvane_windows::parse_json(text);
  const auto validated = corvane_windows::validate_json(text);
  require(parsed.ok() == validated.ok(), "validate_json and parse_json disagree", text);
  corvane_windows::JsonTextCheck check;
  for (const std::size_t cut : cuts_for(text)) check.add(text.substr(0, cut));
  const auto in_pieces = check.finish(text);
  require(in_pieces.ok() == validated.ok(), "the check in pieces disagrees", text);
  if (!validated.ok()) require(in_pieces.error() == validated.error(), "piece error differs", text);
  if (!parsed.ok()) {
    require(parsed.error() == validated.error(), "error texts differ", text);
    require(parsed.error().find(" at line ") != std::string_view::npos, "error without position",
            text);
  }

  // nlohmann's reader has no depth limit, skips a leading byte-order mark and stops at a NUL byte;
  // otherwise it accepts exactly RFC 8259 text too, and converts numbers the same way.
  const bool too_deep = !parsed.ok() && parsed.error().rfind("recursion limit exceeded", 0) == 0;
  const bool byte_order_mark = text.substr(0, 3) == "\xEF\xBB\xBF";
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (!too_deep && !byte_order_mark && !has_nul) {
    const Json reference = Json::parse(text, nullptr, false);
    require(reference.is_discarded() != parsed.ok(), "acceptance differs from nlohmann", text);
    if (parsed.ok()) require(reference == *parsed, "value differs from nlohmann", text);
  }

  if (parsed.ok()) {
    const auto again = corvane_windows::parse_json(corvane_windows::write_json(*parsed));
    require(again.ok() && *again == *parsed, "written text does not read back", text);
  }
  return 0;
}
