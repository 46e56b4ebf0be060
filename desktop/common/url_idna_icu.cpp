// UTS #46 processing of domains through ICU.
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/url_internal.hpp"

namespace corvane_windows::url_detail {
namespace {

struct UidnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opens the UTS #46 processor once, on first call, and keeps it until program exit. If opening
// fails, the stored pointer stays null and every later call gets null, with no retry.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, UidnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return std::unique_ptr<UIDNA, UidnaCloser>(U_SUCCESS(status) ? idna : nullptr);
  }();
  return instance.get();
}

// Errors that CheckHyphens=false and VerifyDnsLength=false do not report.
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

UrlFailure uts46_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  // The INT32_MAX / 4 bound keeps the input size and the doubled buffer size within the int32_t
  // values passed to ICU below.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return UrlFailure::invalid_idn;
  // The first buffer is twice the input, with a floor of 64 bytes: a 10-byte domain gets 64 bytes,
  // a 100-byte domain 200.
  out.resize(std::max<size_t>(domain.size() * 2, 64));
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // On a first overflow ICU has returned the length it needs, so the buffer is resized to
    // exactly that and the call is made once more. An overflow on the second try falls through to
    // the failure check.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    // Hyphen, empty-label and DNS length errors are masked out. Any other flagged error, such as a
    // bidi or joiner violation, rejects the domain.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
      return UrlFailure::invalid_idn;
    }
    // Trims the buffer to the bytes ICU actually wrote.
    out.resize(static_cast<size_t>(length));
    break;
  }
  return UrlFailure::none;
}

}  // namespace corvane_windows::url_detail
