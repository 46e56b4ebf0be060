// The maker's sign-in and account pages, opened in the user's default browser after a fixed
// trust rule.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/api.hpp"

namespace corvane_windows::cloud_auth {

inline constexpr std::string_view invalid_login_attempt = "Invalid login attempt";
inline constexpr std::string_view untrusted_login_url = "Untrusted login URL";
inline constexpr std::string_view untrusted_account_url = "Untrusted account URL";

// 1 to 64 bytes of "-" and ASCII hexadecimal digits.
bool valid_login_attempt_id(std::string_view attempt_id);

// Opens `url` (normalised) when it is an https address on the maker's accounts host.
Status open_login(const shell::WebviewHandle& caller, const std::string& url,
                  const std::string& attempt_id);

// Opens `url` (normalised) when it is an https address on one of the maker's five hosts.
Status open_account(const shell::WebviewHandle& caller, const std::string& url);

}  // namespace corvane_windows::cloud_auth
