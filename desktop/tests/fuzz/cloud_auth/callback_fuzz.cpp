// Random callback addresses and bodies through the sign-in window's navigation hook, with the
// window on a page chosen by the input. The first byte picks the page and whether the rest is a
// whole address or the body of a callback. Nothing may crash, a callback is never let through,
// and a result is only ever emitted for a page on the maker's origins with a well-formed token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud_auth/cloud_window.hpp"
#include "common/url.hpp"
#include "context/maker_hosts.hpp"
#include "shell/api.hpp"
#include "shell/headless/control.hpp"

namespace {

using namespace corvane_windows;

constexpr std::string_view id = "0f8b5c1e-3a4d-4e6f-9a0b-1c2d3e4f5a6b";
const std::string label = "cloud-" + std::string(id);

constexpr std::string_view pages[] = {
    "https://corvane.dev/api/cloud-auth/github",
    "https://accounts.corvane.dev/done",
    "https://github.com/login",
    "http://corvane.dev/",
    "https://accounts.corvane.dev:8443/",
    "https://x.corvane.dev/",
    "about:blank",
    "https://user:pw@corvane.dev:443/",
};

std::string encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

shell::AppHandle fresh_app() {
  shell::headless::reset_session();
  shell::AppHandle app =
      shell::headless::build_app_without_context(shell::create_app_builder()).value();
  for (const std::string& name : {std::string("main"), label}) {
    shell::WebviewWindowOptions options;
    options.label = name;
    (void)shell::create_webview_window(app, std::move(options));
  }
  return app;
}

bool is_maker_page(const Url& page) {
  const auto host = url_host(page);
  return url_scheme(page) == "https" && url_port_or_known_default(page) == 443 && host &&
         (*host == maker_hosts::web_host || *host == maker_hosts::accounts_host);
}

bool is_token(const Json& data) {
  const Json* type = json_object_get(data, "type");
  const Json* provider = json_object_get(data, "provider");
  return type != nullptr && provider != nullptr && *type == "tarvik-cloud-token" &&
         *provider == "github";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const shell::AppHandle app = fresh_app();
  // Each input starts with nothing recorded: the records of earlier ones would pile up for the
  // whole run and slow every input down.
  shell::headless::clear_calls_and_events();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view page = pages[(data[0] >> 1) % std::size(pages)];
  const std::string target_text =
      (data[0] & 1) != 0 ? std::string(cloud_auth::callback_prefix) + encode_component(rest)
                         : std::string(rest);
  const Result<Url> target = parse_url(target_text);
  if (!target) return 0;

  shell::headless::set_webview_url(label, std::string(page));
  const std::size_t before = shell::headless::emitted_events().size();
  const bool allowed =
      cloud_auth::authorization_navigation_handler({app, label, std::string(id)}, *target);
  const auto events = shell::headless::emitted_events();

  const bool is_callback = url_scheme(*target) == cloud_auth::callback_scheme;
  if (is_callback && allowed) __builtin_trap();
  if (!is_callback && events.size() != before) __builtin_trap();
  if (events.size() > before + 1) __builtin_trap();
  if (events.size() == before + 1) {
    const auto& event = events.back();
    if (!is_maker_page(parse_url(page).value())) __builtin_trap();
    if (url_serialization(*target).size() > cloud_auth::callback_url_limit) __builtin_trap();
    if (event.label != "main" || event.event != cloud_auth::cloud_result_event) __builtin_trap();
    if (event.payload["id"] != id || !is_token(event.payload["data"])) __builtin_trap();
  }
  if (allowed) {
    const auto host = url_host(*target);
    if (url_scheme(*target) != "https" || url_port_or_known_default(*target) != 443 ||
        !url_username(*target).empty() || url_password(*target) || !host ||
        (*host != "github.com" && *host != maker_hosts::web_host &&
         *host != maker_hosts::accounts_host)) {
      __builtin_trap();
    }
  }
  return 0;
}
