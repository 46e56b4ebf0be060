// The maker's own hosts. Trust rules compare a parsed URL's host with these exactly.
#pragma once

#include <string_view>

namespace corvane_windows::maker_hosts {

inline constexpr std::string_view web_host = "corvane.dev";
inline constexpr std::string_view accounts_host = "accounts.corvane.dev";
inline constexpr std::string_view market_host = "market.corvane.dev";
inline constexpr std::string_view product_host = "tarvik.corvane.dev";
inline constexpr std::string_view publishing_host = "post.corvane.dev";
inline constexpr std::string_view release_host = "releases.corvane.dev";

}  // namespace corvane_windows::maker_hosts
