// Browser previews: web views of outside http(s) pages that the workbench page lays over its own
// layout as children of the main window, and drives by identifier. The identifier is the web
// view's label; every command finds its preview through the shell by that label.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"
#include "preview/preview_state.hpp"
#include "shell/api.hpp"

namespace corvane_windows::preview {

inline constexpr std::string_view preview_label_prefix = "browser-";
inline constexpr std::size_t preview_label_min = 8;
inline constexpr std::size_t preview_label_max = 64;
// More previews than this at once are refused.
inline constexpr std::size_t preview_limit = 4;
inline constexpr std::string_view browser_profile_dir = "browser-profile";
inline constexpr std::string_view preview_state_event = "preview:state";

inline constexpr std::string_view invalid_preview_id = "Invalid browser view identifier";
inline constexpr std::string_view invalid_browser_address = "Invalid browser address";
inline constexpr std::string_view browser_address_refused =
    "Browser previews require an HTTP or HTTPS page";
inline constexpr std::string_view too_many_previews = "Too many browser previews";
inline constexpr std::string_view workbench_window_closed = "Workbench window is closed";
inline constexpr std::string_view browser_state_unavailable = "Browser state unavailable";
inline constexpr std::string_view preview_view_closed = "Browser view is closed";
inline constexpr std::string_view invalid_preview_owner = "Invalid browser owner";
inline constexpr std::string_view invalid_preview_bounds = "Invalid browser bounds";

// ---- Rules --------------------------------------------------------------------------------------

// "browser-" then ASCII letters, digits and dashes, 8 to 64 bytes in all.
bool is_preview_id(std::string_view id);
// What the preview limit counts: any web view whose label starts with "browser-".
bool counts_as_preview(std::string_view label);
// An http(s) address with a host and no user info, on none of the shell's own local hosts. The
// parsed URL's text is what the host uses from then on.
Result<Url> parse_browser_url(std::string_view text);
// A bound is finite, not negative (negative zero passes) and at most 100000.
bool is_preview_bound(double value);

// ---- Hooks of every preview web view ------------------------------------------------------------

bool browser_navigation_filter(const Url& target);
bool refuse_download(const shell::WebviewHandle& webview, const Url& source);
// Sends "preview:state" to the main web view for each load start and finish of the preview.
void emit_preview_state(const shell::AppHandle& app, const std::string& id, const std::string& url,
                        shell::PageLoadEvent event);

// ---- Commands -----------------------------------------------------------------------------------

// The preview with this identifier, if it is a child of the main window.
Result<shell::WebviewHandle> browser_webview(const shell::AppHandle& app, std::string_view id);

// Opens a hidden preview at (0, 0), 1 x 1, until preview_bounds places and shows it.
Status preview_open(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                    const std::string& id, const std::string& url);
Status preview_bounds(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                      const std::string& id, double x, double y, double width, double height,
                      bool visible);
Status preview_reload(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                      const std::string& id);
Status preview_navigate(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                        const std::string& id, const std::string& url);
Status preview_close(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                     const std::string& id);
// Closes every preview of the main window and empties both preview stores.
Status preview_reset(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                     Documents& documents);

}  // namespace corvane_windows::preview
