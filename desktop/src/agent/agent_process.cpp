// Starting and stopping the agent.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "agent/agent_bridge.hpp"
#include "main/caller_guard.hpp"

namespace corvane_windows {

Result<std::filesystem::path> agent_executable_path() {
  Result<std::filesystem::path> host = os::current_executable_path();
  if (!host) return host;
  const std::filesystem::path directory = host->parent_path();
  if (directory.empty()) return make_error(std::string(agent_missing_app_directory));
  std::filesystem::path agent = directory / agent_executable_name;
  std::error_code error;
  const auto status = std::filesystem::status(agent, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return make_error(std::string(agent_executable_missing));
  }
  return agent;
}

Result<std::uint64_t> agent_start(const shell::WebviewHandle& caller, const shell::AppHandle& app,
                                  AgentState& state) {
  if (Status admitted = ensure_workbench_caller(caller); !admitted) {
    return std::move(admitted).take_error();
  }
  // The caller's window is asked for before the lock: the shell answers it from the event loop,
  // and the loop takes this lock when the host exits. Its failure is answered where the handle is
  // needed, after the steps that come first.
  const Result<std::uint64_t> native = [&caller]() -> Result<std::uint64_t> {
    Result<shell::WindowHandle> window = shell::webview_window(caller);
    if (!window) return std::move(window).take_error();
    return shell::window_native_handle(*window);
  }();
  // Held through every later step, so that a run is stored whole or not at all.
  auto process = state.process->lock();
  if (!process) return make_error(std::string(agent_state_unavailable));
  auto& stored = **process;
  if (stored) return state.generation->load();

  Result<std::filesystem::path> program = agent_executable_path();
  if (!program) return std::move(program).take_error();
  if (!native) return make_error(native.error());

  Result<os::StartedProcess> started = os::start_piped_process(
      {*program, std::string(agent_owner_window_variable), std::to_string(*native)});
  if (!started) return std::move(started).take_error();

  Result<os::ProcessJob> job = os::create_agent_job(*started);
  if (!job) {
    os::terminate_process(started->process, 1);
    os::wait_process(started->process);
    os::close_process(started->process);
    return std::move(job).take_error();  // the pipe ends close with `started`
  }

  os::PipeEnd input = std::move(started->input);
  os::PipeEnd output = std::move(started->output);
  os::PipeEnd error = std::move(started->error);
  FrameQueue queue = make_frame_queue();

  const std::uint64_t generation = state.generation->fetch_add(1) + 1;

  AgentProcess run;
  run.child = started->process;
  run.job = std::move(*job);
  run.input = std::move(queue.sender);
  // Thread bodies travel in std::function, which must be copyable: the move-only ends ride in
  // shared holders that each thread empties at its start.
  auto writer_ends = std::make_shared<std::pair<FrameReceiver, os::PipeEnd>>(
      std::move(queue.receiver), std::move(input));
  auto reader_end = std::make_shared<os::PipeEnd>(std::move(output));
  auto drain_end = std::make_shared<os::PipeEnd>(std::move(error));
  run.threads.push_back(spawn_thread([writer_ends] {
    agent_stdin_writer(std::move(writer_ends->first), std::move(writer_ends->second));
  }));
  JoinHandle reader = spawn_thread([app, counter = state.generation, reader_end, generation] {
    agent_stdout_reader(app, counter, std::move(*reader_end), generation);
  });
  run.threads.push_back(spawn_thread([drain_end] { agent_stderr_drain(std::move(*drain_end)); }));
  reader.detach();
  stored = std::move(run);
  return generation;
}

bool stop_agent(AgentState& state, std::optional<std::uint64_t> expected) {
  std::optional<AgentProcess> run;
  {
    // Teardown goes on even when an earlier holder failed; the mark stays as it is.
    auto process = state.process->lock_ignoring_poison();
    if (expected && *expected != state.generation->load()) return false;
    state.generation->fetch_add(1);
    run = std::exchange(*process, std::nullopt);
  }
  if (!run) return true;
  run->input.release();
  os::close_job(run->job);
  os::terminate_process(run->child, 1);
  os::wait_process(run->child);
  // One limit for both joins, counted from here.
  const auto until = std::chrono::steady_clock::now() + agent_thread_join_limit;
  const char* const roles[] = {"input writer", "error drain"};
  for (std::size_t i = 0; i < run->threads.size(); ++i) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               until - std::chrono::steady_clock::now());
    if (run->threads[i].join_within(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
      continue;
    }
    std::fprintf(stderr,
                 "agent stop: the %s has not ended within %lld s (a process outside the agent's "
                 "tree holds its pipe); leaving it\n",
                 i < std::size(roles) ? roles[i] : "agent thread",
                 static_cast<long long>(agent_thread_join_limit.count()));
    run->threads[i].detach();
  }
  os::close_process(run->child);
  return true;
}

}  // namespace corvane_windows
