// A benchmark that cannot finish says why and ends its loop, and the program's exit status says
// that one did: a run that hit a limit is never read as a pass.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace corvane_windows::bench {

inline bool& any_benchmark_gave_up() {
  static bool gave_up = false;
  return gave_up;
}

// Call at most once per benchmark run, then leave its loop.
inline void give_up(benchmark::State& state, const std::string& why) {
  any_benchmark_gave_up() = true;
  state.SkipWithError(why.c_str());
}

}  // namespace corvane_windows::bench
