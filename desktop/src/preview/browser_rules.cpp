#include <cmath>
#include <optional>

#include "context/local_names.hpp"
#include "preview/browser_preview.hpp"

namespace corvane_windows::preview {

namespace {

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_shell_local_host(std::string_view host) {
  return host == shell::local_ipc_host || host == shell::local_app_host ||
         host == shell::local_asset_host;
}

}  // namespace

bool is_preview_id(std::string_view id) {
  if (id.size() < preview_label_min || id.size() > preview_label_max) return false;
  if (!id.starts_with(preview_label_prefix)) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

bool counts_as_preview(std::string_view label) {
  return label.size() >= preview_label_min && label.starts_with(preview_label_prefix);
}

Result<Url> parse_browser_url(std::string_view text) {
  Result<Url> parsed = parse_url(text);
  // The parser's own text would say nothing useful to the page.
  if (!parsed) return make_error(std::string(invalid_browser_address));
  const std::string_view scheme = url_scheme(*parsed);
  const std::optional<std::string_view> host = url_host(*parsed);
  // The parser lower-cases http(s) hosts, so an exact comparison catches capitals as well.
  const bool refused = (scheme != "http" && scheme != "https") || !host || host->empty() ||
                       !url_username(*parsed).empty() || url_password(*parsed).has_value() ||
                       is_shell_local_host(*host);
  if (refused) return make_error(std::string(browser_address_refused));
  return parsed;
}

bool is_preview_bound(double value) {
  // Negative zero compares equal to zero, so it passes; NaN fails every comparison.
  return std::isfinite(value) && value >= 0.0 && value <= 100000.0;
}

}  // namespace corvane_windows::preview
