// The self-update plug-in: the page's updater.check, updater.download, updater.install and
// updater.download_and_install commands, with progress events during a download. It reads its
// endpoints and public key from the context's "updater" plug-in settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "shell/api.hpp"

namespace corvane_windows::shell {

// Progress of a running download: {"rid": <update>, "received": <bytes>, "total": <bytes|null>}.
inline constexpr std::string_view update_progress_event = "updater:progress";

struct UpdaterPlugin {
  // Where an update is installed; none: the running executable.
  std::optional<std::filesystem::path> install_path;
  // Certificate authorities trusted instead of the system's; none: the system's.
  std::optional<std::filesystem::path> ca_bundle;
  // The largest artifact accepted; none: the updater's own limit.
  std::optional<std::uint64_t> max_artifact_bytes;
};

// Start-up takes the defaults; tests point the plug-in at their own stand-ins.
class UpdaterPluginBuilder {
 public:
  UpdaterPluginBuilder& install_path(std::filesystem::path path);
  UpdaterPluginBuilder& ca_bundle(std::filesystem::path path);
  UpdaterPluginBuilder& max_artifact_bytes(std::uint64_t bytes);
  UpdaterPlugin build() const { return plugin_; }

 private:
  UpdaterPlugin plugin_;
};

void add_updater_plugin(AppBuilder&, UpdaterPlugin);

}  // namespace corvane_windows::shell
