/*
 * Assembles the application context from values fixed at build time: names and version, the
 * content security policy of the app's own pages, the self-update plug-in settings, the window
 * icon and the access tables. build_app_context fills AppSettings first. It then parses the
 * development server address and the version string and builds the access authority, returning the
 * first error it meets. The asset store it is given is copied into a shared, const store held by
 * the context. Failing to decode the icon leaves it absent and does not fail the build.
 */
#include "context/app_context.hpp"

#include <utility>

#include "context/local_names.hpp"
#include "context/maker_hosts.hpp"

namespace corvane_windows {

namespace {

constexpr std::string_view product_name = "Tarvik windows";
constexpr std::string_view app_version = "0.5.0";
constexpr std::string_view app_identifier = "com.corvane.tarvik.windows";
constexpr std::string_view package_name = "corvane-windows";
constexpr std::string_view dev_server_address = "http://localhost:1420/";
constexpr std::string_view frontend_dir = "../frontend/dist";

// The minisign public key (key id FBA29A6120158598) that update signatures must verify against:
// the base64 of the whole key file, comment line and key line.
constexpr std::string_view update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkJBMjlBNjEyMDE1ODU5OApSV1NZaFJVZ1lacWkr"
    "MStLc3NNQWp4dkxlRXU5Tzk3aGt2ZkRLQW9zVmlsb2pRT0E2SjNpREY2Rwo=";
// Checks the length of the embedded key text, so a shortened or lengthened literal fails to
// compile.
static_assert(update_public_key.size() == 152);

std::string text(std::string_view view) {
  return std::string(view);
}

}  // namespace

// Joins the directives with "; " in the order listed, each written as its name, a space and its
// sources. For example, the first two give "default-src 'self'; script-src 'self' 'unsafe-eval'".
std::string app_content_security_policy() {
  // The local asset host is allowed for images over http only. The preview host appears in
  // frame-src with both http and https.
  const std::string asset_origin = "http://" + text(shell::local_asset_host);
  const std::string preview_host = text(shell::local_preview_host);
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", "'self' 'unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' https: http: asset: " + asset_origin + " data: blob:"},
      {"media-src", "'self' https: http: blob: data:"},
      {"connect-src", "'self' ipc: https: http:"},
      {"font-src", "'self'"},
      {"object-src", "'none'"},
      {"worker-src", "'self' blob:"},
      {"frame-src",
       "'self' blob: tarvik-preview: http://" + preview_host + " https://" + preview_host},
      {"base-uri", "'self'"},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    policy += ' ';
    policy += sources;
  }
  return policy;
}

std::map<std::string, Json> app_plugin_settings() {
  Json updater = Json::object();
  // Builds the single update manifest address from the release host and a fixed path.
  updater["endpoints"] =
      Json::array({"https://" + text(maker_hosts::release_host) + "/windows/latest.json"});
  updater["pubkey"] = text(update_public_key);
  updater["windows"] = Json::object({{"installMode", "passive"}});
  std::map<std::string, Json> settings;
  settings.emplace("updater", std::move(updater));
  return settings;
}

Result<AppContext> build_app_context(AssetStore asset_store) {
  AppSettings settings;
  settings.product_name = text(product_name);
  settings.version = text(app_version);
  settings.identifier = text(app_identifier);
  settings.content_security_policy = app_content_security_policy();

  // The constant address is still parsed at run time; if it does not parse, the parser's message
  // is returned as an error.
  Result<Url> dev_server_url = parse_url(dev_server_address);
  if (!dev_server_url) {
    return make_error("Invalid development server address: " + dev_server_url.error());
  }
  settings.dev_server_url = std::move(dev_server_url).value();
  settings.frontend_dir = text(frontend_dir);
  settings.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};
  settings.sidecar_binaries = {"binaries/corvane-agent"};
  settings.plugin_settings = app_plugin_settings();

  // The store was passed by value, and this copies it into shared ownership as a const object.
  auto store = std::make_shared<const AssetStore>(asset_store);

  // The icon is decoded at a size derived from the system's large icon size. The result is nullopt
  // when decoding fails.
  std::optional<RgbaImage> icon =
      decode_window_icon(compiled_window_icon(), window_icon_size(system_large_icon_size()));

  Result<SemanticVersion> version = parse_semantic_version(settings.version);
  if (!version) return make_error("Invalid application version: " + version.error());
  // The authors and description fields are left empty.
  PackageIdentity identity{settings.product_name, std::move(version).value(), "", "",
                           text(package_name)};

  Result<AccessAuthority> access = build_access_authority();
  if (!access) return std::move(access).take_error();

  // The last empty brace leaves global_api_scripts empty.
  return AppContext{std::move(settings),       std::move(identity), std::move(icon),
                    std::move(access).value(), std::move(store),    {}};
}

}  // namespace corvane_windows
