// How fast the host relays the agent's output to the page, side by side with a Node.js relay of
// the same lines and with the pipe alone; how many frames per second agent_send delivers; and
// how much memory the reader needs for the longest lines.
//
// The relay measured is the reader's own path up to the payload text the page receives: the line
// reader (which escapes each line into its payload as the bytes arrive), the line check and the
// finished "kernel:message" payload text, which emit_to_webview_text then
// moves to the event loop and hands to WebKit without writing it again. For comparison, the
// earlier path: a JSON value that the shell serialised on its event loop.
//
// Every step has a limit of two minutes (the Node.js relay's run too); a step that fails or
// reaches its limit says so and ends the program with 1.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../step_limit.hpp"
#include "agent/agent_bridge.hpp"
#include "common/json.hpp"
#include "main/dispatcher.hpp"
#include "os/process.hpp"
#include "shell/api.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/control.hpp"

using namespace corvane_windows;
using Clock = std::chrono::steady_clock;

namespace {

// Each step takes seconds on a loaded machine.
constexpr std::chrono::seconds step_limit{120};

[[noreturn]] void fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

struct Figures {
  double seconds = 0;
  std::size_t lines = 0;
  std::size_t bytes = 0;
  double mb_per_s() const { return static_cast<double>(bytes) / 1e6 / seconds; }
  double lines_per_s() const { return static_cast<double>(lines) / seconds; }
};

std::string flood_frame(std::size_t size, std::size_t count) {
  return R"({"t":"flood","count":)" + std::to_string(count) + R"(,"size":)" + std::to_string(size) +
         "}";
}

os::StartedProcess start_agent() {
  auto started = os::start_piped_process({CORVANE_SAMPLE_AGENT, "", ""});
  if (!started) fail("cannot start the agent: " + started.error());
  return std::move(started).value();
}

void end_agent(os::StartedProcess& agent) {
  auto job = os::create_agent_job(agent);
  agent.input.close();
  if (job) os::close_job(*job);
  os::terminate_process(agent.process, 1);
  os::wait_process(agent.process);
}

Figures pipe_alone(std::size_t size, std::size_t count) {
  const bench::StepLimit limit("the pipe alone", step_limit);
  os::StartedProcess agent = start_agent();
  std::vector<char> buffer(std::size_t{1} << 20);
  const std::size_t total = size * count;
  const auto begin = Clock::now();
  (void)os::write_pipe(agent.input, flood_frame(size, count) + "\n");
  std::size_t got_total = 0;
  while (got_total < total) {
    auto got = os::read_pipe(agent.output, buffer.data(), buffer.size());
    if (!got || *got == 0) fail("the pipe ended after " + std::to_string(got_total) + " bytes");
    got_total += *got;
  }
  Figures figures{std::chrono::duration<double>(Clock::now() - begin).count(), count, got_total};
  end_agent(agent);
  return figures;
}

// How the payload is made ready for the page: as text built straight from the line, which is
// checked read by read as it arrives (the product) or whole once it is complete (the path before
// that), or as a value that the JSON writer serialises (the earliest path).
enum class Payload { text, text_checked_whole, value_then_write_json };

Figures host_relay(Payload mode, std::size_t size, std::size_t count) {
  const bench::StepLimit limit("the host's relay", step_limit);
  os::StartedProcess agent = start_agent();
  AgentLineReader reader;
  // As the host's reader does: each line escaped into its payload as its bytes arrive.
  KernelPayloadText building(1);
  JsonTextCheck line_check;
  if (mode != Payload::value_then_write_json) reader.escape_into(&building);
  if (mode == Payload::text) reader.check_into(&line_check);
  std::size_t bytes = 0, lines = 0, payload = 0;
  const auto begin = Clock::now();
  (void)os::write_pipe(agent.input, flood_frame(size, count) + "\n");
  while (lines < count) {
    const AgentLineReader::Next next = reader.next(agent.output);
    const bool valid = next.outcome == AgentLineReader::Outcome::line &&
                       (mode == Payload::text ? line_check.finish(next.line).ok()
                                              : agent_line_is_valid(next.line));
    if (!valid) fail("the relay broke off after " + std::to_string(lines) + " lines");
    switch (mode) {
      case Payload::text:
      case Payload::text_checked_whole: {
        // Handed on as emit_to_webview_text hands it to the event loop: moved, not copied.
        std::string ready = building.finish();
        std::string posted = std::move(ready);
        payload += posted.size();
        break;
      }
      case Payload::value_then_write_json:
        payload += write_json(kernel_message_payload(next.line, 1)).size();
        break;
    }
    bytes += next.line.size();
    ++lines;
  }
  Figures figures{std::chrono::duration<double>(Clock::now() - begin).count(), lines, bytes};
  end_agent(agent);
  if (payload < bytes) fail("payloads shorter than their lines");
  return figures;
}

// Nothing when `node` is missing; a relay that fails or runs past the limit ends the program.
Figures node_relay(std::size_t size, std::size_t count) {
  if (std::system("node --version >/dev/null 2>&1") != 0) return {};
  const std::string command = "timeout -k 5 " + std::to_string(step_limit.count()) +
                              " node '" CORVANE_NODE_RELAY "' '" CORVANE_SAMPLE_AGENT "' " +
                              std::to_string(size) + " " + std::to_string(count);
  FILE* pipe = popen(command.c_str(), "r");
  char text[512] = {};
  const bool read = pipe != nullptr && std::fgets(text, sizeof text, pipe) != nullptr;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  if (!read || status != 0) fail("the Node.js relay failed or ran past the limit");
  Result<Json> figures = parse_json(text);
  if (!figures) fail("the Node.js relay's figures do not read: " + std::string(text));
  return Figures{figures->value("seconds", 0.0), figures->value("lines", std::size_t{0}),
                 figures->value("bytes", std::size_t{0})};
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

void report(const char* label, const Figures& f) {
  std::printf("  %-22s %9.1f MB/s %12.0f lines/s  (%zu lines, %.2f s)\n", label, f.mb_per_s(),
              f.lines_per_s(), f.lines, f.seconds);
}

void relay_throughput(std::size_t size, std::size_t count) {
  std::printf("relay of %zu lines of %zu bytes (%.0f MB)\n", count, size,
              static_cast<double>(size * count) / 1e6);
  const Figures pipe = pipe_alone(size, count);
  const Figures text = host_relay(Payload::text, size, count);
  const Figures whole = host_relay(Payload::text_checked_whole, size, count);
  const Figures value = host_relay(Payload::value_then_write_json, size, count);
  const Figures node = node_relay(size, count);
  report("pipe alone", pipe);
  report("host, payload text", text);
  report("text, checked whole", whole);
  report("earlier value+write", value);
  if (node.seconds > 0) {
    report("Node.js relay", node);
  } else {
    std::printf("  Node.js relay: not available (needs `node` on the PATH)\n");
  }
  std::printf(
      "  payload text: %.1fx Node.js, %.2f of the pipe; earlier value+write: %.1fx Node.js, "
      "%.2f of the pipe\n",
      text.mb_per_s() / node.mb_per_s(), text.mb_per_s() / pipe.mb_per_s(),
      value.mb_per_s() / node.mb_per_s(), value.mb_per_s() / pipe.mb_per_s());
  std::printf("  line checked whole once complete: %.2f of the pipe\n",
              whole.mb_per_s() / pipe.mb_per_s());
}

void peak_memory(Payload mode, const char* label) {
  const std::size_t size = agent_line_limit;
  const int count = 6;
  // Peak since here: writing 5 to clear_refs resets the high-water mark.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = status_kib("VmRSS:");
  const Figures relayed = host_relay(mode, size, count);
  const long peak = status_kib("VmHWM:");
  const double line_mib = static_cast<double>(size) / (1 << 20);
  const double above_mib = static_cast<double>(peak - idle) / 1024;
  std::printf(
      "memory, %s, %zu lines of %zu bytes: idle %.1f MiB, peak %.1f MiB, %.1f MiB "
      "above idle = %.2f x the line\n",
      label, relayed.lines, size, idle / 1024.0, peak / 1024.0, above_mib, above_mib / line_mib);
}

// agent_send as a page's message reaches it: through the dispatcher, with the frame argument and
// a responder, as the shell hands it over. With the caller's page that the shell read on arrival,
// or (as before) without it, so that the guard reads the page again. The two alternate in blocks,
// so that drift on the machine touches both alike; only calls that queued their frame are timed.
void dispatched_send_rate(const shell::AppHandle& app, const shell::WebviewHandle& main,
                          const std::string& frame, std::size_t frames) {
  const Url page = *parse_url("bench://localhost/index.html");
  Clock::duration accepting[2]{};
  std::size_t accepted[2]{};
  std::size_t answered_ok = 0;
  constexpr std::size_t block = 5000;
  for (std::size_t round = 0; round < 2 * frames / block; ++round) {
    const int carry = static_cast<int>(round % 2);
    for (std::size_t sent = 0; sent < block;) {
      bool ok = false;
      const auto call = Clock::now();
      Json args = Json::object();
      json_object_insert(args, "frame", Json(frame));
      auto responder = std::make_shared<shell::InvokeResponder>(
          "agent_send", [&ok](bool answer_ok, Json) { ok = answer_ok; });
      shell::Invoke invoke{
          "agent_send", std::move(args),      main,
          app,          std::move(responder), carry != 0 ? std::optional<Url>(page) : std::nullopt};
      (void)dispatch_command(std::move(invoke));
      if (ok) {
        accepting[carry] += Clock::now() - call;
        ++accepted[carry];
        ++answered_ok;
        ++sent;
      }
    }
  }
  const auto rate = [&](int carry) {
    return static_cast<double>(accepted[carry]) /
           std::chrono::duration<double>(accepting[carry]).count();
  };
  std::printf(
      "agent_send through the dispatcher, into the queue: %.0f frames/s with the caller's page "
      "carried in, %.0f frames/s with the page read again = %.2fx (%zu answered)\n",
      rate(1), rate(0), rate(1) / rate(0), answered_ok);
}

// agent_send through the bridge to the agent, until the agent has read every frame.
void send_rate(std::size_t frames) {
  const bench::StepLimit limit("agent_send to the agent", step_limit);
  namespace headless = shell::headless;
  const auto beside = os::current_executable_path()->parent_path() / agent_executable_name;
  std::filesystem::remove(beside);
  std::filesystem::create_symlink(CORVANE_SAMPLE_AGENT, beside);
  headless::reset_session();
  shell::AppBuilder builder = shell::create_app_builder();
  auto state = std::make_shared<AgentState>();
  shell::manage_state(builder, state);
  const shell::AppHandle app = *headless::build_app_without_context(std::move(builder));
  shell::WebviewWindowOptions options;
  options.label = "main";
  options.url = shell::WebviewUrl{shell::WebviewUrl::Kind::app, "index.html"};
  const shell::WebviewHandle main = shell::create_webview_window(app, options)->webview;
  if (Result<std::uint64_t> started = agent_start(main, app, *state); !started) {
    fail("agent_start failed: " + started.error());
  }
  const std::string frame = R"({"t":"note","text":"a small frame from the page"})";
  std::size_t full = 0;
  Clock::duration accepting{};  // inside the calls that queued their frame
  const auto begin = Clock::now();
  for (std::size_t sent = 0; sent < frames;) {
    const auto call = Clock::now();
    if (agent_send(main, *state, frame)) {
      accepting += Clock::now() - call;
      ++sent;
    } else {
      ++full;  // the writer is behind: the page would retry
    }
  }
  while (!agent_send(main, *state, R"({"t":"count"})")) {
  }
  bool counted = false;
  while (!counted) {
    for (const auto& event : headless::emitted_events()) {
      if (event.event == kernel_message_event &&
          event.payload.at("frame").get<std::string>().find("\"count\"") != std::string::npos) {
        counted = true;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf(
      "agent_send: %zu frames of %zu bytes in %.2f s = %.0f frames/s to the agent (%zu refused "
      "as full on the way); into the queue %.0f frames/s (the calls that queued, timed alone)\n",
      frames, frame.size(), seconds, static_cast<double>(frames) / seconds, full,
      static_cast<double>(frames) / std::chrono::duration<double>(accepting).count());
  dispatched_send_rate(app, main, frame, frames);
  (void)stop_agent(*state, std::nullopt);
  while (state->generation.use_count() > 1) std::this_thread::yield();
  std::filesystem::remove(beside);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  std::printf("containment: %s\n",
              std::string(os::containment_name(os::process_containment())).c_str());
  const std::size_t total = quick ? (std::size_t{64} << 20) : (std::size_t{512} << 20);
  relay_throughput(1024, total / 1024);
  relay_throughput(std::size_t{1} << 20, total / (std::size_t{1} << 20));
  relay_throughput(std::size_t{16} << 20, total / (std::size_t{16} << 20));
  send_rate(quick ? 20000 : 200000);
  peak_memory(Payload::text, "payload text");
  peak_memory(Payload::value_then_write_json, "earlier value+write");
  return 0;
}
