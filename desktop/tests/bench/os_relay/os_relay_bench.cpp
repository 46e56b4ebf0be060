// How fast the agent's lines cross the OS layer's pipe into the host: the sample agent writes
// lines of 1 KiB and of 16 MiB, and the host's reader path (line reader, line check,
// "kernel:message" payload text) takes them in. The same program runs on Linux and, built for
// Windows, under Wine; scripts/bench prints both in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "agent/agent_bridge.hpp"
#include "os/process.hpp"

using namespace corvane_windows;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  std::size_t size;
  std::size_t count;
};

double relay_mb_per_s(const Case& c) {
  const auto agent = os::current_executable_path()->parent_path() / CORVANE_SAMPLE_AGENT;
  auto started = os::start_piped_process({agent, "", ""});
  if (!started) {
    std::fprintf(stderr, "cannot start the agent: %s\n", started.error().c_str());
    std::_Exit(1);
  }
  auto job = os::create_agent_job(*started);
  if (!job) {
    std::fprintf(stderr, "cannot contain the agent: %s\n", job.error().c_str());
    std::_Exit(1);
  }
  const std::string frame = R"({"t":"flood","count":)" + std::to_string(c.count) + R"(,"size":)" +
                            std::to_string(c.size) + "}\n";
  const auto begin = Clock::now();
  if (!os::write_pipe(started->input, frame)) std::_Exit(1);
  AgentLineReader lines;
  std::size_t bytes = 0;
  std::size_t payload_bytes = 0;  // the page's text is built as the host builds it
  for (std::size_t i = 0; i < c.count; ++i) {
    const AgentLineReader::Next next = lines.next(started->output);
    if (next.outcome != AgentLineReader::Outcome::line || !agent_line_is_valid(next.line)) {
      std::fprintf(stderr, "the relay broke off after %zu lines\n", i);
      std::_Exit(1);
    }
    payload_bytes += kernel_message_payload_text(next.line, 1).size();
    bytes += next.line.size();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  started->input.close();
  os::close_job(*job);
  os::terminate_process(started->process, 1);
  os::wait_process(started->process);
  os::close_process(started->process);
  if (payload_bytes < bytes) std::_Exit(1);
  return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace

int main() {
  const Case cases[] = {
      {"1 KiB lines", 1024, 65536},
      {"16 MiB lines", 16U << 20, 8},
  };
  for (const Case& c : cases) {
    double best = 0;
    for (int round = 0; round < 3; ++round) best = std::max(best, relay_mb_per_s(c));
    std::printf("relay %s: %.0f MB/s\n", c.name, best);
  }
  return 0;
}
