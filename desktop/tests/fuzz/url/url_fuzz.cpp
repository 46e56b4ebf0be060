// Parses arbitrary bytes with and without a base. Whatever parses must serialise to an href that
// parses back to itself, and every accessor must be safe to call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace {

using corvane_windows::parse_url;
using corvane_windows::Result;
using corvane_windows::Url;

void check(const Result<Url>& url) {
  if (!url.ok()) return;
  const std::string& href = corvane_windows::url_serialization(*url);
  const Result<Url> again = parse_url(href);
  if (!again.ok() || corvane_windows::url_serialization(*again) != href) __builtin_trap();
  (void)corvane_windows::url_origin(*url);
  (void)corvane_windows::url_query_pairs(*url);
  (void)corvane_windows::url_port_or_known_default(*url);
  (void)corvane_windows::url_path(*url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(parse_url(input));
  static const Result<Url> base = parse_url("https://user@example.com:8080/a/b/c?q#f");
  static const Result<Url> file_base = parse_url("file:///C:/dir/file");
  check(parse_url(input, *base));
  check(parse_url(input, *file_base));
  return 0;
}
