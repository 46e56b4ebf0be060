// Builds without ICU (the Windows build: Debian has no ICU for mingw-w64) cannot map
// international domain names: every domain that needs UTS #46 processing (non-ASCII, or a label
// starting with "xn--") is refused as an invalid international domain name, never passed on
// unchecked.
#include <string>
#include <string_view>

#include "common/url_internal.hpp"

namespace corvane_windows::url_detail {

UrlFailure uts46_to_ascii(std::string_view /*domain*/, std::string& out) {
  out.clear();
  return UrlFailure::invalid_idn;
}

}  // namespace corvane_windows::url_detail
