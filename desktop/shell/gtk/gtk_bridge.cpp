// The page bridge and events: page commands reach the shell core through a script-message handler
// in an isolated world, and events reach the page's listeners through the same world.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "shell/gtk/gtk_views_internal.hpp"
#include "shell/local_names.hpp"

namespace corvane_windows::shell {

namespace gtk {

namespace {

constexpr const char* bridge_handler = "benchInvoke";

constexpr const char* bridge_source = R"js((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.benchInvoke;
  var dispatch = function (type, detail) {
    document.dispatchEvent(new CustomEvent(type, { detail: detail }));
  };
  document.addEventListener("bench-invoke", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    handler.postMessage(detail).then(function (reply) {
      dispatch("bench-reply", reply);
    }, function (error) {
      // The host answers every call, malformed ones included; this is for a torn-down page.
      var id = null;
      try { id = JSON.parse(detail).id; } catch (ignored) { /* no id to answer */ }
      dispatch("bench-reply", JSON.stringify({ id: id, ok: false, error: String(error) }));
    });
  });
  // One call per event, whatever the number of listeners. The payload arrives as JSON text, never
  // as code, and each listener's detail is that text with its own id put around it.
  window.__benchDeliver = function (event, ids, payload) {
    var head = '{"event":' + JSON.stringify(event) + ',"id":';
    var tail = ',"payload":' + payload + "}";
    ids = ids.split(",");
    for (var i = 0; i < ids.length; i++) dispatch("bench-event", head + ids[i] + tail);
  };
})();)js";

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  Json id;
};

void send_reply(const std::shared_ptr<PendingReply>& pending, bool ok, Json value) {
  auto deliver = [pending, ok, value = std::move(value)] {
    std::string text = page_reply_detail(pending->id, ok, value);
    JSCValue* answer = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    pending->reply = nullptr;
  };
  if (on_loop_thread()) {
    deliver();
  } else {
    post_to_loop(std::move(deliver));
  }
}

void log_command_failure(const std::string& command, const char* what) {
  std::fprintf(stderr, "command %s failed: %s\n", command.c_str(), what);
}

gboolean on_bridge_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  AppState& app = *current_app_state();
  app.bridge_messages.fetch_add(1);
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  WebviewEntry* entry = entry_by_id(app, data_id(data));
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  auto message = parse_json(text);
  const Json* command = message ? json_object_get(*message, "cmd") : nullptr;
  if (message) {
    if (const Json* id = json_object_get(*message, "id")) pending->id = *id;
  }
  if (entry == nullptr || command == nullptr || !command->is_string()) {
    send_reply(pending, false, "malformed command message");
    return TRUE;
  }
  Json args = Json::object();
  if (const Json* given = json_object_get(*message, "args");
      given != nullptr && given->is_object()) {
    args = *given;
  }
  std::optional<Url> caller_page = parsed_uri(webkit_web_view_get_uri(entry->view));
  std::string name = command->get<std::string>();
  auto responder = std::make_shared<InvokeResponder>(
      name, [pending](bool ok, Json answer) { send_reply(pending, ok, std::move(answer)); });
  Invoke invoke{name, std::move(args), WebviewHandle{entry->id, entry->label}, AppHandle{&app},
                responder};
  // An exception must not unwind into WebKit (that ends the host). The responder is still held
  // here, so the page gets an answer; restarting never throws in this backend.
  try {
    intake_invoke(app.core, std::move(invoke), caller_page);
  } catch (const std::exception& error) {
    log_command_failure(name, error.what());
    responder->answer(false, command_failed_text(name));
  } catch (...) {
    log_command_failure(name, "unknown exception");
    responder->answer(false, command_failed_text(name));
  }
  return TRUE;
}

// The payload reaches the bridge as a string, never as code, in one of two ways. A small one is
// a string literal in a short script, which WebKit runs with the least overhead per event; a
// large one is an argument of a function call, which spares WebKit converting and parsing a
// script as large as the payload. (Measured per event in real WebKit: 1 KiB about 55 us as a
// literal against 80 us as an argument; 16 MiB about 1.3 s as an argument against 1.7 s as a
// literal, most of the event loop's share of that inside WebKit.)
constexpr std::size_t literal_payload_limit = std::size_t{64} << 10;
constexpr const char* deliver_body = "window.__benchDeliver(event, ids, payload);";

// A GVariant string over the text's own bytes (its terminating zero included), so a large payload
// is not copied again on its way to WebKit. Not marked trusted: GLib checks it is UTF-8.
GVariant* take_as_variant(std::string text) {
  auto* held = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, FALSE,
      [](gpointer data) { delete static_cast<std::string*>(data); }, held);
}

// Payload bytes a waiting producer may have on their way to pages. Small enough that a page
// command queued behind them in the page is answered promptly, large enough that several calls
// overlap WebKit's trips to the web process and back.
constexpr std::size_t event_bytes_in_flight_limit = std::size_t{4} << 20;

void add_in_flight(AppState& app, std::size_t bytes) {
  std::lock_guard lock(app.event_flow.mutex);
  app.event_flow.in_flight += bytes;
  app.event_flow.most_in_flight = std::max(app.event_flow.most_in_flight, app.event_flow.in_flight);
}

void release_in_flight(AppState& app, std::size_t bytes) {
  {
    std::lock_guard lock(app.event_flow.mutex);
    app.event_flow.in_flight -= bytes;
  }
  app.event_flow.room.notify_all();
}

// Carried through a call into the page: its payload bytes count as in flight until the page has
// run the call (or WebKit has given up on it), not merely until WebKit holds a copy, because
// WebKit queues calls towards a busy page without limit.
struct DeliveryInFlight {
  AppState* app;
  std::size_t bytes;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DeliveryInFlight> delivery(static_cast<DeliveryInFlight*>(data));
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value != nullptr) g_object_unref(value);
  release_in_flight(*delivery->app, delivery->bytes);
}

void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DeliveryInFlight> delivery(static_cast<DeliveryInFlight*>(data));
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  if (value != nullptr) g_object_unref(value);
  release_in_flight(*delivery->app, delivery->bytes);
}

}  // namespace

WebKitUserContentManager* bridged_content_manager(std::uint64_t webview_id) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler,
                                                                         bridge_world);
  std::string signal = std::string("script-message-with-reply-received::") + bridge_handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_bridge_message), id_data(webview_id));
  std::string pages = std::string(local_app_scheme) + "://*/*";
  const char* allow[] = {pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      bridge_source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

void deliver_event(AppState& app, std::uint64_t webview_id, const std::string& event,
                   std::string payload_json) {
  const std::size_t bytes = payload_json.size();
  WebviewEntry* entry = entry_by_id(app, webview_id);
  std::vector<std::uint64_t> listeners;
  if (entry != nullptr) listeners = page_listeners(app.core, webview_id, event);
  if (listeners.empty()) {
    release_in_flight(app, bytes);
    return;
  }
  std::string ids;
  for (std::uint64_t listener : listeners) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(listener);
  }
  if (payload_json.size() <= literal_payload_limit) {
    // JSON string literals are JavaScript string literals.
    const std::string script = "window.__benchDeliver(" + write_json(Json(event)) + "," +
                               write_json(Json(ids)) + "," + write_json(Json(payload_json)) + ");";
    webkit_web_view_evaluate_javascript(
        entry->view, script.c_str(), static_cast<gssize>(script.size()), bridge_world,
        "bench-bridge-event", nullptr, on_script_finished, new DeliveryInFlight{&app, bytes});
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(event.c_str()));
  g_variant_dict_insert_value(&arguments, "ids", g_variant_new_string(ids.c_str()));
  g_variant_dict_insert_value(&arguments, "payload", take_as_variant(std::move(payload_json)));
  // The dictionary comes back floating and WebKit does not take it over: holding it here and
  // releasing it after the call frees the payload once WebKit has copied it.
  GVariant* call_arguments = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(
      entry->view, deliver_body, -1, call_arguments, bridge_world, "bench-bridge-event", nullptr,
      on_call_finished, new DeliveryInFlight{&app, bytes});
  g_variant_unref(call_arguments);
}

EventFlowFigures event_flow_figures() {
  AppState* app = current_app_state();
  if (app == nullptr) return {};
  std::lock_guard lock(app->event_flow.mutex);
  return {app->event_flow.in_flight, app->event_flow.most_in_flight, event_bytes_in_flight_limit};
}

std::uint64_t bridge_messages_received() {
  AppState* app = current_app_state();
  return app != nullptr ? app->bridge_messages.load() : 0;
}

}  // namespace gtk

// The API takes the value by value so that callers may hand it over; it is serialised once here.
Status emit_to_webview(const AppHandle& app, std::string_view label, std::string_view event,
                       Json payload) {  // NOLINT(performance-unnecessary-value-param)
  return emit_to_webview_text(app, label, event, write_json(payload));
}

Status emit_to_webview_text(const AppHandle& app, std::string_view label, std::string_view event,
                            std::string payload_json) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(app.state->labels_mutex);
    auto found = app.state->webview_labels.find(label);
    if (found == app.state->webview_labels.end()) return make_error(missing_webview_text(label));
    id = found->second;
  }
  AppState* state = app.state;
  gtk::add_in_flight(*state, payload_json.size());
  gtk::post_to_loop(
      [state, id, event = std::string(event), payload = std::move(payload_json)]() mutable {
        gtk::deliver_event(*state, id, event, std::move(payload));
      });
  return {};
}

bool wait_for_event_room(const AppHandle& app, std::size_t payload_bytes,
                         const std::function<bool()>& give_up) {
  if (gtk::on_loop_thread()) return true;
  gtk::EventFlow& flow = app.state->event_flow;
  std::unique_lock lock(flow.mutex);
  for (;;) {
    if (flow.in_flight == 0 || flow.in_flight + payload_bytes <= gtk::event_bytes_in_flight_limit) {
      return true;
    }
    if (give_up()) return false;
    flow.room.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace corvane_windows::shell
