// The host's command handler: recognises the page's commands by name, takes their arguments and
// runs their bodies, in the call or as a task on the shell's async runtime.
#pragma once

#include <span>
#include <string_view>

#include "shell/api.hpp"

namespace corvane_windows {

enum class CommandRun { in_call, task };

struct CommandRow {
  std::string_view name;
  CommandRun run;
  // Takes the arguments, runs the body and answers the invoke; a task row does this on the
  // async runtime.
  void (*handle)(shell::Invoke&);
};

// The host's commands, grouped by name length (rows of one length keep their matching order).
std::span<const CommandRow> host_commands();

// true: the name is one of the host's commands and the call is answered, or a task will answer
// it. false: the shell answers with its command-not-found error.
bool dispatch_command(shell::Invoke invoke);

// dispatch_command over another table (ordered by name length like host_commands).
bool dispatch_from(std::span<const CommandRow> table, shell::Invoke invoke);

}  // namespace corvane_windows
