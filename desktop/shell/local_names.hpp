// The local names under which our window shell serves the application's pages, carries page
// commands and reaches local files and document previews. Other code takes them from here.
#pragma once

#include <string_view>

namespace corvane_windows::shell {

inline constexpr std::string_view local_app_scheme = "bench";
inline constexpr std::string_view local_app_host = "bench.localhost";
inline constexpr std::string_view local_ipc_host = "rpc.localhost";
inline constexpr std::string_view local_asset_host = "files.localhost";
inline constexpr std::string_view local_preview_host = "tarvik-preview.localhost";

// Placeholders that a page writes into nonce attributes; the shell replaces each occurrence with a
// fresh number when it serves the page.
inline constexpr std::string_view script_nonce_placeholder = "__BENCH_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__BENCH_STYLE_NONCE__";

}  // namespace corvane_windows::shell
