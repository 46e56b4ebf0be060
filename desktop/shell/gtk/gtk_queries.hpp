// What the GTK backend takes of the package identity, and the shell commands it answers itself.
#pragma once

#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell::gtk {

// Program name and application name; before GTK opens the display.
void apply_program_identity(const ShellContext&);

// The window class, the access tables, the application queries' answers and the shell's own
// commands; once GTK has opened the display.
void install_shell_commands(AppState&);

}  // namespace corvane_windows::shell::gtk
