// Large page commands and the event loop: the page sends 40 agent_send commands of a 40 MiB frame,
// each once the one before is answered, through the real dispatcher to the sample agent. Measured:
// the longest gap of a 1 ms timer on the event loop while they run (the longest time the window
// could neither paint nor answer), and the time of one call as the page sees it.
//
// Beside it, in the same run, bare_page_command: a bare WebKitGTK program with the same bridge
// design whose handler only converts each message to a string. Its longest gap is the least that
// WebKit itself makes the loop spend on such a message, its call time the least it takes to
// receive and convert one. Host and bare program alternate; each pair gives two ratios (longest
// gap, mean call time), and the median of the pairs is reported with the single runs.
//
//   page_command_bench [--runs=N] [--calls=N] [--mib=N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../webkit_loop.hpp"
#include "agent/agent_bridge.hpp"
#include "data_dir_cleanup.hpp"
#include "large_command_page.hpp"
#include "main/dispatcher.hpp"
#include "shell/gtk/native.hpp"

using namespace corvane_windows;
using namespace corvane_windows::shell;
using Clock = std::chrono::steady_clock;

namespace {

WebviewHandle page;
std::shared_ptr<AgentState> agent_state = std::make_shared<AgentState>();

// The longest time between two runs of a 1 ms timer on the loop while `measuring`.
bool measuring = false;
Clock::time_point last_tick;
double longest_gap_ms = 0;

gboolean on_tick(gpointer) {
  const Clock::time_point now = Clock::now();
  if (measuring) {
    longest_gap_ms = std::max(longest_gap_ms,
                              std::chrono::duration<double, std::milli>(now - last_tick).count());
  }
  last_tick = now;
  return G_SOURCE_CONTINUE;
}

struct Figures {
  double stall_ms = std::nan("");
  double mean_call_ms = std::nan("");
  double slowest_call_ms = std::nan("");
  double refused = 0;
};

// Runs an async function body in the page; answers its result as text ("" on failure).
std::string page_text(const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      gtk::native_webview(page), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          outcome->text = text;
          g_free(text);
          g_object_unref(value);
        }
        outcome->done = true;
      },
      &outcome);
  bench::spin_until([&outcome] { return outcome.done; }, std::chrono::seconds(1200));
  return outcome.text;
}

Figures host_run(int calls) {
  Figures figures;
  const guint ticker = g_timeout_add(1, on_tick, nullptr);
  last_tick = Clock::now();
  longest_gap_ms = 0;
  measuring = true;
  const std::string answer = page_text(bench::large_command_calls(calls));
  measuring = false;
  g_source_remove(ticker);
  if (std::sscanf(answer.c_str(), "%lf %lf %lf", &figures.mean_call_ms, &figures.slowest_call_ms,
                  &figures.refused) != 3) {
    return {};
  }
  figures.stall_ms = longest_gap_ms;
  return figures;
}

Figures bare_run(std::size_t frame_bytes, int calls) {
  const std::string command = std::string("'") + CORVANE_BARE_PAGE_COMMAND + "' '" +
                              CORVANE_FRONTEND_DIR + "/assets/bench.js' " +
                              std::to_string(frame_bytes) + " " + std::to_string(calls);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  Figures figures;
  if (std::fscanf(pipe, " stall_ms %lf call_ms %lf %lf", &figures.stall_ms, &figures.mean_call_ms,
                  &figures.slowest_call_ms) != 3) {
    figures = {};
  }
  pclose(pipe);
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? std::nan("") : values[values.size() / 2];
}

// Waits until the agent has taken every frame queued so far, so that one run's frames do not
// weigh on the next: a "count" frame is answered once those before it are read.
void drain_agent() {
  page_text(
      "window.counted = false;"
      "if (!window.counting) { window.counting = true;"
      "  await listen('kernel:message', (event) => {"
      "    if (JSON.parse(event.payload.frame).t === 'count') counted = true; }); }"
      "await invoke('agent_send', { frame: '{\"t\":\"count\"}' });"
      "while (!counted) await new Promise((resolve) => setTimeout(resolve, 20));"
      "return 0;");
}

void compare(std::size_t frame_bytes, int calls, int runs) {
  std::printf(
      "large commands: %d agent_send of a %.0f MiB frame, one after the other; longest loop "
      "stall and mean call time, host beside the bare program\n",
      calls, static_cast<double>(frame_bytes) / (1 << 20));
  std::vector<double> stall_ratios, call_ratios;
  for (int run = 1; run <= runs; ++run) {
    const Figures host = host_run(calls);
    drain_agent();
    const Figures bare = bare_run(frame_bytes, calls);
    std::printf(
        "  run %d: longest stall host %.0f ms, bare %.0f ms (%.2fx); call host %.0f ms (slowest "
        "%.0f), bare %.0f ms (slowest %.0f) (%.2fx)%s\n",
        run, host.stall_ms, bare.stall_ms, host.stall_ms / bare.stall_ms, host.mean_call_ms,
        host.slowest_call_ms, bare.mean_call_ms, bare.slowest_call_ms,
        host.mean_call_ms / bare.mean_call_ms,
        host.refused > 0
            ? (" - " + std::to_string(static_cast<int>(host.refused)) + " host calls refused")
                  .c_str()
            : "");
    std::fflush(stdout);
    stall_ratios.push_back(host.stall_ms / bare.stall_ms);
    call_ratios.push_back(host.mean_call_ms / bare.mean_call_ms);
  }
  std::printf("  median of %d runs: longest stall %.2fx the bare program's, call %.2fx\n", runs,
              median(stall_ratios), median(call_ratios));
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
  const int runs = std::max(1, arg_int(argc, argv, "runs", 3));
  const int calls = std::max(1, arg_int(argc, argv, "calls", 40));
  const std::size_t frame_bytes = static_cast<std::size_t>(arg_int(argc, argv, "mib", 40)) << 20;
  // The host looks for the agent beside its own executable.
  const std::filesystem::path beside =
      os::current_executable_path()->parent_path() / agent_executable_name;
  std::filesystem::remove_all(beside);
  std::filesystem::create_symlink(CORVANE_SAMPLE_AGENT, beside);
  char data_template[] = "/tmp/corvane-command-bench-XXXXXX";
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
  set_command_handler(builder, dispatch_command);
  auto app = gtk::build_app_with(std::move(builder),
                                 gtk::ShellContext{"corvane-command-bench", pages, {}});
  if (!app) return 2;
  run_app(*app, [dir = std::string(data_dir), runs, calls, frame_bytes, beside](
                    const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEventKind::ready) return;
    WebviewWindowOptions options;
    options.label = std::string(main_window_label);
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    auto created = create_webview_window(app, options);
    int code = 1;
    if (created) {
      page = created->webview;
      const bool ready = bench::spin_until([] {
        const char* title = webkit_web_view_get_title(gtk::native_webview(page));
        return title != nullptr && std::string(title) == "ready";
      });
      Result<std::uint64_t> started = agent_start(page, app, *agent_state);
      if (!started) std::printf("agent_start failed: %s\n", started.error().c_str());
      if (ready && started && page_text(bench::large_command_frame(frame_bytes)) == "0") {
        compare(frame_bytes, calls, runs);
        code = 0;
      }
    }
    (void)stop_agent(*agent_state, std::nullopt);
    std::filesystem::remove(beside);
    corvane_windows::shell::webkit_test::close_windows_and_remove(app, dir);
    gtk::request_exit(app, code);
  });
}
