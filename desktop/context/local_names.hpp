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

// The one web view the application's schemes answer: the workbench's ("main"), its top document
// and its frames. Every other web view's request under them is refused.
inline constexpr std::string_view app_schemes_webview = "main";

// Placeholders that a page writes into nonce attributes; the shell replaces each occurrence with a
// fresh number when it serves the page.
inline constexpr std::string_view script_nonce_placeholder = "__BENCH_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__BENCH_STYLE_NONCE__";

}  // namespace corvane_windows::shell
