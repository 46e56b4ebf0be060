#include "main/restart_app.hpp"

#include <optional>

#include "agent/agent_bridge.hpp"
#include "main/caller_guard.hpp"

namespace corvane_windows {

Status restart_app(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                   AgentState& state) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) return admitted;
  // The agent is gone, its threads joined, before the shell starts the new instance.
  (void)stop_agent(state, std::nullopt);
  shell::restart_application(app);
}

}  // namespace corvane_windows
