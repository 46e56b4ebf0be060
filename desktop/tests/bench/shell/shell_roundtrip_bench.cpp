// A page command's round trip in real WebKit: the page invokes, the bridge carries the call to
// the host's handler, the answer comes back and resolves the page's promise. Each iteration is
// one batch of calls timed inside the page, and the time it reports is the mean per call (so the
// iteration count is fixed rather than grown to a minimum time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "data_dir_cleanup.hpp"
#include "shell/gtk/native.hpp"

using namespace corvane_windows;
using namespace corvane_windows::shell;

namespace {

AppHandle the_app;
WebviewHandle page;

gboolean wake(gpointer) {
  return G_SOURCE_CONTINUE;
}

bool spin_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  guint ticker = g_timeout_add(5, wake, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(ticker);
  return done();
}

// Runs an async function body in the page and answers its result as a number (NaN on failure).
double page_number(const std::string& body) {
  struct Outcome {
    bool done = false;
    double value = 0;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      gtk::native_webview(page), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        outcome->value = value != nullptr ? jsc_value_to_double(value) : std::nan("");
        if (value != nullptr) g_object_unref(value);
        outcome->done = true;
      },
      &outcome);
  spin_until([&outcome] { return outcome.done; });
  return outcome.value;
}

void round_trip(benchmark::State& state, std::size_t arg_bytes, int batch) {
  std::string setup =
      "window.benchArgs = {frame: 'x'.repeat(" + std::to_string(arg_bytes) + ")}; return 0;";
  page_number(setup);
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
      state.SkipWithError("the page's call failed");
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
      "<!doctype html><script type=module>import { invoke } from '/assets/bench.js';"
      "window.invoke = invoke; document.title = 'ready';</script>";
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
      bool ready = spin_until([] {
        const char* title = webkit_web_view_get_title(gtk::native_webview(page));
        return title != nullptr && std::string(title) == "ready";
      });
      if (ready) {
        benchmark::RunSpecifiedBenchmarks();
        code = 0;
      }
    }
    benchmark::Shutdown();
    corvane_windows::shell::webkit_test::close_windows_and_remove(app, dir);
    gtk::request_exit(app, code);
  });
}
