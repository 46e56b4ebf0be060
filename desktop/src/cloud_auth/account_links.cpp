/*
 * Opens sign-in and account addresses sent by the page in the default browser, but only after the
 * caller guard passes and the address parses to https on a fixed host list. It has no user
 * information and no port other than the default. open_login also requires an attempt identity of
 * 1 to 64 bytes of hex digits and dashes. A refused address answers with that list's own error
 * text.
 */
#include "cloud_auth/account_links.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "common/url.hpp"
#include "context/maker_hosts.hpp"
#include "main/caller_guard.hpp"
#include "os/browser.hpp"

namespace corvane_windows::cloud_auth {

namespace {

constexpr std::size_t login_attempt_id_limit = 64;

constexpr std::array<std::string_view, 1> login_hosts{maker_hosts::accounts_host};
constexpr std::array<std::string_view, 5> account_hosts{
    maker_hosts::accounts_host, maker_hosts::web_host, maker_hosts::market_host,
    maker_hosts::product_host, maker_hosts::publishing_host};

// The parser has lowered the scheme and host and dropped a default port, so an explicit ":443"
// passes and any other port shows here.
bool is_trusted(const Url& url, std::span<const std::string_view> hosts) {
  if (url_scheme(url) != "https") return false;
  const std::optional<std::string_view> host = url_host(url);
  if (!host || std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) return false;
  // An address carrying a user name or password is refused even on a listed host.
  if (!url_username(url).empty() || url_password(url)) return false;
  // A default port was dropped by the parser, so any port still present is refused.
  return !url_port(url).has_value();
}

// Parses, checks and opens the parser's serialisation, never the page's own text.
Status open_trusted(const std::string& text, std::span<const std::string_view> hosts,
                    std::string_view untrusted) {
  Result<Url> url = parse_url(text);
  if (!url) return std::move(url).take_error();
  if (!is_trusted(*url, hosts)) return make_error(std::string(untrusted));
  // The browser gets the parser's normalised text, so what is opened is exactly what was checked.
  return os::open_in_default_browser(url_serialization(*url));
}

}  // namespace

bool valid_login_attempt_id(std::string_view attempt_id) {
  // "ab-12" passes; an empty identity, one of 65 bytes, or one with "g" or "_" does not.
  if (attempt_id.empty() || attempt_id.size() > login_attempt_id_limit) return false;
  return std::all_of(attempt_id.begin(), attempt_id.end(), [](char byte) {
    return byte == '-' || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
           (byte >= 'A' && byte <= 'F');
  });
}

Status open_login(const shell::WebviewHandle& caller, const std::string& url,
                  const std::string& attempt_id) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  if (!valid_login_attempt_id(attempt_id)) return make_error(std::string(invalid_login_attempt));
  // The identity is checked before the address, so a bad identity is reported even when the
  // address is also bad.
  return open_trusted(url, login_hosts, untrusted_login_url);
}

Status open_account(const shell::WebviewHandle& caller, const std::string& url) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  return open_trusted(url, account_hosts, untrusted_account_url);
}

}  // namespace corvane_windows::cloud_auth
