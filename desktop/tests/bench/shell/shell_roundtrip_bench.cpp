// The page bridge in real WebKit, both ways.
//
// Round trip: the page invokes, the bridge carries the call to the host's handler, the answer
// comes back and resolves the page's promise. Each iteration is one batch of calls timed inside
// the page, and the time it reports is the mean per call (so the iteration count is fixed rather
// than grown to a minimum time).
//
// Events: the host emits "kernel:message"-shaped events through the shell's event delivery and
// the page's listener (registered through bench.js, which parses each detail) counts each payload
// it takes in hand; the time runs from the first emit call until a call into the page that waits
// for the count returns, and is reported per event.
//
// Every wait has a limit; a benchmark that reaches one gives up with an error and the program
// exits with 1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../give_up.hpp"
#include "../webkit_loop.hpp"
#include "data_dir_cleanup.hpp"
#include "shell/gtk/native.hpp"

using namespace corvane_windows;
using namespace corvane_windows::shell;

using bench::give_up;
using bench::spin_until;

namespace {

AppHandle the_app;
WebviewHandle page;

// A call into the page that takes longer than this is stuck: the slowest, one 16 MiB event, takes
// seconds on a loaded machine.
constexpr std::chrono::seconds call_limit{60};
const std::string past_limit = " within " + std::to_string(call_limit.count()) + " s";

// Runs an async function body in the page and answers its result as a number (NaN on failure).
double page_number(const std::string& body) {
  return bench::page_number(gtk::native_webview(page), body, call_limit);
}

void round_trip(benchmark::State& state, std::size_t arg_bytes, int batch) {
  std::string setup =
      "window.benchArgs = {frame: 'x'.repeat(" + std::to_string(arg_bytes) + ")}; return 0;";
  if (page_number(setup) != 0) {
    give_up(state, "the page did not take the arguments");
    return;
  }
  std::string body =
      "const t0 = performance.now();"
      "for (let i = 0; i < " +
      std::to_string(batch) +
      "; i++) await invoke('agent_send', benchArgs);"
      "return (performance.now() - t0) / " +
      std::to_string(batch) + ";";
  for (auto _ : state) {
    double milliseconds = page_number(body);
    if (std::isnan(milliseconds)) {
      give_up(state, "the page's calls did not all come back" + past_limit);
      break;
    }
    state.SetIterationTime(milliseconds / 1000.0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(arg_bytes));
}

void BM_RoundTripSmallArgs(benchmark::State& state) {
  round_trip(state, 16, 200);
}
void BM_RoundTrip1MiBArgs(benchmark::State& state) {
  round_trip(state, 1 << 20, 5);
}

BENCHMARK(BM_RoundTripSmallArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20)
    ->Repetitions(3);
BENCHMARK(BM_RoundTrip1MiBArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20)
    ->Repetitions(3);

// A line as an agent writes it: JSON with quotes to escape, non-ASCII text and a line feed.
std::string agent_like_line(std::size_t bytes) {
  std::string line = R"({"t":"data","text":")";
  const std::string unit = "caf\xc3\xa9 \\\"quoted\\\" words ";
  while (line.size() + unit.size() + 3 < bytes) line += unit;
  line.append(bytes - 3 - line.size(), 'x');
  line += "\"}\n";
  return line;
}

// The listener counts the events and the bytes of their frames; waitSeen(n) resolves once n
// events have arrived in all.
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

bool listening = false;
long long events_seen = 0;

void emit_to_page(benchmark::State& state, std::size_t frame_bytes, int batch, bool as_text) {
  if (!listening) {
    if (page_number(listener_setup) != 0) {
      give_up(state, "the page's listener was not registered");
      return;
    }
    listening = true;
  }
  Json payload = Json::object();
  payload["frame"] = agent_like_line(frame_bytes);
  payload["generation"] = 1;
  const std::string text = write_json(payload);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      Status sent = as_text ? emit_to_webview_text(the_app, "main", "kernel:message", text)
                            : emit_to_webview(the_app, "main", "kernel:message", payload);
      if (!sent) {
        give_up(state, "emit failed: " + sent.error());
        return;
      }
    }
    events_seen += batch;
    const double seen = page_number("return await waitSeen(" + std::to_string(events_seen) + ");");
    if (seen != static_cast<double>(events_seen)) {
      give_up(state, "the listener did not see every event" + past_limit);
      break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds / batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_EmitValue1KiB(benchmark::State& state) {
  emit_to_page(state, 1024, 200, false);
}
void BM_EmitValue16MiB(benchmark::State& state) {
  emit_to_page(state, std::size_t{16} << 20, 1, false);
}
void BM_EmitText1KiB(benchmark::State& state) {
  emit_to_page(state, 1024, 200, true);
}
void BM_EmitText16MiB(benchmark::State& state) {
  emit_to_page(state, std::size_t{16} << 20, 1, true);
}

BENCHMARK(BM_EmitValue1KiB)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_EmitValue16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EmitText1KiB)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_EmitText16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char data_template[] = "/tmp/corvane-shell-bench-XXXXXX";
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
  set_command_handler(builder, [](Invoke invoke) {
    invoke_resolve(invoke, nullptr);
    return true;
  });
  auto app =
      gtk::build_app_with(std::move(builder), gtk::ShellContext{"corvane-shell-bench", pages, {}});
  if (!app) return 2;
  the_app = *app;
  run_app(*app, [dir = std::string(data_dir)](const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEventKind::ready) return;
    WebviewWindowOptions options;
    options.label = "main";
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    auto created = create_webview_window(app, options);
    int code = 1;
    if (created) {
      page = created->webview;
      bool ready = spin_until(
          [] {
            const char* title = webkit_web_view_get_title(gtk::native_webview(page));
            return title != nullptr && std::string(title) == "ready";
          },
          call_limit);
      if (ready) {
        benchmark::RunSpecifiedBenchmarks();
        code = bench::any_benchmark_gave_up() ? 1 : 0;
      } else {
        std::fprintf(stderr, "the page was not ready%s\n", past_limit.c_str());
      }
    } else {
      std::fprintf(stderr, "the window did not open: %s\n", created.error().c_str());
    }
    benchmark::Shutdown();
    corvane_windows::shell::webkit_test::close_windows_and_remove(app, dir);
    gtk::request_exit(app, code);
  });
}
