// Events from the host to a page listener in real WebKit, measured as a page sees them.
//
// memory: rounds of large events (emitted all at once, then waited for until the listener has seen
// each); the host's resident memory after every round and its peak. Memory the delivery keeps
// shows as growth from round to round.
//
// rate: 1 KiB events per second and the time for one 16 MiB event, from the first emit until the
// listener has seen every event, beside a bare WebKitGTK program that delivers the same events to
// the same listener with the same design (bare_page_events), in the same run.
//
// round trip: the mean time of a page command answered by the host (the command handler resolves
// at once), timed inside the page, beside bare_page_roundtrip, a bare WebKitGTK program with the
// same bridge design, in the same run.
//
// flood: the sample agent writes 1 KiB lines far faster than the page takes them, through the
// host's own reader; the host's peak memory above idle, what it keeps after the drain, and the
// slowest answer to a page command issued every 50 ms throughout.
//
// The page's listener is registered through bench.js and only counts what it receives; a round
// ends when a call into the page that waits for the count returns.
//
// Every wait has a limit: a call into the page 300 s, a bare program's run 300 s. The first step
// that fails or reaches a limit says so and ends the program with 1.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../webkit_loop.hpp"
#include "agent/agent_bridge.hpp"
#include "data_dir_cleanup.hpp"
#include "shell/gtk/native.hpp"

using namespace corvane_windows;
using namespace corvane_windows::shell;
using Clock = std::chrono::steady_clock;

using bench::spin_for;
using bench::spin_until;

namespace {

AppHandle the_app;
WebviewHandle page;

// Runs an async function body in the page and answers its result as a number (NaN on failure).
double page_number(const std::string& body) {
  return bench::page_number(gtk::native_webview(page), body);
}

// The listener counts events and the bytes of their frames; waitSeen(n) resolves once n events
// have arrived in all.
constexpr const char* listener_setup = R"js(
window.seen = 0;
window.seenBytes = 0;
window.waiting = null;
window.waitSeen = (n) => new Promise((resolve) => {
  if (seen >= n) { resolve(seen); return; }
  waiting = { n, resolve };
});
await listen('kernel:message', (event) => {
  seen++;
  seenBytes += event.payload.frame.length;
  if (waiting && seen >= waiting.n) { const w = waiting; waiting = null; w.resolve(seen); }
});
return 0;
)js";

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024;
}

// {"frame":"<line>","generation":1} for a line of `bytes` bytes, as the reader builds it.
std::string frame_payload(std::size_t bytes) {
  std::string line = R"({"t":"data","pad":")";
  line.append(bytes - line.size() - 3, 'x');
  line += "\"}\n";
  Json payload = Json::object();
  payload["frame"] = line;
  payload["generation"] = 1;
  return write_json(payload);
}

// A run of a bare program that takes longer than this is stuck.
constexpr int bare_limit_s = 300;

// Runs a bare program under `timeout` (its arguments already quoted) and hands its standard output
// to `read`; false when the program failed or ran past the limit, or `read` found no figures.
bool run_bare(const std::string& program_and_args, const std::function<bool(FILE*)>& read) {
  const std::string command =
      "timeout -k 5 " + std::to_string(bare_limit_s) + " " + program_and_args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "cannot run %s\n", program_and_args.c_str());
    return false;
  }
  const bool figures = read(pipe);
  const int status = pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 124) {
    std::fprintf(stderr, "%s did not finish within %d s\n", program_and_args.c_str(), bare_limit_s);
    return false;
  }
  if (status != 0 || !figures) {
    std::fprintf(stderr, "%s failed\n", program_and_args.c_str());
    return false;
  }
  return true;
}

double events_seen = 0;

bool memory_rounds(std::size_t bytes, int per_round, int rounds) {
  std::printf("memory: %d rounds of %d events of %.0f MiB\n", rounds, per_round,
              static_cast<double>(bytes) / (1 << 20));
  const std::string payload = frame_payload(bytes);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = status_kib("VmRSS:");
  std::printf("  idle %.1f MiB\n", mib(idle));
  for (int round = 1; round <= rounds; ++round) {
    const auto begin = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (Status sent = emit_to_webview_text(the_app, "main", "kernel:message", payload); !sent) {
        std::fprintf(stderr, "emit failed: %s\n", sent.error().c_str());
        return false;
      }
    }
    events_seen += per_round;
    const double seen = page_number("return await waitSeen(" + std::to_string(events_seen) + ");");
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (seen != events_seen) {
      std::fprintf(stderr, "the listener saw %.0f of %.0f events\n", seen, events_seen);
      return false;
    }
    spin_for(std::chrono::milliseconds(300));  // let the web process's answers settle
    const long after = status_kib("VmRSS:");
    malloc_trim(0);
    const long trimmed = status_kib("VmRSS:");
    std::printf(
        "  round %d: %.2f s, after the round %.1f MiB (%.1f above idle; %.1f after trimming the "
        "heap), peak so far %.1f MiB\n",
        round, seconds, mib(after), mib(after - idle), mib(trimmed), mib(status_kib("VmHWM:")));
  }
  return true;
}

// Seconds until the listener has seen `events` events of a `bytes`-byte line, all emitted at once.
double host_events(std::size_t events, std::size_t bytes) {
  const std::string payload = frame_payload(bytes);
  const auto begin = Clock::now();
  for (std::size_t i = 0; i < events; ++i) {
    if (Status sent = emit_to_webview_text(the_app, "main", "kernel:message", payload); !sent) {
      std::fprintf(stderr, "emit failed: %s\n", sent.error().c_str());
      return std::nan("");
    }
  }
  events_seen += static_cast<double>(events);
  const double seen = page_number("return await waitSeen(" + std::to_string(events_seen) + ");");
  if (seen != events_seen) {
    std::fprintf(stderr, "the listener saw %.0f of %.0f events\n", seen, events_seen);
    return std::nan("");
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double bare_events(std::size_t events, std::size_t bytes) {
  const std::string command = std::string("'") + CORVANE_BARE_PAGE_EVENTS + "' " +
                              std::to_string(events) + " " + std::to_string(bytes);
  double seconds = std::nan("");
  const bool ran =
      run_bare(command, [&](FILE* out) { return std::fscanf(out, "seconds %lf", &seconds) == 1; });
  return ran ? seconds : std::nan("");
}

bool event_rates(int repeats) {
  const std::size_t small_events = 100'000;
  const std::size_t large = std::size_t{16} << 20;
  std::printf("rate: %zu events of 1 KiB, then one of 16 MiB, host beside the bare program\n",
              small_events);
  for (int repeat = 1; repeat <= repeats; ++repeat) {
    const double host_small = host_events(small_events, 1024);
    const double bare_small = bare_events(small_events, 1024);
    const double host_large = host_events(1, large);
    const double bare_large = bare_events(1, large);
    if (std::isnan(host_small + bare_small + host_large + bare_large)) return false;
    std::printf(
        "  run %d: 1 KiB host %.0f/s, bare %.0f/s (%.2fx); 16 MiB host %.3f s, bare %.3f s "
        "(%.2fx the time)\n",
        repeat, static_cast<double>(small_events) / host_small,
        static_cast<double>(small_events) / bare_small, bare_small / host_small, host_large,
        bare_large, host_large / bare_large);
  }
  return true;
}

constexpr int calls_per_batch = 200;
int round_trip_runs = 15;
constexpr int batches_per_run = 5;

double host_round_trip_us() {
  page_number("window.benchArgs = {frame: 'x'.repeat(16)}; return 0;");
  const std::string body =
      "const t0 = performance.now();"
      "for (let i = 0; i < " +
      std::to_string(calls_per_batch) +
      "; i++) await invoke('agent_send', benchArgs);"
      "return (performance.now() - t0) / " +
      std::to_string(calls_per_batch) + ";";
  double sum = 0;
  for (int batch = 0; batch < batches_per_run; ++batch) sum += page_number(body) * 1000.0;
  return sum / batches_per_run;
}

double bare_round_trip_us() {
  const std::string command = std::string("'") + CORVANE_BARE_PAGE_ROUNDTRIP + "' '" +
                              CORVANE_FRONTEND_DIR + "/assets/bench.js' " +
                              std::to_string(calls_per_batch) + " " +
                              std::to_string(batches_per_run);
  double sum = 0, value = 0;
  int got = 0;
  const bool ran = run_bare(command, [&](FILE* out) {
    while (std::fscanf(out, " microseconds %lf", &value) == 1) {
      sum += value;
      ++got;
    }
    return got == batches_per_run;
  });
  return ran ? sum / got : std::nan("");
}

bool round_trips(int repeats) {
  std::printf(
      "round trip: %d batches of %d small commands, mean per command, beside the bare "
      "program\n",
      batches_per_run, calls_per_batch);
  // Host and bare program alternate, and the ratio of each pair is kept: the median of many pairs
  // stands still while the load on the machine moves the single runs.
  std::vector<double> ratios, hosts, bares;
  for (int repeat = 1; repeat <= repeats; ++repeat) {
    const double host = host_round_trip_us();
    const double bare = bare_round_trip_us();
    if (std::isnan(host)) std::fprintf(stderr, "the page's calls did not all come back\n");
    if (std::isnan(host + bare)) return false;
    std::printf("  run %d: host %.1f us, bare %.1f us (%.2fx)\n", repeat, host, bare, host / bare);
    ratios.push_back(host / bare);
    hosts.push_back(host);
    bares.push_back(bare);
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("  median of %d runs: host %.1f us, bare %.1f us, ratio %.2fx\n", repeats,
              median(hosts), median(bares), median(ratios));
  return true;
}

std::shared_ptr<AgentState> agent_state = std::make_shared<AgentState>();

// Pings the host with a command every 50 ms until told to stop; keeps the slowest answer.
constexpr const char* pinger = R"js(
window.pingSlowest = 0;
window.pings = 0;
window.pinging = true;
(async () => {
  while (pinging) {
    const t0 = performance.now();
    await invoke('agent_send', { frame: 'ping' }).catch(() => {});
    pingSlowest = Math.max(pingSlowest, performance.now() - t0);
    pings++;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
})();
return 0;
)js";

bool agent_flood(std::size_t lines, std::size_t line_bytes) {
  std::printf("flood: the agent writes %zu lines of %zu bytes\n", lines, line_bytes);
  Result<std::uint64_t> started = agent_start(page, the_app, *agent_state);
  if (!started) {
    std::fprintf(stderr, "agent_start failed: %s\n", started.error().c_str());
    return false;
  }
  spin_for(std::chrono::milliseconds(300));
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = status_kib("VmRSS:");
  if (page_number(pinger) != 0) {
    std::fprintf(stderr, "the page did not start its pings\n");
    (void)stop_agent(*agent_state, std::nullopt);
    return false;
  }
  const auto begin = Clock::now();
  if (Status sent = agent_send(page, *agent_state,
                               R"({"t":"flood","count":)" + std::to_string(lines) + R"(,"size":)" +
                                   std::to_string(line_bytes) + "}");
      !sent) {
    std::fprintf(stderr, "agent_send failed: %s\n", sent.error().c_str());
    (void)page_number("pinging = false; return 0;");
    (void)stop_agent(*agent_state, std::nullopt);
    return false;
  }
  events_seen += static_cast<double>(lines);
  const double seen = page_number("return await waitSeen(" + std::to_string(events_seen) + ");");
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double slowest = page_number("pinging = false; return pingSlowest;");
  const double pings = page_number("return pings;");
  const long peak = status_kib("VmHWM:");
  spin_for(std::chrono::milliseconds(300));
  const long after = status_kib("VmRSS:");
  std::printf(
      "  %.2f s, %.0f events/s (%s); idle %.1f MiB, peak %.1f MiB above idle, %.1f MiB above "
      "idle after the drain; slowest of %.0f page commands %.1f ms\n",
      seconds, static_cast<double>(lines) / seconds,
      seen == events_seen ? "every line seen" : "LINES MISSING", mib(idle), mib(peak - idle),
      mib(after - idle), pings, slowest);
  (void)stop_agent(*agent_state, std::nullopt);
  if (seen != events_seen || std::isnan(slowest) || std::isnan(pings)) {
    std::fprintf(stderr, "the flood did not reach the page in full\n");
    return false;
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::atoi(argv[i] + prefix.size());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = arg_int(argc, argv, "per-round", 16);
  const int rounds = arg_int(argc, argv, "rounds", 4);
  const int flood_lines = arg_int(argc, argv, "flood-lines", 3'000'000);
  round_trip_runs = std::max(1, arg_int(argc, argv, "round-trips", 15));
  // The host looks for the agent beside its own executable.
  const std::filesystem::path beside =
      os::current_executable_path()->parent_path() / agent_executable_name;
  std::filesystem::remove_all(beside);
  std::filesystem::create_symlink(CORVANE_SAMPLE_AGENT, beside);
  char data_template[] = "/tmp/corvane-events-bench-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);

  std::string bench_js = read_file(std::string(CORVANE_FRONTEND_DIR) + "/assets/bench.js");
  std::string index =
      "<!doctype html><script type=module>import { invoke, listen } from '/assets/bench.js';"
      "window.invoke = invoke; window.listen = listen; document.title = 'ready';</script>";
  auto pages = [bench_js, index](const AppHandle&, const UriSchemeRequest& request,
                                 UriSchemeResponder responder) {
    bool script = request.url.ends_with("/assets/bench.js");
    responder.respond(
        UriSchemeResponse{200,
                          {{"Content-Type", script ? "text/javascript" : "text/html"}},
                          script ? bench_js : index});
  };
  AppBuilder builder = create_app_builder();
  manage_state(builder, agent_state);
  set_command_handler(builder, [](Invoke invoke) {
    invoke_resolve(invoke, nullptr);
    return true;
  });
  auto app =
      gtk::build_app_with(std::move(builder), gtk::ShellContext{"corvane-events-bench", pages, {}});
  if (!app) return 2;
  the_app = *app;
  run_app(*app, [dir = std::string(data_dir), per_round, rounds, flood_lines, beside](
                    const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEventKind::ready) return;
    WebviewWindowOptions options;
    options.label = std::string(main_window_label);
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    auto created = create_webview_window(app, options);
    int code = 1;
    if (created) {
      page = created->webview;
      const bool ready = spin_until([] {
        const char* title = webkit_web_view_get_title(gtk::native_webview(page));
        return title != nullptr && std::string(title) == "ready";
      });
      if (ready && page_number(listener_setup) == 0) {
        bool done = memory_rounds(std::size_t{16} << 20, per_round, rounds) && event_rates(3) &&
                    round_trips(round_trip_runs);
        for (int run = 0; done && run < 3; ++run) {
          done = agent_flood(static_cast<std::size_t>(flood_lines), 1024);
        }
        code = done ? 0 : 1;
      } else {
        std::fprintf(stderr, "the page was not ready\n");
      }
    } else {
      std::fprintf(stderr, "the window did not open: %s\n", created.error().c_str());
    }
    std::filesystem::remove(beside);
    corvane_windows::shell::webkit_test::close_windows_and_remove(app, dir);
    gtk::request_exit(app, code);
  });
}
