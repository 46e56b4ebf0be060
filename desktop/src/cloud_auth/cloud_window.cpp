#include "cloud_auth/cloud_window.hpp"

#include <mutex>
#include <utility>

#include "context/maker_hosts.hpp"
#include "main/caller_guard.hpp"
#include "preview/refuse_new_window.hpp"

namespace corvane_windows::cloud_auth {

namespace {

bool is_hex_or_dash(char byte) {
  return byte == '-' || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
         (byte >= 'A' && byte <= 'F');
}

bool authorization_active(const shell::AppHandle& app) {
  for (const auto& [label, webview] : shell::list_webviews(app)) {
    if (label.starts_with(cloud_label_prefix)) return true;
  }
  return false;
}

// The check for an open sign-in window and the building of a new one happen under this lock, so
// two overlapping opens cannot both pass the check and leave two windows. It is only taken on
// workers (or by a caller that runs the command in the loop); nothing on the loop waits for it.
std::mutex& opening_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string authorization_address() {
  return "https://" + std::string(maker_hosts::web_host) + std::string(authorization_path);
}

Result<std::string> cloud_window_label(std::string_view id) {
  if (id.size() != authorization_id_length)
    return make_error(std::string(invalid_authorization_id));
  for (char byte : id) {
    if (!is_hex_or_dash(byte)) return make_error(std::string(invalid_authorization_id));
  }
  return std::string(cloud_label_prefix) + std::string(id);
}

Status cloud_open(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                  const std::string& id) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  Result<std::string> label = cloud_window_label(id);
  if (!label) return std::move(label).take_error();

  const std::lock_guard lock(opening_mutex());
  if (authorization_active(app)) return make_error(std::string(authorization_already_active));
  Result<Url> address = parse_url(authorization_address());
  if (!address) return std::move(address).take_error();

  shell::WebviewWindowOptions options;
  options.label = *label;
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::external, url_serialization(*address)};
  options.title = std::string(authorization_window_title);
  options.width = authorization_window_width;
  options.height = authorization_window_height;
  options.init_scripts.push_back(shell::InitScript{authorization_opener_script(), true});
  options.hooks.on_new_window = preview::refuse_new_window;
  options.hooks.on_navigation =
      [state = AuthorizationNavigationState{app, *label, id}](const Url& target) {
        return authorization_navigation_handler(state, target);
      };
  Result<shell::WebviewWindow> built = shell::create_webview_window(app, std::move(options));
  if (!built) return std::move(built).take_error();

  shell::on_window_event(
      built->window, [state = AuthorizationWindowState{app, id}](const shell::WindowHandle&,
                                                                 const shell::WindowEvent& event) {
        authorization_window_event_handler(state, event);
      });
  return {};
}

Status cloud_close(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                   const std::string& id) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  Result<std::string> label = cloud_window_label(id);
  if (!label) return std::move(label).take_error();
  std::optional<shell::WebviewWindow> found = shell::get_webview_window(app, *label);
  if (!found) return {};
  // A normal close request, as the user's: the destroyed event then sends the closing result.
  return shell::close_window(found->window);
}

}  // namespace corvane_windows::cloud_auth
