/*
 * Assembles the shell application from a HostParts: the single-instance, dialog and updater
 * plug-ins, the agent and both preview states, the preview scheme, the command handler and the
 * setup hook. The application context is built on its own thread with an 8 MiB stack, and that
 * thread is joined before the shell builds the application around the finished context. Each
 * failure up to that point becomes one error line, which run_desktop_host prints before exiting
 * with 101. Once the loop runs, on_run_event stops the agent on the exit event.
 */
#include "main/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/agent_bridge.hpp"
#include "common/thread.hpp"
#include "main/dispatcher.hpp"
#include "main/main_window.hpp"
#include "preview/document_preview.hpp"
#include "preview/preview_state.hpp"

namespace corvane_windows {

namespace {

// The context thread's only work; anything but a finished context counts as its failure.
std::optional<AppContext> build_context_guarded(const ContextBuilder& build, AssetStore assets) {
  try {
    Result<AppContext> built = build(assets);
    if (built) return std::move(built).value();
  } catch (...) {
    // Whatever the builder throws: an exception leaving the thread would end the host without
    // the start-up failure line and exit code.
  }
  // Both a builder error and a caught exception end here as no context.
  return std::nullopt;
}

}  // namespace

HostParts product_host_parts() {
  return HostParts{compiled_asset_store(), dispatch_command, setup_main_window, build_app_context,
                   shell::UpdaterPluginBuilder().build()};
}

Result<shell::AppHandle> build_desktop_host(HostParts parts) {
  shell::AppBuilder builder = shell::create_app_builder();
  shell::add_single_instance_plugin(builder, on_second_instance);
  shell::add_dialog_plugin(builder);
  shell::add_updater_plugin(builder, std::move(parts.updater));
  // on_run_event later fetches this AgentState through managed_state to stop the agent at exit.
  shell::manage_state(builder, std::make_shared<AgentState>());
  shell::manage_state(builder, std::make_shared<preview::Documents>());
  shell::manage_state(builder, std::make_shared<preview::Browsers>());
  shell::register_uri_scheme_protocol(builder, std::string(preview::preview_scheme),
                                      preview::preview_protocol_handler);
  shell::set_command_handler(builder, std::move(parts.commands));
  shell::set_setup_hook(builder, std::move(parts.setup));

  // The thread writes this by reference, which holds only because the join below comes before any
  // read.
  std::optional<AppContext> context;
  Result<JoinHandle> thread =
      try_spawn_thread(ThreadSettings{context_thread_name, context_thread_stack_size},
                       [&context, build = std::move(parts.build_context), assets = parts.assets] {
                         context = build_context_guarded(build, assets);
                       });
  if (!thread) {
    return make_error("unable to create thread with 8MiB stack: " + thread.error());
  }
  thread->join();
  // Covers a builder error and a thrown exception alike, since both leave the optional empty.
  if (!context) return make_error("failed to create the application context");

  Result<shell::AppHandle> app = shell::build_app(std::move(builder), std::move(*context));
  if (!app) return make_error("Failed to initialize the desktop host: " + app.error());
  return app;
}

void run_desktop_host(HostParts parts) {
  Result<shell::AppHandle> app = build_desktop_host(std::move(parts));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    // _Exit does not flush stdio streams, so the line is flushed before it.
    std::fflush(stderr);
    // Nothing has been built that would need cleaning up.
    std::_Exit(startup_failure_exit_code);
  }
  // The main thread stays in the event loop from here, and on_run_event sees each run event.
  shell::run_app(*app, on_run_event);
}

void desktop_host_main() {
  run_desktop_host(product_host_parts());
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::exit) return;
  // The agent and everything it started end before the shell's own clean-up.
  Result<std::shared_ptr<AgentState>> state = shell::managed_state<AgentState>(app);
  // A missing agent state is handled like a start-up failure: the line is printed and the process
  // ends at once with 101, skipping the shell's clean-up.
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    std::fflush(stderr);
    std::_Exit(startup_failure_exit_code);
  }
  (void)stop_agent(**state, std::nullopt);
}

}  // namespace corvane_windows
