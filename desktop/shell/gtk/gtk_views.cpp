// Windows and web views on GTK and WebKitGTK. Every function here runs on the event-loop thread;
// the API entry points at the bottom carry calls from other threads there.
#include <cmath>

#include "context/local_names.hpp"
#include "shell/gtk/gtk_views_internal.hpp"

namespace corvane_windows::shell {

namespace {

// GTK places and sizes in whole logical pixels; the nearest one, so that 10.6 lands on 11 rather
// than being cut to 10. Callers keep their values within the int range (previews: at most 1e5).
int whole_pixels(double logical) {
  // std::lround rounds halves away from zero: 10.5 gives 11 and -10.5 gives -11.
  return static_cast<int>(std::lround(logical));
}

}  // namespace

namespace gtk {

// The pointer refers to the record inside app.webviews and stops being valid once forget_webview
// erases that record; nullptr when the id is unknown or already forgotten.
WebviewEntry* entry_by_id(AppState& app, std::uint64_t id) {
  auto found = app.webviews.find(id);
  return found == app.webviews.end() ? nullptr : &found->second;
}

// A linear walk over every web view record, comparing native pointers; nullptr for a view that was
// never registered or has already been forgotten.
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

// External URLs pass through unchanged. An app page loses one leading slash and is placed under
// the local app scheme on host localhost: "/index.html" and "index.html" both become
// "<scheme>://localhost/index.html", while "//a" keeps one slash and gives
// "<scheme>://localhost//a".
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
// The inverse of id_data: the id goes into the pointer's bits and comes back out unchanged.
std::uint64_t data_id(gpointer data) {
  return reinterpret_cast<std::uintptr_t>(data);
}

namespace {

// Running twice is harmless, because the second call finds no record and returns;
// on_window_destroyed forgets a window's views and their own destroy signals arrive afterwards.
// The label mapping is erased only while it still names this id, and under labels_mutex because
// get_webview and list_webviews read that map off the loop thread. Page listeners are cleared
// before the record goes.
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
  // The app state is checked because a destroy signal can arrive when there is no current app
  // state.
  if (AppState* app = current_app_state()) forget_webview(*app, data_id(data));
}

// Labels are unique across web views and windows together, so both maps are walked. A window's
// label is also that of its own web view, so it is found in both.
bool label_in_use(AppState& app, std::string_view label) {
  for (auto& [id, entry] : app.webviews) {
    if (entry.label == label) return true;
  }
  for (auto& [id, window] : app.windows) {
    if (window.label == label) return true;
  }
  return false;
}

// The web view keeps its own reference to the content manager through the construction property,
// so the reference handed in is released here and the caller must not use the manager afterwards.
// The record and its label mapping exist before any signal is connected. Each signal carries the
// id rather than the record's address, so a handler looks the record up and copes with it being
// gone.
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
    // operator[] overwrites any mapping the label already had.
    app.webview_labels[label] = id;
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), id_data(id));
  g_signal_connect(view, "create", G_CALLBACK(on_create), id_data(id));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), id_data(id));
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), id_data(id));
  g_signal_connect(view, "destroy", G_CALLBACK(on_webview_destroyed), id_data(id));
  return view;
}

// The handlers are copied before any of them runs, so that whatever a handler does to this
// window's record, such as adding handlers or destroying the window, cannot disturb the loop. A
// window with no record raises nothing.
void emit_window_event(AppState& app, std::uint64_t window_id, WindowEvent::Kind kind) {
  WindowEntry* window = window_by_id(app, window_id);
  if (window == nullptr) return;
  std::vector<WindowEventHandler> handlers = window->handlers;
  WindowHandle handle{window->id, window->label};
  for (auto& handler : handlers) handler(handle, WindowEvent{kind});
}

// FALSE lets GTK carry on with its default handling, which destroys the window; handlers hear of
// the request but cannot refuse it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*current_app_state(), data_id(data), WindowEvent::Kind::close_requested);
  return FALSE;
}

// FALSE leaves the event to any other handlers; focus-out works the same way.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*current_app_state(), data_id(data), WindowEvent::Kind::focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*current_app_state(), data_id(data), WindowEvent::Kind::unfocused);
  return FALSE;
}

// The first configure event always reports both a move and a resize, because configured is still
// false. Afterwards only real changes count: from 800x600 at (10,10), an event of 800x600 at
// (20,10) raises moved alone. The new values are stored before the events go out, so handlers see
// them, and moved always comes before resized.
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

// The destroyed event goes out first, while the window record still exists for emit_window_event
// to find. The window's own and child web views are collected before any is forgotten, because
// forget_webview erases from app.webviews, which is being walked. The last-window action is
// skipped during exit, when destroy_all_windows is emptying the map.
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

}  // namespace

// Both failures return before any id is taken. The window and its web view draw consecutive ids
// from the one counter, window first, and both carry options.label. With bridged set the content
// manager comes from bridged_content_manager; otherwise it is a plain one.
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
  // Each init script runs at document start, in the top frame only or in every frame as asked; the
  // manager keeps its own reference, so the local one is released.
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

  // The widget tree is window, overlay, then the main web view, with a GtkFixed layer above it
  // where open_child places child web views.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), whole_pixels(options.width),
                              whole_pixels(options.height));
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = whole_pixels(options.min_size->first);
    geometry.min_height = whole_pixels(options.min_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  GtkWidget* layer = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
  // Pass-through lets input on empty parts of the layer reach the main web view beneath it.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);

  WindowEntry entry;
  entry.id = window_id;
  entry.label = options.label;
  entry.window = GTK_WINDOW(window);
  entry.layer = layer;
  entry.own_webview = view_id;
  // The record is stored before the signals are connected and before the window is shown, so the
  // configure and focus events raised by showing find it.
  app.windows.emplace(window_id, std::move(entry));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), id_data(window_id));
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), id_data(window_id));
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), id_data(window_id));
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), id_data(window_id));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), id_data(window_id));

  // The load starts before the window is shown.
  webkit_web_view_load_uri(view, app_page_url(options.url).c_str());
  gtk_widget_show_all(window);
  return WebviewWindow{WindowHandle{window_id, options.label},
                       WebviewHandle{view_id, options.label}};
}

namespace {

// The parent must still have a record. The child is recorded with the parent's id as its window
// and child set, placed on the parent's layer at the rounded x and y with a size request, and
// shown on its own, since the window is already visible. Focus is taken only when asked.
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
  gtk_widget_set_size_request(GTK_WIDGET(view), whole_pixels(options.width),
                              whole_pixels(options.height));
  gtk_fixed_put(GTK_FIXED(window->layer), GTK_WIDGET(view), whole_pixels(options.x),
                whole_pixels(options.y));
  gtk_widget_show(GTK_WIDGET(view));
  if (options.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, app_page_url(options.url).c_str());
  return WebviewHandle{view_id, options.label};
}

// These two turn a missing record into the "closed" error that the API entry points return.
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

}  // namespace

// The native pointers are copied first because each destroy runs on_window_destroyed, which erases
// from app.windows while it would be walked.
void destroy_all_windows(AppState& app) {
  std::vector<GtkWindow*> windows;
  for (auto& [id, window] : app.windows) windows.push_back(window.window);
  for (GtkWindow* window : windows) gtk_widget_destroy(GTK_WIDGET(window));
}

// For tests on the loop thread: nullptr when there is no app state or the record is gone;
// native_window works the same way.
WebKitWebView* native_webview(const WebviewHandle& handle) {
  AppState* app = current_app_state();
  if (app == nullptr) return nullptr;
  WebviewEntry* entry = entry_by_id(*app, handle.id);
  return entry != nullptr ? entry->view : nullptr;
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

// Runs open_window on the loop thread and returns its result, so the lambda's captures by
// reference are only used while this call is still waiting. Windows made here get the bridge.
Result<WebviewWindow> create_webview_window(const AppHandle& app, WebviewWindowOptions options) {
  return run_on_loop([&] { return gtk::open_window(*app.state, std::move(options), true); });
}

Result<WebviewHandle> create_child_webview(const AppHandle& app, const WindowHandle& parent,
                                           ChildWebviewOptions options) {
  return run_on_loop([&] { return gtk::open_child(*app.state, parent, std::move(options)); });
}

// When the window is already gone the handler is dropped and no error is reported.
void on_window_event(const WindowHandle& window, WindowEventHandler handler) {
  run_on_loop([&] {
    auto found = gtk::live_window(*current_app_state(), window);
    if (found) (*found)->handlers.push_back(std::move(handler));
  });
}

// Only the first window with the label counts. When its own web view was closed while the window
// stayed open, the answer is nullopt even though get_window would still find the window.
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

// Answers without the loop thread from the label map under labels_mutex, so child web views are
// included, and the answer can be outdated as soon as the lock is released.
std::optional<WebviewHandle> get_webview(const AppHandle& app, std::string_view label) {
  std::lock_guard lock(app.state->labels_mutex);
  auto found = app.state->webview_labels.find(label);
  if (found == app.state->webview_labels.end()) return std::nullopt;
  return WebviewHandle{found->second, found->first};
}

// A snapshot taken under the lock, ordered by label.
std::map<std::string, WebviewHandle> list_webviews(const AppHandle& app) {
  std::lock_guard lock(app.state->labels_mutex);
  std::map<std::string, WebviewHandle> all;
  for (const auto& [label, id] : app.state->webview_labels)
    all.emplace(label, WebviewHandle{id, label});
  return all;
}

// WebKit gives no URI before the view has loaded anything, which becomes an error here rather than
// an empty URL.
Result<Url> webview_url(const WebviewHandle& webview) {
  return run_on_loop([&]() -> Result<Url> {
    auto entry = gtk::live_webview(*current_app_state(), webview);
    if (!entry) return std::move(entry).take_error();
    const char* uri = webkit_web_view_get_uri((*entry)->view);
    if (uri == nullptr) return make_error("web view `" + webview.label + "` has no document");
    return parse_url(uri);
  });
}

// The lookup handle carries an empty label because live_window looks only at the id; the label in
// the answer comes from the window record. A web view whose window record is gone yields the
// window's closed error.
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

// Realizing the widget creates its native window even if it has not been shown yet. On a display
// that is not X11 there is no id, and the result is an error.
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

// Looks the record up on the loop thread and applies the change there; the reference given to the
// change is valid only during that call.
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
    // After the destroy the record no longer exists, so the entry must not be touched again.
    // Closing a window's main web view leaves the window open.
    gtk_widget_destroy(GTK_WIDGET(entry.view));  // the destroy handler forgets the entry
    return {};
  });
}

Status close_window(const WindowHandle& window) {
  return run_on_loop([&]() -> Status {
    auto entry = gtk::live_window(*current_app_state(), window);
    if (!entry) return std::move(entry).take_error();
    // This requests a close the way the close button does: delete-event raises close_requested,
    // and the default handling then destroys the window.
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
    // A size request changed while the view was hidden is not measured again by the show alone:
    // a child laid out before it was hidden would keep its old allocation.
    gtk_widget_queue_resize(GTK_WIDGET(entry.view));
    return {};
  });
}

Status set_webview_position(const WebviewHandle& webview, double x, double y) {
  return change_webview(webview, [x, y](gtk::WebviewEntry& entry) -> Status {
    // A window's main web view fills it through the overlay, so only child views can be moved or
    // resized. The window is looked up by the record's window id to reach its layer.
    if (!entry.child) return make_error("web view `" + entry.label + "` fills its window");
    AppState& app = *current_app_state();
    auto window = app.windows.find(entry.window_id);
    if (window == app.windows.end())
      return make_error(closed_object_text("window", entry.window_id));
    GtkWidget* layer = window->second.layer;
    gtk_fixed_move(GTK_FIXED(layer), GTK_WIDGET(entry.view), whole_pixels(x), whole_pixels(y));
    return {};
  });
}

Status set_webview_size(const WebviewHandle& webview, double width, double height) {
  return change_webview(webview, [width, height](gtk::WebviewEntry& entry) -> Status {
    if (!entry.child) return make_error("web view `" + entry.label + "` fills its window");
    // Sets only a size request; rounding turns 300.4 by 200.5 into 300 by 201.
    gtk_widget_set_size_request(GTK_WIDGET(entry.view), whole_pixels(width), whole_pixels(height));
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
    // The URL is loaded as serialized; app_page_url is not applied here.
    webkit_web_view_load_uri(entry.view, url_serialization(url).c_str());
    return {};
  });
}

}  // namespace corvane_windows::shell
