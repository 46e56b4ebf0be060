// The anchor of the large-command benchmark: the least a WebKitGTK program does with a page command
// sent with the host's bridge design (bench.js on the page, a script in an isolated world that
// posts each call to a message handler with reply): its handler only converts the message to a
// string, then answers the call with a null value.
//
//   bare_page_command <bench.js path> <frame bytes> <calls>
//
// The page sends `calls` agent_send commands of a frame of `frame bytes`, one after the other. The
// program prints "stall_ms <longest gap of a 1 ms timer on the event loop while they ran>" and
// "call_ms <mean per call> <slowest call>" (timed inside the page), then exits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "large_command_page.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* world = "bare-bridge";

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

constexpr const char* page = R"(<!doctype html><meta charset=utf-8><script type=module>
import { invoke } from '/assets/bench.js';
window.invoke = invoke;
document.title = 'ready';
</script>)";

std::string bench_js;
std::size_t frame_bytes = 0;
int calls = 0;

// The longest time between two runs of the 1 ms timer while the calls run.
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

// The whole message converted, as a handler must before it can read any of it; the call's id is
// then taken from the text without a parser.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  char* text = jsc_value_to_string(value);
  const char* id = std::strstr(text, "\"id\":");
  const long number = id != nullptr ? std::strtol(id + 5, nullptr, 10) : 0;
  g_free(text);
  const std::string answer = "{\"id\":" + std::to_string(number) + ",\"ok\":true,\"value\":null}";
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

void on_calls_done(GObject* source, GAsyncResult* result, gpointer) {
  measuring = false;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  if (value == nullptr) std::exit(1);
  char* text = jsc_value_to_string(value);
  double mean = 0, slowest = 0;
  const bool read = std::sscanf(text, "%lf %lf", &mean, &slowest) == 2;
  g_free(text);
  g_object_unref(value);
  if (!read) std::exit(1);
  std::printf("stall_ms %.1f\ncall_ms %.1f %.1f\n", longest_gap_ms, mean, slowest);
  std::fflush(stdout);
  std::exit(0);
}

void on_frame_built(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  if (value == nullptr) std::exit(1);
  g_object_unref(value);
  last_tick = Clock::now();
  longest_gap_ms = 0;
  measuring = true;
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(source), corvane_windows::bench::large_command_calls(calls).c_str(), -1,
      nullptr, nullptr, nullptr, nullptr, on_calls_done, nullptr);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  static bool started = false;
  const char* title = webkit_web_view_get_title(view);
  if (started || title == nullptr || std::string(title) != "ready") return;
  started = true;
  webkit_web_view_call_async_javascript_function(
      view, corvane_windows::bench::large_command_frame(frame_bytes).c_str(), -1, nullptr, nullptr,
      nullptr, nullptr, on_frame_built, nullptr);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const bool script =
      std::string(webkit_uri_scheme_request_get_path(request)) == "/assets/bench.js";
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
  if (argc != 4) return 2;
  gtk_init(&argc, &argv);
  std::ifstream file(argv[1], std::ios::binary);
  bench_js.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  frame_bytes = std::strtoull(argv[2], nullptr, 10);
  calls = std::atoi(argv[3]);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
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
  g_timeout_add(1, on_tick, nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_main();
  return 1;
}
