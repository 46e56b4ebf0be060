// Frames to the agent, lines from it, and the events that carry them to the page.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_bridge.hpp"
#include "main/caller_guard.hpp"

namespace corvane_windows {

Error agent_queue_error() {
  return make_error(std::string(agent_queue_full_or_closed));
}

Status agent_send(const shell::WebviewHandle& caller, AgentState& state, std::string frame,
                  const Url* caller_page) {
  if (Status admitted = ensure_workbench_caller(caller, caller_page); !admitted) return admitted;
  if (frame.size() > agent_frame_limit || frame.find('\n') != std::string::npos) {
    return make_error(std::string(agent_frame_bad_delimiter));
  }
  // Checked, not parsed: the agent gets the text exactly as the page wrote it.
  if (Status valid = validate_json(frame); !valid) return valid;
  if (!frame_has_string_type(frame)) return make_error(std::string(agent_frame_type_required));
  auto process = state.process->lock();
  if (!process) return make_error(std::string(agent_state_unavailable));
  auto& stored = **process;
  if (!stored) return make_error(std::string(agent_not_running));
  if (!stored->input.try_put(std::move(frame))) return agent_queue_error();
  return {};
}

void agent_stdin_writer(FrameReceiver frames, os::PipeEnd input) {
  // Everything queued goes out per wake-up, each frame followed by its line feed, in one
  // gathered write where the pipe takes it all.
  std::vector<std::string> batch;
  std::vector<std::string_view> pieces;
  while (frames.wait_take_all(batch)) {
    pieces.clear();
    std::size_t bytes = 0;
    for (const std::string& frame : batch) {
      pieces.emplace_back(frame);
      pieces.emplace_back("\n");
      bytes += frame.size();
    }
    if (!os::write_pipe_gathered(input, pieces)) break;
    frames.written(batch.size(), bytes);
  }
  frames.release();
  input.close();
}

void agent_stderr_drain(os::PipeEnd error) {
  char buffer[4096];
  for (;;) {
    Result<std::size_t> got = os::read_pipe(error, buffer, sizeof buffer);
    if (!got || *got == 0) break;
  }
  error.close();
}

void agent_stdout_reader(shell::AppHandle app, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                         os::PipeEnd output, std::uint64_t generation) {
  const auto stale = [&] { return counter->load() != generation; };
  try {
    relay_agent_lines(output, generation, stale, [&](std::string text) {
      // While the page is behind, this reader waits and the agent blocks writing into its own
      // pipe: nothing is dropped and nothing piles up in the host.
      if (!shell::wait_for_event_room(app, text.size(), stale)) return false;
      (void)shell::emit_to_webview_text(app, main_window_label, kernel_message_event,
                                        std::move(text));
      return true;
    });
  } catch (const std::bad_alloc&) {
    // No room for a line or its payload: the run ends like after a bad line, and the page hears.
  }  // the line buffer goes before the run is stopped
  Result<std::shared_ptr<AgentState>> state = shell::managed_state<AgentState>(app);
  if (state && stop_agent(**state, generation)) {
    Json payload = Json::object();
    json_object_insert(payload, "generation", Json(generation));
    json_object_insert(payload, "reason", Json(std::string(agent_exit_reason)));
    (void)shell::emit_to_webview(app, main_window_label, kernel_exit_event, std::move(payload));
  }
  counter.reset();
  output.close();
}

}  // namespace corvane_windows
