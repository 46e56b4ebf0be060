// The anchor of the event benchmark: the least a WebKitGTK program needs to hand events to a page
// listener with the host's delivery design (a script in an isolated world, one call of a constant
// function per batch, small payloads packed, large ones in 1 MiB parts), without the host.
//
//   bare_page_events <events> <payload bytes>
//
// prints "seconds <s>" for the time from the first call until the page's listener has seen every
// event, then exits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Script world shared by the injected script and every batch call; `__deliverBatch` is defined
// only in this world, so each call must name it. The page's own listener runs in the page's world
// and is reached only through DOM events.
constexpr const char* world = "bare-bridge";

constexpr const char* world_script = R"js((function () {
  var deliver = function (event, ids, payload) {
    var head = '{"event":' + JSON.stringify(event) + ',"id":';
    var tail = ',"payload":' + payload + "}";
    ids = ids.split(",");
    for (var i = 0; i < ids.length; i++) {
      document.dispatchEvent(new CustomEvent("bench-event", { detail: head + ids[i] + tail }));
    }
  };
  window.__deliverBatch = function (shape, parts) {
    shape = JSON.parse(shape);
    var next = 0, packed = null, packedAt = 0;
    for (var i = 0; i < shape.length; i++) {
      var count = shape[i][2], text;
      if (count === 0) {
        if (packed === null || packedAt === packed.length) {
          packed = parts[next++].split("\u0001");
          packedAt = 0;
        }
        text = packed[packedAt++];
      } else {
        packed = null;
        var pieces = [];
        for (var k = 0; k < count; k++) pieces.push(parts[next++]);
        text = pieces.join("");
      }
      deliver(shape[i][0], shape[i][1], text);
    }
  };
})();)js";

// The page's listener as bench.js's: each detail parsed, the payload handed on.
constexpr const char* page = R"(<!doctype html><meta charset=utf-8><script>
window.seen = 0;
window.seenBytes = 0;
window.waiting = null;
window.waitSeen = (n) => new Promise((resolve) => {
  if (seen >= n) { resolve(seen); return; }
  waiting = { n, resolve };
});
const handler = (event) => {
  seen++;
  seenBytes += event.payload.frame.length;
  if (waiting && seen >= waiting.n) { const w = waiting; waiting = null; w.resolve(seen); }
};
document.addEventListener("bench-event", (event) => {
  const message = JSON.parse(event.detail);
  handler({ event: message.event, id: message.id, payload: message.payload });
});
document.title = "ready";
</script>)";

// The variant is floating and is consumed by `g_variant_dict_insert_value`, so callers never unref
// it.
GVariant* string_variant(const std::string& text) {
  return g_variant_new_string(text.c_str());
}

// The payload the host's reader makes of a `bytes`-byte line {"t":"data","pad":"xx..."}.
std::string frame_payload(std::size_t bytes) {
  // `head` is 19 bytes, and the closing `"}\n` of the line is 3 more. A `bytes`-byte line
  // therefore holds `bytes - 22` x's: 1024 gives 1002.
  const std::string head = R"({"t":"data","pad":")";
  // Inside the payload the line is a JSON string, so its quotes and newline appear escaped. The
  // result is always `bytes + 36` long: a 1024-byte line gives 1060.
  std::string text = R"({"frame":"{\"t\":\"data\",\"pad\":\")";
  text.append(bytes - head.size() - 3, 'x');
  return text + R"(\"}\n","generation":1})";
}

// `view` stays null until the page first reports "ready"; `on_title` uses it as a run-once guard.
struct Run {
  WebKitWebView* view = nullptr;
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::chrono::steady_clock::time_point begin;
};

// Queues every batch without waiting for any of them to finish. Every event carries id "1".
void send_batches(Run& run) {
  const std::string payload = frame_payload(run.bytes);
  constexpr std::size_t part = std::size_t{1} << 20;
  std::size_t left = run.events;
  while (left > 0) {
    std::string shape = "[";
    GVariantDict parts;
    g_variant_dict_init(&parts, nullptr);
    std::size_t count = 0;
    // Payloads of up to 64 KiB are packed into one part per batch. A batch holds at most 4096
    // events, and the packed part stays within 1 MiB including separators. With 1060-byte payloads
    // the size limit binds first, at 988 events per batch.
    if (payload.size() <= (std::size_t{64} << 10)) {
      std::string packed;
      std::size_t in_batch = 0;
      while (left > 0 && in_batch < 4096 && packed.size() + payload.size() + 1 <= part) {
        if (in_batch > 0) {
          packed += '\x01';
          shape += ',';
        }
        packed += payload;
        shape += R"(["kernel:message","1",0])";
        ++in_batch;
        --left;
      }
      // The part key is "0", since `next` starts at 0 in the page.
      g_variant_dict_insert_value(&parts, "0", string_variant(packed));
    } else {
      // Larger payloads go one event per batch, cut into 1 MiB parts with keys "0", "1", and so
      // on. A 16 MiB line (payload 16777252 bytes) makes 16 full parts plus one of 36 bytes, so
      // the count is 17.
      for (std::size_t at = 0; at < payload.size(); at += part, ++count) {
        g_variant_dict_insert_value(&parts, std::to_string(count).c_str(),
                                    string_variant(payload.substr(at, part)));
      }
      shape += R"(["kernel:message","1",)" + std::to_string(count) + "]";
      --left;
    }
    shape += "]";
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "shape", string_variant(shape));
    g_variant_dict_insert_value(&arguments, "parts", g_variant_dict_end(&parts));
    // Sinks the floating dictionary so that `held` owns it for the call. The unref below releases
    // it once the call has been made.
    GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
    // The function text is the same for every batch; only the `shape` and `parts` arguments
    // change.
    webkit_web_view_call_async_javascript_function(run.view, "window.__deliverBatch(shape, parts);",
                                                   -1, held, world, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(held);
  }
}

// Runs when `waitSeen` resolves, that is, once the listener has counted every event. It ends the
// process with 0 only when that count equals `run->events`.
void on_seen(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (error != nullptr) std::fprintf(stderr, "the page's answer: %s\n", error->message);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run->begin).count();
  // When the call failed, `value` is null and the count is reported as 0, which also forces exit
  // code 1.
  const double seen = value != nullptr ? jsc_value_to_double(value) : 0;
  if (value != nullptr) g_object_unref(value);
  std::printf("seconds %.6f seen %.0f\n", seconds, seen);
  std::fflush(stdout);
  std::exit(seen == static_cast<double>(run->events) ? 0 : 1);
}

// The page sets its title to "ready" only after adding its listener, so no event is sent before it
// can be counted.
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* run = static_cast<Run*>(data);
  const char* title = webkit_web_view_get_title(view);
  // A later title notification returns here once `view` is set, so the batches are sent once.
  if (title == nullptr || std::string(title) != "ready" || run->view != nullptr) return;
  run->view = view;
  // The clock starts before the batches are built, so building and queueing them count in the
  // time.
  run->begin = std::chrono::steady_clock::now();
  send_batches(*run);
  // Runs in the page's own world (no world name), where `waitSeen` lives. It is queued after every
  // batch call.
  const std::string wait = "return await waitSeen(" + std::to_string(run->events) + ");";
  webkit_web_view_call_async_javascript_function(view, wait.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_seen, run);
}

// Answers every path under "bare:" with the same page. A length of -1 reads up to the terminating
// NUL of the static text.
void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

}  // namespace

// A wrong argument count exits with 2. Success or a count mismatch exits from `on_seen`, so 1 is
// returned only if `gtk_main` ever returns.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  gtk_init(&argc, &argv);
  static Run run;
  // Text that is not a number parses as 0. Zero events sends no batch, `waitSeen(0)` resolves at
  // once, and the program exits 0.
  run.events = std::strtoull(argv[1], nullptr, 10);
  run.bytes = std::strtoull(argv[2], nullptr, 10);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Injected at document start into the top frame, so `__deliverBatch` exists before the page's
  // script runs.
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
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &run);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_main();
  return 1;
}
