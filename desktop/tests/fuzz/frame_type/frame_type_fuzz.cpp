// For every input that the reader accepts, the frame type scan agrees with the document the full
// reader builds: a top-level object whose last "t" member (after unescaping its key) is a string.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent/agent_bridge.hpp"
#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!corvane_windows::validate_json(text).ok()) return 0;
  auto document = corvane_windows::parse_json(text);
  if (!document.ok()) {
    std::fprintf(stderr, "frame_type_fuzz: validate_json accepted what parse_json refused\n");
    std::abort();
  }
  const corvane_windows::Json* type =
      document->is_object() ? corvane_windows::json_object_get(*document, "t") : nullptr;
  const bool expected = type != nullptr && type->is_string();
  if (corvane_windows::frame_has_string_type(text) != expected) {
    std::fprintf(stderr, "frame_type_fuzz: the scan says %d, the document %d\n", !expected,
                 expected);
    std::abort();
  }
  return 0;
}
