// The sign-in window's script and hooks, and the event that carries a result to the page.
#include <optional>
#include <string>
#include <utility>

#include "cloud_auth/cloud_window.hpp"
#include "context/maker_hosts.hpp"
#include "main/main_window.hpp"

namespace corvane_windows::cloud_auth {

namespace {

bool is_maker_host(std::string_view host) {
  return host == maker_hosts::web_host || host == maker_hosts::accounts_host;
}

bool is_navigable_host(std::string_view host) {
  return host == github_web_host || is_maker_host(host);
}

bool is_string_member(const Json& value, std::string_view key, std::string_view expected) {
  const Json* member = json_object_get(value, key);
  return member != nullptr && member->is_string() &&
         member->get_ref<const std::string&>() == expected;
}

// Only a document on one of the maker's own origins (https, port 443) may deliver a result.
bool may_deliver_callback(const Url& current) {
  if (url_scheme(current) != "https") return false;
  const std::optional<std::string_view> host = url_host(current);
  if (!host || !is_maker_host(*host)) return false;
  return url_port_or_known_default(current) == 443;
}

// Checks a callback and emits its result; any failed check ends it without a trace.
void take_callback(const AuthorizationNavigationState& state, const Url& target) {
  const std::optional<shell::WebviewWindow> window =
      shell::get_webview_window(state.app, state.label);
  if (!window) return;
  // The callback never loads, so the document still shown is the one that asked for it.
  const Result<Url> current = shell::webview_url(window->webview);
  if (!current || !may_deliver_callback(*current)) return;
  if (url_serialization(target).size() > callback_url_limit) return;
  std::optional<std::string> data;
  for (auto& [key, value] : url_query_pairs(target)) {
    if (key == "data") {
      data = std::move(value);
      break;
    }
  }
  if (!data) return;
  Result<Json> result = parse_json(*data);
  if (!result) return;
  if (!is_string_member(*result, "type", cloud_token_type)) return;
  if (!is_string_member(*result, "provider", cloud_provider)) return;
  emit_cloud_result(state.app, state.id, std::move(result).value());
}

// The window already has an own "opener" (enumerable, as every attribute of the window), so
// leaving out the flags would keep it enumerable: they are given in full.
std::string build_opener_script() {
  const std::string web_origin = "https://" + std::string(maker_hosts::web_host);
  const std::string accounts_origin = "https://" + std::string(maker_hosts::accounts_host);
  return "(function(){if(window!==window.top)return;var o=location.origin;if(o!==\"" + web_origin +
         "\"&&o!==\"" + accounts_origin +
         "\")return;Object.defineProperty(window,\"opener\",{configurable:true,enumerable:false,"
         "writable:false,value:{postMessage:"
         "function(data){if(data!==null&&data!==undefined&&data.type===\"" +
         std::string(cloud_token_type) + "\"&&data.provider===\"" + std::string(cloud_provider) +
         "\"){location.href=\"" + std::string(callback_prefix) +
         "\"+encodeURIComponent(JSON.stringify(data));}}}});})();";
}

}  // namespace

const std::string& authorization_opener_script() {
  static const std::string script = build_opener_script();
  return script;
}

bool authorization_navigation_handler(const AuthorizationNavigationState& state,
                                      const Url& target) {
  if (url_scheme(target) == callback_scheme) {
    take_callback(state, target);
    return false;
  }
  if (url_scheme(target) != "https") return false;
  if (url_port_or_known_default(target) != 443) return false;
  if (!url_username(target).empty()) return false;
  if (url_password(target)) return false;
  const std::optional<std::string_view> host = url_host(target);
  return host && is_navigable_host(*host);
}

void authorization_window_event_handler(const AuthorizationWindowState& state,
                                        const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::destroyed) return;
  Json closed = Json::object();
  json_object_insert(closed, "type", Json(std::string(cloud_token_type)));
  json_object_insert(closed, "provider", Json(std::string(cloud_provider)));
  json_object_insert(closed, "success", Json(false));
  json_object_insert(closed, "error", Json(std::string(window_closed_error)));
  emit_cloud_result(state.app, state.id, std::move(closed));
}

void emit_cloud_result(const shell::AppHandle& app, const std::string& id, Json data) {
  Json payload = Json::object();
  json_object_insert(payload, "id", Json(id));
  json_object_insert(payload, "data", std::move(data));
  (void)shell::emit_to_webview(app, main_window_label, cloud_result_event, std::move(payload));
}

}  // namespace corvane_windows::cloud_auth
