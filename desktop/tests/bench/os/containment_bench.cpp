// The cost of containment: starting the sample agent, and stopping it (close_job, then
// terminate, wait and close) when it is idle (the anchor), when a fork loop runs under it, and
// when grandchildren in new sessions and double-forked ones hold its pipes. `left` counts the
// stops after which a descendant was still there.
//
// A stop's iteration that does not finish within a minute (an agent that never answers) ends the
// program with 1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../../unit/os/process_watch.hpp"
#include "../step_limit.hpp"
#include "os/process.hpp"

namespace corvane_windows::os {
namespace {

std::string read_line(PipeEnd& pipe) {
  std::string line;
  char byte = 0;
  for (;;) {
    auto got = read_pipe(pipe, &byte, 1);
    if (!got || *got == 0 || byte == '\n') return line;
    line += byte;
  }
}

Containment chosen(int which) {
  return which == 0 ? process_containment() : Containment::process_group;
}

void label(benchmark::State& state, int which) {
  state.SetLabel(std::string(containment_name(chosen(which))));
}

void BM_Start(benchmark::State& state) {
  const Containment containment = chosen(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto started = start_piped_process({CORVANE_SAMPLE_AGENT, "", ""}, containment);
    auto job = create_agent_job(*started);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    started->input.close();
    close_job(*job);
    terminate_process(started->process, 1);
    wait_process(started->process);
    close_process(started->process);
  }
  label(state, static_cast<int>(state.range(0)));
}

enum Load { idle, fork_loop, grandchildren };

void BM_Stop(benchmark::State& state) {
  const Containment containment = chosen(static_cast<int>(state.range(0)));
  const auto load = static_cast<Load>(state.range(1));
  const auto fifo_path =
      std::filesystem::temp_directory_path() / ("corvane-bench-held-" + std::to_string(getpid()));
  double left = 0;
  for (auto _ : state) {
    const bench::StepLimit limit("a stop's iteration", std::chrono::seconds(60));
    const HeldFifo held(fifo_path);
    auto started = start_piped_process({CORVANE_SAMPLE_AGENT, "", ""}, containment);
    if (!started) {
      state.SkipWithError(("cannot start the agent: " + started.error()).c_str());
      break;
    }
    auto job = create_agent_job(*started);
    if (!job) {
      state.SkipWithError(("cannot contain the agent: " + job.error()).c_str());
      break;
    }
    const std::string hold = R"(,"hold":")" + held.path() + "\"}\n";
    if (load == fork_loop) {
      (void)write_pipe(started->input, R"({"t":"fork_loop")" + hold);
      read_line(started->output);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it run
    } else if (load == grandchildren) {
      (void)write_pipe(started->input, R"({"t":"spawn_grandchild","how":"setsid")" + hold);
      (void)write_pipe(started->input, R"({"t":"spawn_grandchild","how":"double_fork")" + hold);
      read_line(started->output);
      read_line(started->output);
    }
    const auto begin = std::chrono::steady_clock::now();
    started->input.close();
    close_job(*job);
    terminate_process(started->process, 1);
    wait_process(started->process);
    close_process(started->process);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (load != idle && !held.holders_gone()) {
      ++left;
      // The fallback's group ends asynchronously: let its members go before the next start.
      for (int i = 0; i < 500 && !held.holders_gone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  state.counters["left"] = left;
  label(state, static_cast<int>(state.range(0)));
}

// 0: this machine's containment; 1: the fallback.
BENCHMARK(BM_Start)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stop)
    ->Args({0, idle})
    ->Args({0, fork_loop})
    ->Args({0, grandchildren})
    ->Args({1, idle})
    ->Args({1, fork_loop})  // a grandchild in a new session would escape the fallback's group
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane_windows::os

BENCHMARK_MAIN();
