#include "shell/plugins/updater/updater_plugin.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/shell_core.hpp"
#include "shell/plugins/updater/updater.hpp"

namespace corvane_windows::shell {

namespace {

namespace fs = std::filesystem;
using updater::UpdaterConfig;

// An update that check found, held by the page as a resource until it closes it.
struct PendingUpdate {
  updater::UpdateOffer offer;
  // Set when the page closes the update. Its transfer reads it and ends; the install step reads it
  // once more before the rename, and a close that comes after that finds the update installed.
  std::atomic<bool> closed = false;
  std::mutex mutex;
  bool busy = false;  // a download or install of it is running
  std::unique_ptr<updater::VerifiedDownload> download;
  bool installed = false;
};

// What the resource table holds for an update: closing the resource drops it, which closes the
// update while a task may still hold the update itself.
struct UpdateResource {
  std::shared_ptr<PendingUpdate> update;
  explicit UpdateResource(std::shared_ptr<PendingUpdate> opened) : update(std::move(opened)) {}
  UpdateResource(const UpdateResource&) = delete;
  UpdateResource& operator=(const UpdateResource&) = delete;
  ~UpdateResource() { update->closed = true; }
};

struct UpdaterState {
  UpdaterPlugin plugin;
  Result<UpdaterConfig> config = make_error("the updater is not configured");
  // The resources this plug-in handed out; the resource table owns them.
  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<UpdateResource>> updates;
};

std::string closed_update_text(std::uint64_t rid) {
  return "update " + std::to_string(rid) +
         " was closed: its download was dropped and nothing was installed";
}

Result<UpdaterConfig> config_from_settings(const UpdaterPlugin& plugin, const Json& settings,
                                           const std::string& version) {
  UpdaterConfig config;
  if (!settings.is_object()) return make_error("the updater has no settings");
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array()) {
    return make_error("the updater settings name no endpoints");
  }
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return make_error("an updater endpoint is not a string");
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return make_error("the updater settings hold no public key");
  }
  auto key = updater::parse_encoded_minisign_public_key(pubkey->get<std::string>());
  if (!key) return std::move(key).take_error();
  config.public_key = *key;
  auto current = parse_semantic_version(version);
  if (!current) return std::move(current).take_error();
  config.current_version = std::move(*current);
  if (plugin.install_path) {
    config.install_path = *plugin.install_path;
  } else {
    std::error_code error;
    config.install_path = fs::read_symlink("/proc/self/exe", error);
    if (error) return make_error("cannot find the running executable: " + error.message());
  }
  config.description_limits.ca_bundle = plugin.ca_bundle;
  config.artifact_limits.ca_bundle = plugin.ca_bundle;
  if (plugin.max_artifact_bytes) config.artifact_limits.max_body_bytes = *plugin.max_artifact_bytes;
  return config;
}

struct NamedUpdate {
  std::uint64_t rid = 0;
  std::shared_ptr<PendingUpdate> update;
};

// The update the page names by its resource number, if it is still open. A number that is no
// resource number at all is a bad argument, not a name to be rounded to an open update.
Result<NamedUpdate> find_update(ShellCore& core, UpdaterState& state, const Invoke& invoke) {
  auto number = command_arg_number(invoke, "rid");
  if (!number) return std::move(number).take_error();
  const auto rid = whole_id(*number);
  if (!rid) {
    // The number as the page wrote it.
    return make_error(
        invalid_args_text(invoke, "rid",
                          "expected a resource number (a whole number from 0 to 2^53 - 1), found " +
                              write_json(invoke.args.at("rid"))));
  }
  std::shared_ptr<UpdateResource> resource;
  {
    std::lock_guard lock(state.mutex);
    auto found = state.updates.find(*rid);
    if (found != state.updates.end()) resource = found->second.lock();
  }
  // A closed resource is gone from the table even while a task still holds its update.
  if (resource) {
    auto table = core.resources.lock_ignoring_poison();
    auto entry = table->entries.find(*rid);
    if (entry == table->entries.end() || entry->second.get() != resource.get()) resource.reset();
  }
  if (!resource) {
    return make_error("no open update has the resource number " + std::to_string(*rid));
  }
  return NamedUpdate{*rid, resource->update};
}

// Claims the update for one task at a time.
struct BusyClaim {
  std::shared_ptr<PendingUpdate> update;
  explicit BusyClaim(std::shared_ptr<PendingUpdate> claimed) : update(std::move(claimed)) {}
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  ~BusyClaim() {
    std::lock_guard lock(update->mutex);
    update->busy = false;
  }
};

Result<std::unique_ptr<BusyClaim>> claim(std::shared_ptr<PendingUpdate> update) {
  std::lock_guard lock(update->mutex);
  if (update->busy) return make_error("this update is already being downloaded or installed");
  if (update->installed) return make_error("this update has already been installed");
  update->busy = true;
  return std::make_unique<BusyClaim>(std::move(update));
}

void check(ShellCore& core, UpdaterState& state, Invoke invoke) {
  if (!state.config) {
    invoke_reject(invoke, state.config.error());
    return;
  }
  auto found = updater::check_for_update(*state.config);
  if (!found) {
    invoke_reject(invoke, found.error());
    return;
  }
  if (!*found) {
    invoke_resolve(invoke, nullptr);
    return;
  }
  auto update = std::make_shared<PendingUpdate>();
  update->offer = std::move(**found);
  const updater::ReleaseDescription& release = update->offer.release;
  Json answer = {{"version", release.version_text},
                 {"currentVersion", core.identity.version},
                 {"notes", release.notes},
                 {"date", release.date},
                 {"target", state.config->target}};
  auto resource = std::make_shared<UpdateResource>(std::move(update));
  std::lock_guard lock(state.mutex);
  const std::uint64_t rid = add_resource(core, resource);
  state.updates[rid] = resource;
  std::erase_if(state.updates, [](const auto& entry) { return entry.second.expired(); });
  answer["rid"] = rid;
  invoke_resolve(invoke, std::move(answer));
}

Status download(UpdaterState& state, PendingUpdate& update, const Invoke& invoke,
                std::uint64_t rid) {
  {
    std::lock_guard lock(update.mutex);
    if (update.download) return {};  // already downloaded and verified
  }
  const AppHandle app = invoke.app;
  const std::string label = invoke.webview.label;
  auto downloaded = updater::download_update(
      *state.config, update.offer,
      [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        Json payload = {{"rid", rid}, {"received", received}, {"total", nullptr}};
        if (total) payload["total"] = *total;
        (void)emit_to_webview(app, label, update_progress_event, std::move(payload));
      },
      &update.closed);
  // A close either ended the transfer or came after it; the download goes either way.
  if (update.closed) return make_error(closed_update_text(rid));
  if (!downloaded) return std::move(downloaded).take_error();
  std::lock_guard lock(update.mutex);
  update.download = std::move(*downloaded);
  return {};
}

Status install(UpdaterState& state, PendingUpdate& update, std::uint64_t rid) {
  std::lock_guard lock(update.mutex);
  if (!update.download) return make_error("this update has not been downloaded yet");
  // The last moment a close stops the update: past this, the rename goes ahead.
  if (update.closed) {
    update.download.reset();  // removed before the page hears of it
    return make_error(closed_update_text(rid));
  }
  Status installed = updater::install_update(*state.config, *update.download);
  if (installed) update.installed = true;
  return installed;
}

enum class Steps { download, install, both };

Status run_steps(UpdaterState& state, const std::shared_ptr<PendingUpdate>& update, Steps steps,
                 const Invoke& invoke, std::uint64_t rid) {
  auto claimed = claim(update);
  if (!claimed) return std::move(claimed).take_error();
  if (update->closed) return make_error(closed_update_text(rid));
  if (steps != Steps::install) {
    if (Status done = download(state, *update, invoke, rid); !done) return done;
  }
  if (steps != Steps::download) {
    if (Status done = install(state, *update, rid); !done) return done;
  }
  return {};
}

ShellCommand update_command(const std::shared_ptr<UpdaterState>& state, Steps steps) {
  return [state, steps](ShellCore& core, Invoke& invoke) {
    if (!state->config) {
      invoke_reject(invoke, state->config.error());
      return;
    }
    auto named = find_update(core, *state, invoke);
    if (!named) {
      invoke_reject(invoke, named.error());
      return;
    }
    spawn_async_command(std::move(invoke), [state, steps, named = *named](Invoke task) {
      const Status done = run_steps(*state, named.update, steps, task, named.rid);
      // The update is free again before the page hears of it: its next call may come at once.
      if (done) {
        invoke_resolve(task, nullptr);
      } else {
        invoke_reject(task, done.error());
      }
    });
  };
}

void install_updater(const UpdaterPlugin& plugin, ShellCore& core, const Json& settings) {
  auto state = std::make_shared<UpdaterState>();
  state->plugin = plugin;
  state->config = config_from_settings(plugin, settings, core.identity.version);
  core.shell_commands["updater.check"] = [state](ShellCore& shell, Invoke& invoke) {
    spawn_async_command(std::move(invoke),
                        [state, &shell](Invoke task) { check(shell, *state, std::move(task)); });
  };
  core.shell_commands["updater.download"] = update_command(state, Steps::download);
  core.shell_commands["updater.install"] = update_command(state, Steps::install);
  core.shell_commands["updater.download_and_install"] = update_command(state, Steps::both);
}

}  // namespace

UpdaterPluginBuilder& UpdaterPluginBuilder::install_path(fs::path path) {
  plugin_.install_path = std::move(path);
  return *this;
}

UpdaterPluginBuilder& UpdaterPluginBuilder::ca_bundle(fs::path path) {
  plugin_.ca_bundle = std::move(path);
  return *this;
}

UpdaterPluginBuilder& UpdaterPluginBuilder::max_artifact_bytes(std::uint64_t bytes) {
  plugin_.max_artifact_bytes = bytes;
  return *this;
}

void add_updater_plugin(AppBuilder& builder, UpdaterPlugin plugin) {
  add_plugin(builder, ShellPlugin{"updater", [plugin = std::move(plugin)](ShellCore& core,
                                                                          const Json& settings) {
                                    install_updater(plugin, core, settings);
                                  }});
}

}  // namespace corvane_windows::shell
