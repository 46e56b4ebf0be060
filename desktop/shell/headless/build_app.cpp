/*
 * Builds the app from a full application context: the builder is adopted with the context in
 * shared ownership, then its core gets the access tables, the package identity and the plug-ins.
 */
#include <memory>
#include <utility>

#include "context/app_context.hpp"
#include "shell/headless/headless_state.hpp"

namespace corvane_windows::shell {

Result<AppHandle> build_app(AppBuilder builder, AppContext context) {
  auto shared = std::make_shared<AppContext>(std::move(context));
  auto built = adopt_built_app(std::move(builder), shared);
  if (!built) return built;
  ShellCore& core = built->state->core;
  // The aliasing constructor points at the context's access tables but shares ownership of the
  // whole context, so the context lives as long as core.access does.
  core.access = std::shared_ptr<const AccessAuthority>(shared, &shared->access_tables);
  core.identity = ShellIdentity{shared->package_identity.name, shared->settings.version,
                                shared->settings.identifier};
  install_plugins(core, shared->settings.plugin_settings);
  return built;
}

}  // namespace corvane_windows::shell
