// The cloud sign-in window: a top-level window on the maker's authorization page whose posted
// result reaches the workbench page as the event "cloud:result", followed by a closing result
// when the window goes away.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "shell/api.hpp"

namespace corvane_windows::cloud_auth {

inline constexpr std::string_view cloud_label_prefix = "cloud-";
inline constexpr std::size_t authorization_id_length = 36;
inline constexpr std::string_view github_web_host = "github.com";
inline constexpr std::string_view authorization_path = "/api/cloud-auth/github";
inline constexpr std::string_view authorization_window_title = "GitHub authorization";
inline constexpr double authorization_window_width = 540;
inline constexpr double authorization_window_height = 660;

// Where the opener stand-in hands a result: this scheme, with the JSON text as the first "data"
// query pair. It is never loaded.
inline constexpr std::string_view callback_scheme = "tarvik-cloud-result";
inline constexpr std::string_view callback_prefix = "tarvik-cloud-result://callback/?data=";
inline constexpr std::size_t callback_url_limit = 32'768;

inline constexpr std::string_view cloud_result_event = "cloud:result";
inline constexpr std::string_view cloud_token_type = "tarvik-cloud-token";
inline constexpr std::string_view cloud_provider = "github";
inline constexpr std::string_view window_closed_error = "Authorization window closed";

inline constexpr std::string_view invalid_authorization_id = "Invalid cloud authorization identity";
inline constexpr std::string_view authorization_already_active =
    "Another cloud authorization is active";

// "https://" + the maker's web host + the authorization path.
std::string authorization_address();

// "cloud-" + `id`, when `id` is 36 bytes of "-" and ASCII hexadecimal digits (used unchanged).
Result<std::string> cloud_window_label(std::string_view id);

// Opens the sign-in window for `id`; answers once the window is built, not when it has loaded.
// At most one exists at a time, whatever its identity.
Status cloud_open(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                  const std::string& id);

// Asks the sign-in window of `id` to close; no such window is not an error. Its closing result
// follows from the window event hook.
Status cloud_close(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                   const std::string& id);

// ---- The window's script and hooks ---------------------------------------------------------

// One line of script, run at the start of every top document of the window: on the maker's two
// origins it gives the page a `window.opener` whose postMessage turns a token result into a
// navigation to the callback address.
const std::string& authorization_opener_script();

// Each hook holds its own copies; nothing is shared with the commands or the other hook.
struct AuthorizationNavigationState {
  shell::AppHandle app;
  std::string label;
  std::string id;
};
struct AuthorizationWindowState {
  shell::AppHandle app;
  std::string id;
};

// A callback is never loaded: it is checked and, if it passes, emitted. Any other target may
// load only over https on port 443, without user information, on GitHub's or the maker's hosts.
bool authorization_navigation_handler(const AuthorizationNavigationState& state, const Url& target);

// At the destroyed event, emits the closing result; every other event is ignored.
void authorization_window_event_handler(const AuthorizationWindowState& state,
                                        const shell::WindowEvent& event);

// Emits {"data": data, "id": id} as "cloud:result" to the main web view; a failed emission is
// ignored.
void emit_cloud_result(const shell::AppHandle& app, const std::string& id, Json data);

}  // namespace corvane_windows::cloud_auth
