// The compiled-in application context: settings, package identity, default window icon, access
// tables and asset store, built once at start-up and read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/url.hpp"
#include "context/access_tables.hpp"
#include "context/asset_store.hpp"
#include "context/semantic_version.hpp"
#include "context/window_icon.hpp"

namespace corvane_windows {

using Json = nlohmann::json;

// Build-time values (dev server, front-end directory, bundle lists) are carried for the shell's
// packaging side; the running host reads only the run-time ones.
struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<Json> window_definitions;  // none: the host creates its windows itself
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_object_prototype = false;
  bool global_api_object = false;
  Url dev_server_url;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> sidecar_binaries;
  std::map<std::string, Json> plugin_settings;  // plug-in name -> its settings
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppSettings settings;
  PackageIdentity package_identity;
  std::optional<RgbaImage> default_window_icon;  // absent when the icon cannot be read
  AccessAuthority access_tables;
  std::shared_ptr<const AssetStore> asset_store;
  std::vector<std::string> global_api_scripts;  // none
};

// The content security policy of the application's own pages, one line.
std::string app_content_security_policy();

// The settings of the self-update plug-in, under its name "updater".
std::map<std::string, Json> app_plugin_settings();

// Builds the context from compiled-in constants; fails only if one of them does not parse.
Result<AppContext> build_app_context(AssetStore asset_store);

}  // namespace corvane_windows
