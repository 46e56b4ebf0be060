// The headless backend's application and builder records.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "shell/api.hpp"
#include "shell/core/shell_core.hpp"

namespace corvane_windows::shell {

struct AppBuilderState {
  ShellCore core;
  SecondInstanceCallback second_instance;
  std::map<std::string, UriSchemeHandler> schemes;
  SetupHook setup_hook;
};

struct AppState {
  ShellCore core;
  SecondInstanceCallback second_instance;
  std::map<std::string, UriSchemeHandler> schemes;
  SetupHook setup_hook;
  std::shared_ptr<void> context;  // the AppContext handed to build_app
};

// The product's access tables and the shell's own commands, for every app of the session.
void install_headless_commands(ShellCore&);

// The native-dialog plug-in's commands, answered from the session's dialog script.
void install_headless_dialogs(ShellCore&);
// Forgets the dialog script and the dialogs shown; part of starting a fresh session.
void reset_headless_dialogs();

// Takes the builder's parts into the session's app; build_app hands the context in erased so
// that only one source needs the context's definition.
Result<AppHandle> adopt_built_app(AppBuilder builder, std::shared_ptr<void> context);

}  // namespace corvane_windows::shell
