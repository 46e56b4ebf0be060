// Start-up: assembles the application on the shell's builder, builds the application context on
// a thread with a large stack, builds the application and hands the main thread to the event
// loop.
#pragma once

#include <functional>

#include "common/result.hpp"
#include "context/app_context.hpp"
#include "context/asset_store.hpp"
#include "shell/api.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"

namespace corvane_windows {

inline constexpr std::size_t context_thread_stack_size = 0x800000;  // 8 MiB
inline constexpr const char* context_thread_name = "app-context";
inline constexpr int startup_failure_exit_code = 101;

using ContextBuilder = std::function<Result<AppContext>(AssetStore)>;

// What start-up assembles. The product uses the compiled-in store, dispatch_command,
// setup_main_window and build_app_context; the test and bench builds put their own front end,
// command layer or timing in.
struct HostParts {
  AssetStore assets;
  shell::CommandHandler commands;
  shell::SetupHook setup;
  ContextBuilder build_context;
  // The self-update plug-in as start-up adds it: its builder's defaults in the product.
  shell::UpdaterPlugin updater;
};

HostParts product_host_parts();

// Steps up to a built application. The error is the line start-up prints before it exits 101.
Result<shell::AppHandle> build_desktop_host(HostParts parts);

// Builds the application and runs the event loop, or prints the failure and exits 101.
[[noreturn]] void run_desktop_host(HostParts parts);

// The host's entry point.
[[noreturn]] void desktop_host_main();

// The event loop's per-event callback.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace corvane_windows
