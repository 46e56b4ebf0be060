// The page bridge and events: page commands reach the shell core through a script-message handler
// in an isolated world, and events reach the page's listeners through the same world. The loop only
// takes a message out of WebKit; a worker reads it, checks it and runs its command, taking each
// page's messages in their order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_views_internal.hpp"
#include "context/local_names.hpp"

namespace corvane_windows::shell {

namespace gtk {

namespace {

constexpr const char* bridge_handler = "benchInvoke";

// A message longer than the host reads is answered here, before it is posted: the loop would
// otherwise spend the time of its whole copy out of the web process only to refuse it. Its UTF-8
// form is at least as long as its length in UTF-16 code units. The host checks again all the same.
constexpr const char* bridge_script = R"js((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.benchInvoke;
  var limit = @LIMIT@;
  var tooLarge = @TOO_LARGE@;
  var dispatch = function (type, detail) {
    document.dispatchEvent(new CustomEvent(type, { detail: detail }));
  };
  // The id of a message refused unread, as the host reads it: JSON.stringify({id, cmd, args})
  // writes it first.
  var leadingId = function (detail) {
    if (detail.slice(0, 6) !== '{"id":') return null;
    var rest = detail.slice(6, 6 + 32);
    var end = rest.search(/[,}]/);
    if (end < 0) return null;
    try {
      var id = JSON.parse(rest.slice(0, end));
      return typeof id === "number" ? id : null;
    } catch (ignored) {
      return null;
    }
  };
  document.addEventListener("bench-invoke", function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    if (detail.length > limit) {
      dispatch("bench-reply", JSON.stringify({ id: leadingId(detail), ok: false, error: tooLarge }));
      return;
    }
    handler.postMessage(detail).then(function (reply) {
      dispatch("bench-reply", reply);
    }, function (error) {
      // The host answers every call, malformed ones included; this is for a torn-down page.
      var id = null;
      try { id = JSON.parse(detail).id; } catch (ignored) { /* no id to answer */ }
      dispatch("bench-reply", JSON.stringify({ id: id, ok: false, error: String(error) }));
    });
  });
  // Each event goes out once, whatever the number of listeners: its payload arrives as JSON text,
  // never as code, and each listener's detail is that text with its own id put around it.
  var deliver = function (event, ids, payload) {
    var head = '{"event":' + JSON.stringify(event) + ',"id":';
    var tail = ',"payload":' + payload + "}";
    ids = ids.split(",");
    for (var i = 0; i < ids.length; i++) dispatch("bench-event", head + ids[i] + tail);
  };
  // A batch of events in one call. `shape` lists [event, listener ids, parts] per event, in order;
  // `parts` holds the texts by position. An event of 0 parts is the next text of the current
  // packed part, whose texts are joined by U+0001 (never part of JSON text); a packed part ends
  // when its texts are used up or when an event of its own parts follows. An event of n parts
  // is the next n parts joined.
  window.__benchDeliverBatch = function (shape, parts) {
    shape = JSON.parse(shape);
    var next = 0;
    var packed = null;
    var packedAt = 0;
    for (var i = 0; i < shape.length; i++) {
      var count = shape[i][2];
      var text;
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

std::string replaced(std::string text, std::string_view mark, const std::string& with) {
  const std::size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), with);
  return text;
}

std::string bridge_source() {
  std::string source = replaced(bridge_script, "@LIMIT@", std::to_string(page_message_limit));
  return replaced(std::move(source), "@TOO_LARGE@",
                  write_json(Json(page_message_too_large_text())));
}

constexpr const char* malformed_message_text = "malformed command message";

// The id of a message refused unread: JSON.stringify({id, cmd, args}) writes it first, so a
// number right after `{"id":` is taken; anything else answers null.
Json leading_id(std::string_view text) {
  constexpr std::string_view head = R"({"id":)";
  if (!text.starts_with(head)) return nullptr;
  const std::string_view rest = text.substr(head.size(), 32);
  const std::size_t end = rest.find_first_of(",}");
  if (end == std::string_view::npos) return nullptr;
  Result<Json> id = parse_json(rest.substr(0, end));
  return id && id->is_number() ? *id : Json(nullptr);
}

// WebKit's handle on a call: taken and released on the loop only.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  Json id;  // the call's id, once known
};

// Any thread. The text is written here; the loop only hands it to WebKit.
void send_reply(const std::shared_ptr<PendingReply>& pending, bool ok, const Json& value) {
  auto deliver = [pending, text = page_reply_detail(pending->id, ok, value)] {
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

struct BytesRelease {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// A page message as the loop read it out of WebKit, for a worker to take.
struct PageMessage {
  std::shared_ptr<PendingReply> pending;
  std::unique_ptr<GBytes, BytesRelease> text;  // UTF-8; none when refused unread
  std::string refusal;                         // the answer to a message refused unread
  Json refused_id;
  WebviewHandle caller;
  std::optional<std::string> caller_uri;  // its top document's address when the message came
  std::uint64_t caller_document = 0;
};

// The caller is still there: its label still names it.
bool caller_present(AppState& app, const WebviewHandle& caller) {
  std::lock_guard lock(app.labels_mutex);
  auto found = app.webview_labels.find(caller.label);
  return found != app.webview_labels.end() && found->second == caller.id;
}

// On a worker: the bound, the parse, the access check and the command itself.
void take_message(AppState& app, PageMessage& message) {
  const std::shared_ptr<PendingReply>& pending = message.pending;
  if (!message.refusal.empty()) {
    pending->id = std::move(message.refused_id);
    send_reply(pending, false, message.refusal);
    return;
  }
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message.text.get(), &size));
  const std::string_view text(bytes != nullptr ? bytes : "", size);
  if (size > page_message_limit) {
    pending->id = leading_id(text);
    send_reply(pending, false, page_message_too_large_text());
    return;
  }
  Result<Json> parsed = make_error(std::string());
  try {
    parsed = parse_json(text);
  } catch (const std::bad_alloc&) {
    send_reply(pending, false, "not enough memory to read the command message");
    return;
  }
  message.text.reset();  // everything needed is in the value now
  Json* root = parsed && parsed->is_object() ? &*parsed : nullptr;
  if (root != nullptr) {
    if (auto id = root->find("id"); id != root->end()) pending->id = *id;
  }
  Json* command = nullptr;
  if (root != nullptr) {
    if (auto found = root->find("cmd"); found != root->end()) command = &*found;
  }
  if (command == nullptr || !command->is_string()) {
    send_reply(pending, false, malformed_message_text);
    return;
  }
  // A page gone since it sent the message has nobody to act for, nor to hear the answer.
  if (!caller_present(app, message.caller)) {
    send_reply(pending, false, missing_webview_text(message.caller.label));
    return;
  }
  Json args = Json::object();
  if (auto given = root->find("args"); given != root->end() && given->is_object()) {
    args = std::move(*given);
  }
  std::string name = std::move(command->get_ref<std::string&>());
  auto responder = std::make_shared<InvokeResponder>(
      name, [pending](bool ok, const Json& answer) { send_reply(pending, ok, answer); });
  Invoke invoke{name,
                std::move(args),
                std::move(message.caller),
                AppHandle{&app},
                responder,
                parsed_uri(message.caller_uri ? message.caller_uri->c_str() : nullptr),
                message.caller_document};
  // The responder is still held here, so a command that throws still answers its page.
  try {
    intake_invoke(app.core, std::move(invoke));
  } catch (const std::exception& error) {
    log_command_failure(name, error.what());
    responder->answer(false, command_failed_text(name));
  } catch (...) {
    log_command_failure(name, "unknown exception");
    responder->answer(false, command_failed_text(name));
  }
}

// A worker takes one web view's messages until none is left, so that they run in their order.
void take_messages(AppState& app, std::uint64_t webview_id) {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(app.inbox.mutex);
      auto queue = app.inbox.queues.find(webview_id);
      if (queue->second.empty()) {
        app.inbox.queues.erase(queue);
        return;
      }
      next = std::move(queue->second.front());
      queue->second.pop_front();
    }
    run_logging_exceptions(next, "a page message");
  }
}

void queue_message(AppState& app, PageMessage message) {
  const std::uint64_t webview_id = message.caller.id;
  auto held = std::make_shared<PageMessage>(std::move(message));
  bool start = false;
  {
    std::lock_guard lock(app.inbox.mutex);
    auto [queue, created] = app.inbox.queues.try_emplace(webview_id);
    queue->second.push_back([&app, held] { take_message(app, *held); });
    start = created;
  }
  if (start) run_on_worker([&app, webview_id] { take_messages(app, webview_id); });
}

// The message's length in UTF-16 code units, read without converting it.
double utf16_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  return units;
}

// The first characters of a message refused unread, for its id.
std::string message_head(JSCValue* value) {
  JSCValue* head =
      jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT, 64, G_TYPE_NONE);
  std::string text;
  if (head != nullptr && jsc_value_is_string(head)) {
    char* raw = jsc_value_to_string(head);
    text = raw;
    g_free(raw);
  }
  if (head != nullptr) g_object_unref(head);
  return text;
}

// On the loop: only what WebKit allows nowhere else. The message is copied out of the engine, the
// caller and its page's address are noted, and a worker takes it from there.
gboolean on_bridge_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  AppState& app = *current_app_state();
  app.bridge_messages.fetch_add(1);
  PageMessage message;
  message.pending = std::make_shared<PendingReply>();
  message.pending->reply = webkit_script_message_reply_ref(reply);
  message.pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  WebviewEntry* entry = entry_by_id(app, data_id(data));
  if (entry == nullptr) {
    send_reply(message.pending, false, malformed_message_text);
    return TRUE;
  }
  message.caller = WebviewHandle{entry->id, entry->label};
  if (const char* uri = webkit_web_view_get_uri(entry->view)) message.caller_uri = uri;
  message.caller_document = page_document(app.core, entry->id);
  if (!jsc_value_is_string(value)) {
    message.refusal = malformed_message_text;
  } else if (utf16_length(value) > static_cast<double>(page_message_limit)) {
    message.refusal = page_message_too_large_text();
    message.refused_id = leading_id(message_head(value));
  } else {
    message.text.reset(jsc_value_to_string_as_bytes(value));
  }
  queue_message(app, std::move(message));
  return TRUE;
}

// Events reach the bridge in batches: every event ready when the loop comes round goes out in one
// call of one constant function, so WebKit compiles nothing per event, and the payloads travel as
// string arguments, never as code. Small payloads are packed into shared parts; a large one goes
// in parts of at most part_limit bytes, which WebKit copies far faster than one huge argument.
constexpr const char* deliver_batch_body = "window.__benchDeliverBatch(shape, parts);";
constexpr std::size_t part_limit = std::size_t{1} << 20;
// A payload up to this size shares a packed part with its neighbours.
constexpr std::size_t packed_payload_limit = std::size_t{64} << 10;
constexpr char packed_separator = '\x01';
// One batch takes at most this many payload bytes (or one larger event) and this many events, so
// that the loop serves page commands between batches.
constexpr std::size_t batch_byte_limit = std::size_t{1} << 20;
constexpr std::size_t batch_event_limit = 4096;

// A GVariant string over the text's own bytes (its terminating zero included), so a payload is
// not copied again on its way to WebKit. Not marked trusted: GLib checks it is UTF-8.
GVariant* take_as_variant(std::string text) {
  auto* held = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, FALSE,
      [](gpointer data) { delete static_cast<std::string*>(data); }, held);
}

// Where to end a part that starts at `from`: at most part_limit bytes on, never inside a UTF-8
// sequence, since each part must be valid UTF-8 by itself.
std::size_t part_end(std::string_view text, std::size_t from) {
  std::size_t end = from + part_limit;
  if (end >= text.size()) return text.size();
  while (end > from && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end > from ? end : from + part_limit;  // not UTF-8 at all: GLib will refuse it anyway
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
  static const std::string source = bridge_source();
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

namespace {

// One web view's share of a batch, built up event by event.
class Batch {
 public:
  void add(const std::string& event, const std::string& ids, std::string payload) {
    if (!shape_.empty()) shape_ += ',';
    shape_ += '[' + write_json(Json(event)) + ',' + write_json(Json(ids)) + ',';
    const bool packable = payload.size() <= packed_payload_limit &&
                          payload.find(packed_separator) == std::string::npos;
    if (packable) {
      if (packed_.size() + payload.size() + 1 > part_limit) close_packed();
      if (packing_) packed_ += packed_separator;
      packed_ += payload;
      packing_ = true;
      shape_ += "0]";
      return;
    }
    close_packed();
    std::size_t count = 0;
    if (payload.size() <= part_limit) {
      add_part(std::move(payload));
      count = 1;
    } else {
      for (std::size_t at = 0; at < payload.size(); ++count) {
        const std::size_t end = part_end(payload, at);
        add_part(payload.substr(at, end - at));
        at = end;
      }
    }
    shape_ += std::to_string(count) + ']';
  }

  bool empty() const { return shape_.empty(); }

  // The arguments of the batch's call, owned by the caller.
  GVariant* take_arguments() {
    close_packed();
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "shape", take_as_variant('[' + shape_ + ']'));
    g_variant_dict_insert_value(&arguments, "parts", g_variant_dict_end(&parts_));
    // The dictionary comes back floating and WebKit does not take it over: holding it here and
    // releasing it after the call frees the payloads once WebKit has copied them.
    return g_variant_ref_sink(g_variant_dict_end(&arguments));
  }

  Batch() { g_variant_dict_init(&parts_, nullptr); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { g_variant_dict_clear(&parts_); }

 private:
  void add_part(std::string text) {
    const std::string key = std::to_string(part_count_++);
    g_variant_dict_insert_value(&parts_, key.c_str(), take_as_variant(std::move(text)));
  }
  void close_packed() {
    if (!packing_) return;
    add_part(std::exchange(packed_, std::string()));
    packing_ = false;
  }

  std::string shape_;
  GVariantDict parts_;
  std::size_t part_count_ = 0;
  std::string packed_;
  bool packing_ = false;
};

std::string listener_ids(const std::vector<std::uint64_t>& listeners) {
  std::string ids;
  for (std::uint64_t listener : listeners) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(listener);
  }
  return ids;
}

// Takes the events ready now, up to one batch's worth, in the order they were emitted.
std::vector<PendingEvent> take_ready_events(AppState& app, bool& more) {
  std::vector<PendingEvent> taken;
  std::lock_guard lock(app.outbox.mutex);
  std::size_t bytes = 0;
  auto& events = app.outbox.events;
  while (!events.empty() && taken.size() < batch_event_limit &&
         (taken.empty() || bytes + events.front().payload_json.size() <= batch_byte_limit)) {
    bytes += events.front().payload_json.size();
    taken.push_back(std::move(events.front()));
    events.pop_front();
  }
  more = !events.empty();
  app.outbox.delivery_posted = more;
  return taken;
}

}  // namespace

void deliver_pending_events(AppState& app) {
  bool more = false;
  std::vector<PendingEvent> events = take_ready_events(app, more);
  // The events of each web view in their order; a page sees nothing of the others'.
  std::map<std::uint64_t, std::pair<std::unique_ptr<Batch>, std::size_t>> batches;
  std::size_t undelivered = 0;
  for (PendingEvent& pending : events) {
    const std::size_t bytes = pending.payload_json.size();
    std::vector<std::uint64_t> listeners;
    if (entry_by_id(app, pending.webview_id) != nullptr) {
      listeners = page_listeners(app.core, pending.webview_id, pending.event);
    }
    if (listeners.empty()) {
      undelivered += bytes;
      continue;
    }
    auto& [batch, batch_bytes] = batches[pending.webview_id];
    if (!batch) batch = std::make_unique<Batch>();
    batch->add(pending.event, listener_ids(listeners), std::move(pending.payload_json));
    batch_bytes += bytes;
  }
  if (undelivered > 0) release_in_flight(app, undelivered);
  for (auto& [webview_id, batch] : batches) {
    WebviewEntry* entry = entry_by_id(app, webview_id);
    GVariant* arguments = batch.first->take_arguments();
    webkit_web_view_call_async_javascript_function(
        entry->view, deliver_batch_body, -1, arguments, bridge_world, "bench-bridge-event", nullptr,
        on_call_finished, new DeliveryInFlight{&app, batch.second});
    g_variant_unref(arguments);
  }
  // What did not fit goes in the next batch, after whatever else the loop has to do.
  if (more) post_to_loop([&app] { deliver_pending_events(app); });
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
  bool post = false;
  {
    std::lock_guard lock(state->outbox.mutex);
    state->outbox.events.push_back(
        gtk::PendingEvent{id, std::string(event), std::move(payload_json)});
    post = !std::exchange(state->outbox.delivery_posted, true);
  }
  // One delivery for everything emitted until the loop gets to it.
  if (post) gtk::post_to_loop([state] { gtk::deliver_pending_events(*state); });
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
