// Windows and web views on GTK and WebKitGTK: the page bridge, custom URI schemes, the hooks and
// events addressed to pages. Every function here runs on the event-loop thread; the API entry
// points at the bottom carry calls from other threads there.
#include <cstdio>
#include <cstring>
#include <exception>

#include "shell/gtk/gtk_state.hpp"
#include "shell/local_names.hpp"

namespace corvane_windows::shell {

namespace gtk {

namespace {

// The script world of the bridge and the name of its message handler. Page scripts live in the
// default world and never see either.
constexpr const char* bridge_world = "bench-bridge";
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

WebviewEntry* entry_by_id(AppState& app, std::uint64_t id) {
  auto found = app.webviews.find(id);
  return found == app.webviews.end() ? nullptr : &found->second;
}

WebviewEntry* entry_by_view(AppState& app, WebKitWebView* view) {
  for (auto& [id, entry] : app.webviews) {
    if (entry.view == view) return &entry;
  }
  return nullptr;
}

WindowEntry* window_by_id(AppState& app, std::uint64_t id) {
  auto found = app.windows.find(id);
  return found == app.windows.end() ? nullptr : &found->second;
}

std::string app_page_url(const WebviewUrl& url) {
  if (url.kind == WebviewUrl::Kind::external) return url.value;
  std::string page = url.value;
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  return std::string(local_app_scheme) + "://localhost/" + page;
}

gpointer id_data(std::uint64_t id) {
  // GLib hands signal data back as a pointer; it carries the id, never an address.
  auto bits = static_cast<std::uintptr_t>(id);
  return reinterpret_cast<gpointer>(bits);  // NOLINT(performance-no-int-to-ptr)
}
std::uint64_t data_id(gpointer data) {
  return reinterpret_cast<std::uintptr_t>(data);
}

// ---- Custom URI schemes -------------------------------------------------------------------------

struct PendingSchemeRequest {
  WebKitURISchemeRequest* request = nullptr;  // referenced until answered
  std::atomic<bool> answered{false};

  void finish(UriSchemeResponse response) {
    if (answered.exchange(true)) return;
    WebKitURISchemeRequest* held = request;
    auto respond = [held, response = std::move(response)] {
      GBytes* body = g_bytes_new(response.body.data(), response.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
      WebKitURISchemeResponse* answer =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
      webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        }
      }
      webkit_uri_scheme_response_set_http_headers(answer, headers);
      webkit_uri_scheme_request_finish_with_response(held, answer);
      g_object_unref(answer);
      g_object_unref(stream);
      g_bytes_unref(body);
      g_object_unref(held);
    };
    if (on_loop_thread()) {
      respond();
    } else {
      post_to_loop(std::move(respond));
    }
  }

  ~PendingSchemeRequest() { finish(UriSchemeResponse{500, {}, {}}); }
};

struct SchemeBinding {
  AppState* app;
  UriSchemeHandler* handler;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  UriSchemeRequest described;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (WebviewEntry* entry = entry_by_view(*binding->app, view))
      described.webview_label = entry->label;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  described.method = method != nullptr ? method : "GET";
  described.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      described.headers.emplace_back(name, value);
    }
  }
  auto pending = std::make_shared<PendingSchemeRequest>();
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  UriSchemeResponder responder{
      [pending](UriSchemeResponse response) { pending->finish(std::move(response)); }};
  (*binding->handler)(AppHandle{binding->app}, described, std::move(responder));
}

// ---- Hooks
// ----------------------------------------------------------------------------------------

std::optional<Url> parsed_uri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  auto parsed = parse_url(uri);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// WebKit asks the navigation policy for frames and the top document alike and does not say which
// (its page API has no main-frame flag). So the hook is asked at the action, and a refusal is
// only carried out once the load shows itself as the top document's: when it starts, or at the
// latest when its response arrives. Frames whose address the hook would refuse still load.
bool refused_for_top(WebviewEntry& entry, const char* uri) {
  return uri != nullptr && entry.refused_targets.count(uri) > 0;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  AppState& app = *current_app_state();
  WebviewEntry* entry = entry_by_id(app, data_id(data));
  if (entry == nullptr || !entry->hooks.on_navigation) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::optional<Url> target = parsed_uri(uri);
    NavigationHandler hook = entry->hooks.on_navigation;
    // An address that does not parse is refused rather than shown unchecked.
    bool allowed = target && hook(*target);
    entry = entry_by_id(app, data_id(data));  // the hook may have closed the web view
    if (!allowed && entry != nullptr && uri != nullptr) entry->refused_targets.insert(uri);
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (refused_for_top(*entry, uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  (void)view;
  return FALSE;
}

// `bridged`: the window is one of the application's own and its pages may call commands. Pages
// opened by other pages get no bridge.
Result<WebviewWindow> open_window(AppState& app, WebviewWindowOptions options, bool bridged);

GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
  AppState& app = *current_app_state();
  WebviewEntry* entry = entry_by_id(app, data_id(data));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::optional<Url> target = parsed_uri(uri);
  NewWindowAnswer answer = NewWindowAnswer::allow;
  if (entry != nullptr && entry->hooks.on_new_window) {
    NewWindowHandler hook = entry->hooks.on_new_window;
    answer = target ? hook(*target) : NewWindowAnswer::deny;
  }
  // The shell never hands WebKit a related view: a related view would share the opener's content
  // manager, and with it the command channel. An allowed page opens in a plain new window.
  if (answer == NewWindowAnswer::allow && target) {
    WebviewWindowOptions options;
    options.label = "window-" + std::to_string(app.next_id.load());
    options.url = WebviewUrl{WebviewUrl::Kind::external, url_serialization(*target)};
    options.title = url_serialization(*target);
    (void)open_window(app, std::move(options), false);
  }
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  AppState& app = *current_app_state();
  std::uint64_t id = data_id(data);
  if (WebviewEntry* entry = entry_by_id(app, id)) {
    if (event == WEBKIT_LOAD_STARTED && refused_for_top(*entry, webkit_web_view_get_uri(view))) {
      entry->refused_targets.clear();
      webkit_web_view_stop_loading(view);
      return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) entry->refused_targets.clear();
  }
  if (event == WEBKIT_LOAD_COMMITTED) clear_page_listeners(app.core, id);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  WebviewEntry* entry = entry_by_id(app, id);
  if (entry == nullptr || !entry->hooks.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadHandler hook = entry->hooks.on_page_load;
  hook(WebviewHandle{entry->id, entry->label}, uri != nullptr ? uri : "",
       event == WEBKIT_LOAD_STARTED ? PageLoadEvent::started : PageLoadEvent::finished);
}

void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer) {
  AppState& app = *current_app_state();
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebviewEntry* entry = view != nullptr ? entry_by_view(app, view) : nullptr;
  if (entry == nullptr || !entry->hooks.on_download) return;
  std::optional<Url> source =
      parsed_uri(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  DownloadHandler hook = entry->hooks.on_download;
  if (!source || !hook(WebviewHandle{entry->id, entry->label}, *source)) {
    webkit_download_cancel(download);
  }
}

// ---- The page bridge
// ------------------------------------------------------------------------------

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

// ---- Contexts
// --------------------------------------------------------------------------------------

void configure_context(AppState& app, WebKitWebContext* context) {
  register_schemes(app, context);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

Result<WebKitWebContext*> context_for(AppState& app,
                                      const std::optional<std::filesystem::path>& directory) {
  std::filesystem::path base;
  if (directory) {
    base = *directory;
  } else {
    if (app.default_context != nullptr) return app.default_context;
    auto local = app_local_data_dir(AppHandle{&app});
    if (!local) return std::move(local).take_error();
    base = *local;
  }
  if (directory) {
    auto found = app.contexts_by_dir.find(base);
    if (found != app.contexts_by_dir.end()) return found->second;
  }
  std::error_code error;
  std::filesystem::create_directories(base, error);
  if (error) return make_error(base.string() + ": " + error.message());
  std::string data = (base / "webview-data").string();
  std::string cache = (base / "webview-cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                   "base-cache-directory", cache.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  configure_context(app, context);
  if (directory) {
    app.contexts_by_dir[base] = context;
  } else {
    app.default_context = context;
  }
  return context;
}

// ---- Web views and windows
// ------------------------------------------------------------------------

void forget_webview(AppState& app, std::uint64_t id) {
  auto found = app.webviews.find(id);
  if (found == app.webviews.end()) return;
  {
    std::lock_guard lock(app.labels_mutex);
    auto label = app.webview_labels.find(found->second.label);
    if (label != app.webview_labels.end() && label->second == id) app.webview_labels.erase(label);
  }
  clear_page_listeners(app.core, id);
  app.webviews.erase(found);
}

void on_webview_destroyed(GtkWidget* /*widget*/, gpointer data) {
  if (AppState* app = current_app_state()) forget_webview(*app, data_id(data));
}

bool label_in_use(AppState& app, std::string_view label) {
  for (auto& [id, entry] : app.webviews) {
    if (entry.label == label) return true;
  }
  for (auto& [id, window] : app.windows) {
    if (window.label == label) return true;
  }
  return false;
}

WebKitWebView* new_webview(AppState& app, std::uint64_t id, WebKitWebContext* context,
                           WebKitUserContentManager* manager, const std::string& label,
                           std::uint64_t window_id, bool child, WebviewHooks hooks) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebviewEntry entry;
  entry.id = id;
  entry.label = label;
  entry.window_id = window_id;
  entry.view = view;
  entry.child = child;
  entry.hooks = std::move(hooks);
  app.webviews.emplace(id, std::move(entry));
  {
    std::lock_guard lock(app.labels_mutex);
    app.webview_labels[label] = id;
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), id_data(id));
  g_signal_connect(view, "create", G_CALLBACK(on_create), id_data(id));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), id_data(id));
  g_signal_connect(view, "destroy", G_CALLBACK(on_webview_destroyed), id_data(id));
  return view;
}

void emit_window_event(AppState& app, std::uint64_t window_id, WindowEvent::Kind kind) {
  WindowEntry* window = window_by_id(app, window_id);
  if (window == nullptr) return;
  std::vector<WindowEventHandler> handlers = window->handlers;
  WindowHandle handle{window->id, window->label};
  for (auto& handler : handlers) handler(handle, WindowEvent{kind});
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*current_app_state(), data_id(data), WindowEvent::Kind::close_requested);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*current_app_state(), data_id(data), WindowEvent::Kind::focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*current_app_state(), data_id(data), WindowEvent::Kind::unfocused);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  AppState& app = *current_app_state();
  WindowEntry* window = window_by_id(app, data_id(data));
  if (window == nullptr) return FALSE;
  bool moved = !window->configured || window->x != event->x || window->y != event->y;
  bool resized =
      !window->configured || window->width != event->width || window->height != event->height;
  window->configured = true;
  window->x = event->x;
  window->y = event->y;
  window->width = event->width;
  window->height = event->height;
  if (moved) emit_window_event(app, window->id, WindowEvent::Kind::moved);
  if (resized) emit_window_event(app, window->id, WindowEvent::Kind::resized);
  return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  AppState* app = current_app_state();
  if (app == nullptr) return;
  std::uint64_t id = data_id(data);
  emit_window_event(*app, id, WindowEvent::Kind::destroyed);
  std::vector<std::uint64_t> views;
  for (auto& [view_id, entry] : app->webviews) {
    if (entry.window_id == id) views.push_back(view_id);
  }
  for (std::uint64_t view_id : views) forget_webview(*app, view_id);
  app->windows.erase(id);
  if (app->windows.empty() && !app->exiting) last_window_closed(*app);
}

Result<WebviewWindow> open_window(AppState& app, WebviewWindowOptions options, bool bridged) {
  if (label_in_use(app, options.label)) {
    return make_error("a window or web view labelled `" + options.label + "` already exists");
  }
  auto context = context_for(app, options.data_directory);
  if (!context) return std::move(context).take_error();
  std::uint64_t window_id = app.next_id++;
  std::uint64_t view_id = app.next_id++;

  WebKitUserContentManager* manager =
      bridged ? bridged_content_manager(view_id) : webkit_user_content_manager_new();
  for (const InitScript& init : options.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(init.source.c_str(),
                               init.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                    : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  // Drag and drop: this shell raises no drag-and-drop events of its own, so with the handler on
  // or off the web view handles drops itself; there is nothing to install.
  WebKitWebView* view = new_webview(app, view_id, *context, manager, options.label, window_id,
                                    false, std::move(options.hooks));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width),
                              static_cast<int>(options.height));
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_size->first);
    geometry.min_height = static_cast<int>(options.min_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  GtkWidget* layer = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);

  WindowEntry entry;
  entry.id = window_id;
  entry.label = options.label;
  entry.window = GTK_WINDOW(window);
  entry.layer = layer;
  entry.own_webview = view_id;
  app.windows.emplace(window_id, std::move(entry));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), id_data(window_id));
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), id_data(window_id));
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), id_data(window_id));
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), id_data(window_id));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), id_data(window_id));

  webkit_web_view_load_uri(view, app_page_url(options.url).c_str());
  gtk_widget_show_all(window);
  return WebviewWindow{WindowHandle{window_id, options.label},
                       WebviewHandle{view_id, options.label}};
}

Result<WebviewHandle> open_child(AppState& app, const WindowHandle& parent,
                                 ChildWebviewOptions options) {
  WindowEntry* window = window_by_id(app, parent.id);
  if (window == nullptr) return make_error(closed_object_text("window", parent.id));
  if (label_in_use(app, options.label)) {
    return make_error("a window or web view labelled `" + options.label + "` already exists");
  }
  auto context = context_for(app, options.data_directory);
  if (!context) return std::move(context).take_error();
  std::uint64_t view_id = app.next_id++;
  // A child web view has a content manager of its own without the bridge: it can never reach
  // the command channel.
  WebKitWebView* view = new_webview(app, view_id, *context, webkit_user_content_manager_new(),
                                    options.label, parent.id, true, std::move(options.hooks));
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(options.width),
                              static_cast<int>(options.height));
  gtk_fixed_put(GTK_FIXED(window->layer), GTK_WIDGET(view), static_cast<int>(options.x),
                static_cast<int>(options.y));
  gtk_widget_show(GTK_WIDGET(view));
  if (options.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, app_page_url(options.url).c_str());
  return WebviewHandle{view_id, options.label};
}

Result<WebviewEntry*> live_webview(AppState& app, const WebviewHandle& handle) {
  WebviewEntry* entry = entry_by_id(app, handle.id);
  if (entry == nullptr) return make_error(closed_object_text("web view", handle.id));
  return entry;
}

Result<WindowEntry*> live_window(AppState& app, const WindowHandle& handle) {
  WindowEntry* entry = window_by_id(app, handle.id);
  if (entry == nullptr) return make_error(closed_object_text("window", handle.id));
  return entry;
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

void deliver_event(AppState& app, std::uint64_t webview_id, const std::string& event,
                   std::string payload_json) {
  WebviewEntry* entry = entry_by_id(app, webview_id);
  if (entry == nullptr) return;
  std::vector<std::uint64_t> listeners = page_listeners(app.core, webview_id, event);
  if (listeners.empty()) return;
  std::string ids;
  for (std::uint64_t listener : listeners) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(listener);
  }
  if (payload_json.size() <= literal_payload_limit) {
    // JSON string literals are JavaScript string literals.
    const std::string script = "window.__benchDeliver(" + write_json(Json(event)) + "," +
                               write_json(Json(ids)) + "," + write_json(Json(payload_json)) + ");";
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(),
                                        static_cast<gssize>(script.size()), bridge_world,
                                        "bench-bridge-event", nullptr, nullptr, nullptr);
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(event.c_str()));
  g_variant_dict_insert_value(&arguments, "ids", g_variant_new_string(ids.c_str()));
  g_variant_dict_insert_value(&arguments, "payload", take_as_variant(std::move(payload_json)));
  webkit_web_view_call_async_javascript_function(entry->view, deliver_body, -1,
                                                 g_variant_dict_end(&arguments), bridge_world,
                                                 "bench-bridge-event", nullptr, nullptr, nullptr);
}

}  // namespace

void register_schemes(AppState& app, WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  auto add = [&](const std::string& scheme, UriSchemeHandler* handler) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                           new SchemeBinding{&app, handler}, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  if (app.context.app_pages) add(std::string(local_app_scheme), &app.context.app_pages);
  for (auto& [scheme, handler] : app.schemes) {
    if (scheme != local_app_scheme) add(scheme, &handler);
  }
}

void destroy_all_windows(AppState& app) {
  std::vector<GtkWindow*> windows;
  for (auto& [id, window] : app.windows) windows.push_back(window.window);
  for (GtkWindow* window : windows) gtk_widget_destroy(GTK_WIDGET(window));
}

WebKitWebView* native_webview(const WebviewHandle& handle) {
  AppState* app = current_app_state();
  if (app == nullptr) return nullptr;
  WebviewEntry* entry = entry_by_id(*app, handle.id);
  return entry != nullptr ? entry->view : nullptr;
}

std::uint64_t bridge_messages_received() {
  AppState* app = current_app_state();
  return app != nullptr ? app->bridge_messages.load() : 0;
}

GtkWindow* native_window(const WindowHandle& handle) {
  AppState* app = current_app_state();
  if (app == nullptr) return nullptr;
  WindowEntry* entry = window_by_id(*app, handle.id);
  return entry != nullptr ? entry->window : nullptr;
}

}  // namespace gtk

using gtk::current_app_state;
using gtk::run_on_loop;

Result<WebviewWindow> create_webview_window(const AppHandle& app, WebviewWindowOptions options) {
  return run_on_loop([&] { return gtk::open_window(*app.state, std::move(options), true); });
}

Result<WebviewHandle> create_child_webview(const AppHandle& app, const WindowHandle& parent,
                                           ChildWebviewOptions options) {
  return run_on_loop([&] { return gtk::open_child(*app.state, parent, std::move(options)); });
}

void on_window_event(const WindowHandle& window, WindowEventHandler handler) {
  run_on_loop([&] {
    auto found = gtk::live_window(*current_app_state(), window);
    if (found) (*found)->handlers.push_back(std::move(handler));
  });
}

std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label) {
  return run_on_loop([&]() -> std::optional<WebviewWindow> {
    for (auto& [id, window] : app.state->windows) {
      if (window.label != label) continue;
      auto view = app.state->webviews.find(window.own_webview);
      if (view == app.state->webviews.end()) return std::nullopt;
      return WebviewWindow{WindowHandle{id, window.label},
                           WebviewHandle{view->first, view->second.label}};
    }
    return std::nullopt;
  });
}

std::optional<WindowHandle> get_window(const AppHandle& app, std::string_view label) {
  return run_on_loop([&]() -> std::optional<WindowHandle> {
    for (auto& [id, window] : app.state->windows) {
      if (window.label == label) return WindowHandle{id, window.label};
    }
    return std::nullopt;
  });
}

std::optional<WebviewHandle> get_webview(const AppHandle& app, std::string_view label) {
  std::lock_guard lock(app.state->labels_mutex);
  auto found = app.state->webview_labels.find(label);
  if (found == app.state->webview_labels.end()) return std::nullopt;
  return WebviewHandle{found->second, found->first};
}

std::map<std::string, WebviewHandle> list_webviews(const AppHandle& app) {
  std::lock_guard lock(app.state->labels_mutex);
  std::map<std::string, WebviewHandle> all;
  for (const auto& [label, id] : app.state->webview_labels)
    all.emplace(label, WebviewHandle{id, label});
  return all;
}

Result<Url> webview_url(const WebviewHandle& webview) {
  return run_on_loop([&]() -> Result<Url> {
    auto entry = gtk::live_webview(*current_app_state(), webview);
    if (!entry) return std::move(entry).take_error();
    const char* uri = webkit_web_view_get_uri((*entry)->view);
    if (uri == nullptr) return make_error("web view `" + webview.label + "` has no document");
    return parse_url(uri);
  });
}

Result<WindowHandle> webview_window(const WebviewHandle& webview) {
  return run_on_loop([&]() -> Result<WindowHandle> {
    AppState& app = *current_app_state();
    auto entry = gtk::live_webview(app, webview);
    if (!entry) return std::move(entry).take_error();
    auto window = gtk::live_window(app, WindowHandle{(*entry)->window_id, {}});
    if (!window) return std::move(window).take_error();
    return WindowHandle{(*window)->id, (*window)->label};
  });
}

Result<std::uint64_t> window_native_handle(const WindowHandle& window) {
  return run_on_loop([&]() -> Result<std::uint64_t> {
    auto entry = gtk::live_window(*current_app_state(), window);
    if (!entry) return std::move(entry).take_error();
    GtkWidget* widget = GTK_WIDGET((*entry)->window);
    gtk_widget_realize(widget);
    GdkWindow* native = gtk_widget_get_window(widget);
    std::optional<std::uint64_t> id = native != nullptr ? gtk::x11_window_id(native) : std::nullopt;
    if (!id)
      return make_error("window `" + window.label + "` has no X11 window id on this display");
    return *id;
  });
}

namespace {

template <typename Change>
Status change_webview(const WebviewHandle& webview, Change change) {
  return run_on_loop([&]() -> Status {
    auto entry = gtk::live_webview(*current_app_state(), webview);
    if (!entry) return std::move(entry).take_error();
    return change(**entry);
  });
}

}  // namespace

Status close_webview(const WebviewHandle& webview) {
  return change_webview(webview, [](gtk::WebviewEntry& entry) -> Status {
    gtk_widget_destroy(GTK_WIDGET(entry.view));  // the destroy handler forgets the entry
    return {};
  });
}

Status close_window(const WindowHandle& window) {
  return run_on_loop([&]() -> Status {
    auto entry = gtk::live_window(*current_app_state(), window);
    if (!entry) return std::move(entry).take_error();
    gtk_window_close((*entry)->window);
    return {};
  });
}

Status focus_window(const WindowHandle& window) {
  return run_on_loop([&]() -> Status {
    auto entry = gtk::live_window(*current_app_state(), window);
    if (!entry) return std::move(entry).take_error();
    gtk_window_present((*entry)->window);
    return {};
  });
}

Status hide_webview(const WebviewHandle& webview) {
  return change_webview(webview, [](gtk::WebviewEntry& entry) -> Status {
    gtk_widget_hide(GTK_WIDGET(entry.view));
    return {};
  });
}

Status show_webview(const WebviewHandle& webview) {
  return change_webview(webview, [](gtk::WebviewEntry& entry) -> Status {
    gtk_widget_show(GTK_WIDGET(entry.view));
    return {};
  });
}

Status set_webview_position(const WebviewHandle& webview, double x, double y) {
  return change_webview(webview, [x, y](gtk::WebviewEntry& entry) -> Status {
    if (!entry.child) return make_error("web view `" + entry.label + "` fills its window");
    AppState& app = *current_app_state();
    auto window = app.windows.find(entry.window_id);
    if (window == app.windows.end())
      return make_error(closed_object_text("window", entry.window_id));
    GtkWidget* layer = window->second.layer;
    gtk_fixed_move(GTK_FIXED(layer), GTK_WIDGET(entry.view), static_cast<int>(x),
                   static_cast<int>(y));
    return {};
  });
}

Status set_webview_size(const WebviewHandle& webview, double width, double height) {
  return change_webview(webview, [width, height](gtk::WebviewEntry& entry) -> Status {
    if (!entry.child) return make_error("web view `" + entry.label + "` fills its window");
    gtk_widget_set_size_request(GTK_WIDGET(entry.view), static_cast<int>(width),
                                static_cast<int>(height));
    return {};
  });
}

Status reload_webview(const WebviewHandle& webview) {
  return change_webview(webview, [](gtk::WebviewEntry& entry) -> Status {
    webkit_web_view_reload(entry.view);
    return {};
  });
}

Status navigate_webview(const WebviewHandle& webview, const Url& url) {
  return change_webview(webview, [&url](gtk::WebviewEntry& entry) -> Status {
    webkit_web_view_load_uri(entry.view, url_serialization(url).c_str());
    return {};
  });
}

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
  gtk::post_to_loop(
      [state, id, event = std::string(event), payload = std::move(payload_json)]() mutable {
        gtk::deliver_event(*state, id, event, std::move(payload));
      });
  return {};
}

}  // namespace corvane_windows::shell
