// How fast the agent's lines cross the OS layer's pipe into the host, beside the pipe itself: the
// sample agent writes lines of 1 KiB and of 16 MiB. The relay takes them in through the loop of the
// host's output reader itself (relay_agent_lines): its line reader checks each line and escapes it
// into its "kernel:message" payload text as the bytes arrive. The anchor reads the same lines from
// the same pipe into a buffer and does nothing with them. The same program runs on Linux and, built
// for Windows, under Wine; scripts/bench prints both in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../step_limit.hpp"
#include "agent/agent_bridge.hpp"
#include "common/json.hpp"
#include "os/process.hpp"

using namespace corvane_windows;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  const char* name;
  std::size_t size;
  std::size_t count;
};

// Each read of a case takes well under a second on a loaded machine.
constexpr std::chrono::seconds case_limit{120};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// The sample agent, contained as the host contains it.
struct Flood {
  os::StartedProcess agent;
  os::ProcessJob job;

  Flood() : agent(start()), job(contain(agent)) {}
  void ask_for(const Case& c) {
    const std::string frame = R"({"t":"flood","count":)" + std::to_string(c.count) + R"(,"size":)" +
                              std::to_string(c.size) + "}\n";
    if (!os::write_pipe(agent.input, frame)) fail("cannot ask the agent for its lines");
  }
  ~Flood() {
    agent.input.close();
    os::close_job(job);
    os::terminate_process(agent.process, 1);
    os::wait_process(agent.process);
    os::close_process(agent.process);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  static os::StartedProcess start() {
    const auto path = os::current_executable_path()->parent_path() / CORVANE_SAMPLE_AGENT;
    auto started = os::start_piped_process({path, "", ""});
    if (!started) fail("cannot start the agent: " + started.error());
    return std::move(started).value();
  }
  static os::ProcessJob contain(os::StartedProcess& agent) {
    auto job = os::create_agent_job(agent);
    if (!job) fail("cannot contain the agent: " + job.error());
    return std::move(job).value();
  }
};

double mb_per_s(std::size_t bytes, Clock::time_point begin) {
  return static_cast<double>(bytes) / 1e6 /
         std::chrono::duration<double>(Clock::now() - begin).count();
}

double pipe_mb_per_s(const Case& c) {
  const bench::StepLimit limit(std::string("the pipe's ") + c.name, case_limit);
  Flood flood;
  std::vector<char> buffer(std::size_t{1} << 20);
  const auto begin = Clock::now();
  flood.ask_for(c);
  const std::size_t total = c.size * c.count;
  std::size_t bytes = 0;
  while (bytes < total) {
    const Result<std::size_t> got = os::read_pipe(flood.agent.output, buffer.data(), buffer.size());
    if (!got || *got == 0) fail("the pipe ended after " + std::to_string(bytes) + " bytes");
    bytes += *got;
  }
  return mb_per_s(bytes, begin);
}

double relay_mb_per_s(const Case& c) {
  const bench::StepLimit limit(std::string("the relay of ") + c.name, case_limit);
  Flood flood;
  const auto begin = Clock::now();
  flood.ask_for(c);
  std::size_t lines = 0;
  std::size_t payload_bytes = 0;
  relay_agent_lines(
      flood.agent.output, 1, [] { return false; },
      [&](std::string payload) {
        // The text the reader hands to the shell as it stands.
        payload_bytes += payload.size();
        return ++lines < c.count;
      });
  const double rate = mb_per_s(c.size * c.count, begin);
  if (lines < c.count) fail("the relay broke off after " + std::to_string(lines) + " lines");
  if (payload_bytes < c.size * c.count) fail("payloads shorter than their lines");
  return rate;
}

}  // namespace

int main() {
  const Case cases[] = {
      {"1 KiB lines", 1024, 65536},
      {"16 MiB lines", 16U << 20, 8},
  };
  for (const Case& c : cases) {
    // The best of three of each, alternating, so that drift on the machine touches both alike.
    double pipe = 0;
    double relay = 0;
    for (int round = 0; round < 3; ++round) {
      pipe = std::max(pipe, pipe_mb_per_s(c));
      relay = std::max(relay, relay_mb_per_s(c));
    }
    std::printf("pipe %s: %.0f MB/s\n", c.name, pipe);
    std::printf("relay %s: %.0f MB/s (%.2f of the pipe)\n", c.name, relay, relay / pipe);
  }
  return 0;
}
