// The page command that restarts the whole application.
#pragma once

#include "agent/agent_state.hpp"
#include "common/result.hpp"
#include "shell/api.hpp"

namespace corvane_windows {

// Stops the agent, then has the shell end this process and start a new instance. Answers only
// when the caller is refused; otherwise it does not return.
Status restart_app(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                   AgentState& state);

}  // namespace corvane_windows
