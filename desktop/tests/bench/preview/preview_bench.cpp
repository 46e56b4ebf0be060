// Previews in real WebKit, each beside an anchor measured in the same run.
//
// Documents: preview_document stores an HTML text, the main web view (the one the preview scheme
// serves) loads it until the load finishes, and the document is closed again. The anchor hands the
// same bytes to the same web view (webkit_web_view_load_bytes). After each load, untimed, the web
// view goes back to the workbench page, whose caller the preview commands want.
//
// Opening: preview_open, run from a worker as the dispatcher's task runs it, until the main
// page's listener has the first "preview:state" of the new preview; then the preview is closed.
// The anchor builds a bare WebKitWebView in a GtkFixed of its own, with a web context made once
// beforehand, and loads the same address until WebKit reports the load as started.
//
// Every wait has a limit; a benchmark that reaches one gives up with an error and the program
// exits with 1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "../give_up.hpp"
#include "../webkit_loop.hpp"
#include "data_dir_cleanup.hpp"
#include "preview/browser_preview.hpp"
#include "preview/document_preview.hpp"
#include "preview/preview_state.hpp"
#include "shell/gtk/native.hpp"

using namespace corvane_windows;
using namespace corvane_windows::shell;

using bench::give_up;
using bench::spin_until;

namespace {

AppHandle the_app;
WebviewHandle main_page;
std::shared_ptr<preview::Documents> documents;
std::string page_address;  // of the local HTTP server

// Far beyond any step's time on a loaded machine, where a 16 MiB document takes up to 20 s to
// load: a step that takes longer is stuck.
constexpr std::chrono::seconds step_limit{180};
const std::string past_limit = " within " + std::to_string(step_limit.count()) + " s";

bool wait_loaded(WebKitWebView* view) {
  return spin_until([view] { return webkit_web_view_is_loading(view) == FALSE; }, step_limit);
}

std::string html_of(std::size_t bytes) {
  std::string html = "<!doctype html><title>doc</title><pre>";
  const std::string line = "caf\xC3\xA9 0123456789 abcdefghijklmnopqrstuvwxyz\n";
  while (html.size() + line.size() < bytes) html += line;
  html.append(bytes - html.size(), 'x');
  return html;
}

std::string title_of(WebKitWebView* view) {
  const char* title = webkit_web_view_get_title(view);
  return title != nullptr ? title : "";
}

bool workbench_ready(WebKitWebView* view) {
  return spin_until([view] { return title_of(view) == "ready"; }, step_limit);
}

bool back_to_workbench(WebKitWebView* view) {
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  return wait_loaded(view) && workbench_ready(view);
}

void document_load(benchmark::State& state, std::size_t bytes) {
  const std::string html = html_of(bytes);
  WebKitWebView* view = gtk::native_webview(main_page);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    Result<std::string> id = preview::preview_document(main_page, *documents, html);
    if (!id) {
      give_up(state, id.error());
      break;
    }
    const std::string address = "tarvik-preview://localhost/" + *id;
    webkit_web_view_load_uri(view, address.c_str());
    if (!wait_loaded(view)) {
      give_up(state, "the document did not load" + past_limit);
      break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
    if (!back_to_workbench(view)) {
      give_up(state, "the workbench page did not come back" + past_limit);
      break;
    }
    if (Status closed = preview::preview_document_close(main_page, *documents, *id); !closed) {
      give_up(state, closed.error());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void anchor_load(benchmark::State& state, std::size_t bytes) {
  const std::string html = html_of(bytes);
  WebKitWebView* view = gtk::native_webview(main_page);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    GBytes* data = g_bytes_new(html.data(), html.size());
    webkit_web_view_load_bytes(view, data, "text/html", "utf-8", "about:blank");
    g_bytes_unref(data);
    if (!wait_loaded(view)) {
      give_up(state, "the bytes did not load" + past_limit);
      break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
    if (!back_to_workbench(view)) {
      give_up(state, "the workbench page did not come back" + past_limit);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_PreviewDocumentLoad1MiB(benchmark::State& state) {
  document_load(state, std::size_t{1} << 20);
}
void BM_AnchorLoadBytes1MiB(benchmark::State& state) {
  anchor_load(state, std::size_t{1} << 20);
}
void BM_PreviewDocumentLoad16MiB(benchmark::State& state) {
  document_load(state, std::size_t{16} << 20);
}
void BM_AnchorLoadBytes16MiB(benchmark::State& state) {
  anchor_load(state, std::size_t{16} << 20);
}
BENCHMARK(BM_PreviewDocumentLoad1MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_AnchorLoadBytes1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PreviewDocumentLoad16MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_AnchorLoadBytes16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The main page's listener puts the last "preview:state" it had into its title: "<id> loading"
// or "<id> loaded". A title is the page's latest only: states that arrive together (in one batch
// of events, or between two turns of the loop) leave only the last, so the waits below ask which
// preview's states the page has had and how far, never for one exact state.
bool page_has_state_of(WebKitWebView* page, const std::string& id) {
  return title_of(page).starts_with(id + ' ');
}

// What the worker running preview_open hands back. Shared with it: a worker still waiting for the
// loop when the limit passes is left behind, and writes here whenever it gets its answer.
struct OpenOutcome {
  Status answer;
  std::atomic<bool> done{false};
};

void BM_PreviewOpenToFirstState(benchmark::State& state) {
  WebKitWebView* page = gtk::native_webview(main_page);
  int opened = 0;
  for (auto _ : state) {
    const std::string id = "browser-bench-" + std::to_string(++opened);
    const auto begin = std::chrono::steady_clock::now();
    auto outcome = std::make_shared<OpenOutcome>();
    std::thread task([outcome, id] {
      outcome->answer = preview::preview_open(main_page, the_app, id, page_address);
      outcome->done.store(true);
    });
    const auto refused = [&outcome] { return outcome->done.load() && !outcome->answer; };
    const bool seen =
        spin_until([&] { return page_has_state_of(page, id) || refused(); }, step_limit);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // preview_open waits for the loop, which runs only while this thread spins it.
    if (!spin_until([&outcome] { return outcome->done.load(); }, step_limit)) {
      task.detach();
      give_up(state, "preview_open did not answer" + past_limit);
      break;
    }
    task.join();
    if (!outcome->answer) {
      give_up(state, outcome->answer.error());
      break;
    }
    if (!seen) {
      (void)preview::preview_close(main_page, the_app, id);
      give_up(state, "no preview:state of " + id + " arrived" + past_limit);
      break;
    }
    state.SetIterationTime(seconds);
    // The finished load reports too; let it arrive before the preview goes.
    if (!spin_until([page, &id] { return title_of(page) == id + " loaded"; }, step_limit)) {
      (void)preview::preview_close(main_page, the_app, id);
      give_up(state, "the finished load of " + id + " was not reported" + past_limit);
      break;
    }
    if (Status closed = preview::preview_close(main_page, the_app, id); !closed) {
      give_up(state, closed.error());
      break;
    }
  }
}

void on_anchor_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) *static_cast<bool*>(data) = true;
}

void BM_AnchorBareChildToLoadStart(benchmark::State& state) {
  static WebKitWebContext* context = [] {
    std::string base = std::string(std::getenv("XDG_DATA_HOME")) + "/anchor-profile";
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                     "base-cache-directory", base.c_str(), nullptr));
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return made;
  }();
  static GtkWidget* layer = [] {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_widget_show_all(window);
    return fixed;
  }();
  for (auto _ : state) {
    bool started = false;
    const auto begin = std::chrono::steady_clock::now();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_anchor_load), &started);
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    gtk_fixed_put(GTK_FIXED(layer), GTK_WIDGET(view), 0, 0);
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page_address.c_str());
    gtk_widget_hide(GTK_WIDGET(view));
    const bool seen = spin_until([&started] { return started; }, step_limit);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const bool loaded = seen && wait_loaded(view);
    gtk_widget_destroy(GTK_WIDGET(view));
    if (!seen) {
      give_up(state, "the bare view did not start loading" + past_limit);
      break;
    }
    if (!loaded) {
      give_up(state, "the bare view did not finish loading" + past_limit);
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PreviewOpenToFirstState)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_AnchorBareChildToLoadStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void serve_page(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  static const std::string page = "<!doctype html><title>page</title><p>previewed</p>";
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, page.data(),
                                   page.size());
}

// A local HTTP server on the loop, for the previewed page.
bool start_page_server() {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, serve_page, nullptr, nullptr);
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) return false;
  GSList* uris = soup_server_get_uris(server);
  if (uris == nullptr) return false;
  page_address =
      "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) +
      "/page.html";
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char data_template[] = "/tmp/corvane-preview-bench-XXXXXX";
  const char* data_dir = mkdtemp(data_template);
  if (data_dir == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_dir, 1);

  std::string bench_js = read_file(std::string(CORVANE_FRONTEND_DIR) + "/assets/bench.js");
  std::string index =
      "<!doctype html><script type=module>import { listen } from '/assets/bench.js';"
      "await listen('preview:state', (event) => {"
      "  document.title = event.payload.id + (event.payload.loading ? ' loading' : ' loaded');"
      "});"
      "document.title = 'ready';</script>";
  auto pages = [bench_js, index](const AppHandle&, const UriSchemeRequest& request,
                                 UriSchemeResponder responder) {
    bool script = request.url.ends_with("/assets/bench.js");
    responder.respond(
        UriSchemeResponse{200,
                          {{"Content-Type", script ? "text/javascript" : "text/html"}},
                          script ? bench_js : index});
  };
  AppBuilder builder = create_app_builder();
  documents = std::make_shared<preview::Documents>();
  manage_state(builder, documents);
  manage_state(builder, std::make_shared<preview::Browsers>());
  register_uri_scheme_protocol(builder, std::string(preview::preview_scheme),
                               preview::preview_protocol_handler);
  set_command_handler(builder, [](Invoke) { return false; });
  auto app = gtk::build_app_with(std::move(builder),
                                 gtk::ShellContext{"corvane-preview-bench", pages, {}});
  if (!app) return 2;
  the_app = *app;
  run_app(*app, [dir = std::string(data_dir)](const AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEventKind::ready) return;
    int code = 1;
    WebviewWindowOptions options;
    options.label = "main";
    options.url = WebviewUrl{WebviewUrl::Kind::app, "index.html"};
    auto created = create_webview_window(app, options);
    if (!created) {
      std::fprintf(stderr, "the main window did not open: %s\n", created.error().c_str());
    } else if (!start_page_server()) {
      std::fprintf(stderr, "the local page server did not start\n");
    } else {
      main_page = created->webview;
      if (workbench_ready(gtk::native_webview(main_page))) {
        benchmark::RunSpecifiedBenchmarks();
        code = bench::any_benchmark_gave_up() ? 1 : 0;
      } else {
        std::fprintf(stderr, "the workbench page was not ready%s\n", past_limit.c_str());
      }
    }
    benchmark::Shutdown();
    corvane_windows::shell::webkit_test::close_windows_and_remove(app, dir);
    gtk::request_exit(app, code);
  });
}
