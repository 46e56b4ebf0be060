// The anchor of the round-trip benchmark: the least a WebKitGTK program needs to answer page
// commands with the host's bridge design (bench.js on the page, a script in an isolated world that
// posts each call to a message handler with reply, the answer resolving the page's promise),
// without the host: the handler answers every call at once with a null value.
//
//   bare_page_roundtrip <bench.js path> <calls per batch> <batches>
//
// prints "microseconds <mean per call>" for each batch, timed inside the page, then exits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The message handler and the injected script both live in this world. The page's module reaches
// them only through "bench-invoke" and "bench-reply" events on the document.
constexpr const char* world = "bare-bridge";

// Forwards each string detail of a "bench-invoke" event to the handler, and hands the reply back
// as a "bench-reply" event. Details that are not strings are dropped without a reply.
constexpr const char* world_script = R"js((function () {
  var handler = window.webkit.messageHandlers.bareInvoke;
  var dispatch = function (type, detail) {
    document.dispatchEvent(new CustomEvent(type, { detail: detail }));
  };
  document.addEventListener("bench-invoke", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    handler.postMessage(detail).then(function (reply) { dispatch("bench-reply", reply); });
  });
})();)js";

// The module import is answered by `serve` with the contents of `bench_js`. The title changes to
// 'ready' only after the import has loaded.
constexpr const char* page = R"(<!doctype html><meta charset=utf-8><script type=module>
import { invoke } from '/assets/bench.js';
window.invoke = invoke;
document.title = 'ready';
</script>)";

// Set once in `main` from the arguments, before the page loads. `batches` counts down in
// `on_batch`.
std::string bench_js;
int calls = 0;
int batches = 0;

// The reply for a call: its id, taken from the text without a parser, and a null value.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  // The id is read from the first `"id":` in the text; without one it is 0. Example:
  // `{"id":42,...}` gives the answer `{"id":42,"ok":true,"value":null}`.
  char* text = jsc_value_to_string(value);
  const char* id = std::strstr(text, "\"id\":");
  const long number = id != nullptr ? std::strtol(id + 5, nullptr, 10) : 0;
  g_free(text);
  const std::string answer = "{\"id\":" + std::to_string(number) + ",\"ok\":true,\"value\":null}";
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  // Answers with a string, the same form as the message, and returns TRUE to mark the reply as
  // handled.
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

// Declared ahead because `on_batch` and `run_batch` call each other, chaining the batches one
// after another.
void run_batch(WebKitWebView* view);

void on_batch(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  // A failed call (null value) ends the run with 1.
  if (value == nullptr) std::exit(1);
  // The page returns milliseconds per call, so the factor 1000 gives microseconds: 0.0125 prints
  // 12.500.
  std::printf("microseconds %.3f\n", jsc_value_to_double(value) * 1000.0);
  std::fflush(stdout);
  g_object_unref(value);
  // When the last batch is done the process exits with 0; otherwise the next batch starts on the
  // same view.
  if (--batches == 0) std::exit(0);
  run_batch(WEBKIT_WEB_VIEW(source));
}

void run_batch(WebKitWebView* view) {
  // Each call awaits the one before it, so the loop measures sequential round trips. The page
  // returns the total time divided by `calls`.
  const std::string body =
      "window.benchArgs = {frame: 'x'.repeat(16)};"
      "const t0 = performance.now();"
      "for (let i = 0; i < " +
      std::to_string(calls) +
      "; i++) await invoke('agent_send', benchArgs);"
      "return (performance.now() - t0) / " +
      std::to_string(calls) + ";";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_batch, nullptr);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  // Title notifications can repeat; the flag starts the batch chain only once.
  static bool started = false;
  const char* title = webkit_web_view_get_title(view);
  if (started || title == nullptr || std::string(title) != "ready") return;
  started = true;
  run_batch(view);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  // Only the exact path "/assets/bench.js" gets the script; every other path gets the page.
  const bool script =
      std::string(webkit_uri_scheme_request_get_path(request)) == "/assets/bench.js";
  // The stream reads the text in place, with no destroy function, so both bodies must outlive it.
  // `bench_js` is global and `page_text` is static.
  static const std::string page_text = page;
  const std::string& body = script ? bench_js : page_text;
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   script ? "text/javascript" : "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2. Normal ends come from `on_batch`, so 1 is returned only
  // if `gtk_main` returns.
  if (argc != 4) return 2;
  gtk_init(&argc, &argv);
  std::ifstream file(argv[1], std::ios::binary);
  bench_js.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  calls = std::atoi(argv[2]);
  batches = std::atoi(argv[3]);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Registered in the isolated world, so `webkit.messageHandlers.bareInvoke` exists for the
  // injected script. The signal detail below must match this name.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bareInvoke",
                                                                         world);
  g_signal_connect(manager, "script-message-with-reply-received::bareInvoke",
                   G_CALLBACK(on_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // `on_title` starts the first batch once the page's module has loaded.
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_main();
  return 1;
}
