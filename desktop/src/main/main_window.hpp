// The main window "main" on the workbench page, and folding a second launch into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/api.hpp"

namespace corvane_windows {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_title = "Tarvik windows \u00b7 Tarvik AI";

// The main window's settings.
shell::WebviewWindowOptions main_window_options();

// The setup hook: creates the main window once the event loop is ready. A failure ends start-up.
Status setup_main_window(const shell::AppHandle& app);

// The application ends with the main window: once it is gone every other window closes too, and
// the last one to go ends the run loop (whose exit event stops the agent). Called with the main
// window as soon as it exists.
void end_app_with_main_window(const shell::AppHandle& app, const shell::WindowHandle& main);

// A second start of the program only brings the main window to the front; its arguments and
// working directory are not used.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace corvane_windows
