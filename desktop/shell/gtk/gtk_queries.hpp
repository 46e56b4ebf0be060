// What the GTK backend takes of the package identity, and the shell commands it answers itself.
#pragma once

#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell::gtk {

// Program name, application name and window class; before GTK opens the display.
void apply_program_identity(const ShellContext&);

// The access tables, the application queries' answers and the shell's own commands.
void install_shell_commands(AppState&);

}  // namespace corvane_windows::shell::gtk
