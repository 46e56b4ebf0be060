// The headless shell: the shell API over in-memory records, for unit tests of the host's logic.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "context/local_names.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/control.hpp"
#include "shell/headless/headless_state.hpp"

namespace corvane_windows::shell {

using namespace headless;

namespace {

// The record tests inspect plus the hooks given at creation; the hooks run only from the test
// controls navigation, new_window, download and page_load, always after the session lock is
// released.
struct HeadlessWebview {
  WebviewRecord record;
  WebviewHooks hooks;
};

// Handlers come from on_window_event and are called, from a copy, by window_event.
struct HeadlessWindow {
  WindowRecord record;
  std::vector<WindowEventHandler> handlers;
};

// As emitted: the payload stays text until a test asks for it.
struct EmittedText {
  std::string label;
  std::string event;
  std::string payload_json;
};

// All shell state of the process, guarded by one mutex: calls logs every entered operation in
// order, failures and operation_hooks are keyed by operation name, and closed windows and web
// views stay in their maps with closed set so tests can still read them.
struct Session {
  std::mutex mutex;
  std::vector<std::string> calls;
  // std::less<> allows lookup by string_view without building a string, which enter relies on.
  std::map<std::string, std::string, std::less<>> failures;
  std::map<std::string, std::function<void()>, std::less<>> operation_hooks;
  std::function<void(const AppHandle&)> run_script;
  std::filesystem::path local_data_dir = "/tmp/headless-app-data";
  bool app_served_over_http = false;
  AsyncMode async_mode = AsyncMode::inline_call;
  // Threads started by spawn_async_command in threaded mode; only join_async_tasks joins them.
  std::vector<std::thread> tasks;
  std::unique_ptr<AppState> app;
  std::map<std::uint64_t, HeadlessWindow> windows;
  std::map<std::uint64_t, HeadlessWebview> webviews;
  // One counter for windows and web views, so their ids never clash and each map's order is
  // creation order, which webview_record and window_record use to find the newest.
  std::uint64_t next_id = 1;
  std::vector<EmittedText> emitted;
  std::vector<PageDelivery> deliveries;
  RunEventCallback run_callback;
};

Session& session() {
  static Session* instance = new Session();  // lives until the process ends, like a real app
  return *instance;
}

// The caller must hold s.mutex.
void record_locked(Session& s, std::string call) {
  s.calls.push_back(std::move(call));
}

// Records the call and answers the injected failure for the operation, if any.
Status enter(std::string_view operation, std::string_view argument = {}) {
  // The log entry is the operation name, plus a space and the argument when one is given:
  // enter("get_window", "main") logs "get_window main". The call is logged even when it fails, an
  // injected failure returns before the hook, and a hook runs only on success.
  Session& s = session();
  std::function<void()> hook;
  {
    std::lock_guard lock(s.mutex);
    std::string call(operation);
    if (!argument.empty()) {
      call += ' ';
      call += argument;
    }
    record_locked(s, std::move(call));
    auto failure = s.failures.find(operation);
    if (failure != s.failures.end()) return make_error(failure->second);
    if (auto found = s.operation_hooks.find(operation); found != s.operation_hooks.end()) {
      hook = found->second;
    }
  }
  if (hook) hook();  // outside the session's lock: the hook may call the shell
  return {};
}

HeadlessWebview* find_webview_locked(Session& s, std::string_view label) {
  for (auto& [id, view] : s.webviews) {
    // Closed entries are skipped, so a label becomes free again once its holder closes; the first
    // open match in id order wins.
    if (view.record.label == label && !view.record.closed) return &view;
  }
  return nullptr;
}

HeadlessWindow* find_window_locked(Session& s, std::string_view label) {
  for (auto& [id, window] : s.windows) {
    if (window.record.label == label && !window.record.closed) return &window;
  }
  return nullptr;
}

// Lookup by id, so a handle to a closed object stays dead even after a new object takes its label.
HeadlessWebview* webview_by_handle_locked(Session& s, const WebviewHandle& handle) {
  auto found = s.webviews.find(handle.id);
  if (found == s.webviews.end() || found->second.record.closed) return nullptr;
  return &found->second;
}

HeadlessWindow* window_by_handle_locked(Session& s, const WindowHandle& handle) {
  auto found = s.windows.find(handle.id);
  if (found == s.windows.end() || found->second.record.closed) return nullptr;
  return &found->second;
}

// External URLs pass through; an app page loses one leading slash and is placed under the local
// scheme, so "/index.html" becomes local_app_scheme followed by "://localhost/index.html".
std::string app_page_url(const WebviewUrl& url) {
  if (url.kind == WebviewUrl::Kind::external) return url.value;
  std::string page = url.value;
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  return std::string(local_app_scheme) + "://localhost/" + page;
}

// Windows and web views share one label space, and only open objects count.
bool label_in_use_locked(Session& s, std::string_view label) {
  return find_webview_locked(s, label) != nullptr || find_window_locked(s, label) != nullptr;
}

// Runs a web view operation on its record, or answers the closed-object text.
template <typename Change>
Status change_webview(std::string_view operation, const WebviewHandle& handle, Change change) {
  // enter takes and releases the lock itself, so it must run before this function locks; an
  // injected failure returns before the handle is even checked.
  if (auto failed = enter(operation, handle.label); !failed) return failed;
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWebview* view = webview_by_handle_locked(s, handle);
  if (view == nullptr) return make_error(closed_object_text("web view", handle.id));
  // change runs under the session lock, so it must not call back into the shell.
  change(view->record);
  return {};
}

}  // namespace

// ---- Builder ------------------------------------------------------------------------------------

AppBuilder create_app_builder() {
  (void)enter("create_app_builder");
  // Like every (void)enter call, an injected failure here is logged but ignored; the custom
  // deleter frees the builder state.
  return AppBuilder{{new AppBuilderState(), [](AppBuilderState* state) { delete state; }}};
}

void add_single_instance_plugin(AppBuilder& builder, SecondInstanceCallback callback) {
  (void)enter("add_single_instance_plugin");
  builder.state->second_instance = std::move(callback);
}

void add_dialog_plugin(AppBuilder& builder) {
  (void)enter("add_dialog_plugin");
  // The dialog commands go into the builder's core and move into the app with shell_commands in
  // adopt_built_app.
  install_headless_dialogs(builder.state->core);
}

void add_plugin(AppBuilder& builder, ShellPlugin plugin) {
  (void)enter("add_plugin", plugin.name);
  builder.state->core.plugins.push_back(std::move(plugin));
}

void register_uri_scheme_protocol(AppBuilder& builder, std::string scheme,
                                  UriSchemeHandler handler) {
  (void)enter("register_uri_scheme_protocol", scheme);
  // A second registration for the same scheme replaces the first; request_scheme looks handlers up
  // by the URL's scheme.
  builder.state->schemes[std::move(scheme)] = std::move(handler);
}

void set_command_handler(AppBuilder& builder, CommandHandler handler) {
  (void)enter("set_command_handler");
  builder.state->core.command_handler = std::move(handler);
}

void set_setup_hook(AppBuilder& builder, SetupHook hook) {
  (void)enter("set_setup_hook");
  builder.state->setup_hook = std::move(hook);
}

void manage_state_erased(AppBuilder& builder, std::type_index type, std::string_view type_path,
                         std::shared_ptr<void> value) {
  (void)enter("manage_state", type_path);
  core_manage_state(builder.state->core, type, type_path, std::move(value));
}

Result<std::shared_ptr<void>> managed_state_erased(const AppHandle& app, std::type_index type,
                                                   std::string_view type_path) {
  if (auto failed = enter("managed_state", type_path); !failed) {
    return std::move(failed).take_error();
  }
  return core_managed_state(app.state->core, type, type_path);
}

Result<AppHandle> adopt_built_app(AppBuilder builder, std::shared_ptr<void> context) {
  // Each builder part is moved into a fresh AppState, leaving the builder's members moved-from;
  // the plug-in commands move first, so install_headless_commands overrides any of the same name.
  if (auto failed = enter("build_app"); !failed) return std::move(failed).take_error();
  auto state = std::make_unique<AppState>();
  state->core.states = std::move(builder.state->core.states);
  state->core.command_handler = std::move(builder.state->core.command_handler);
  state->core.shell_commands = std::move(builder.state->core.shell_commands);  // the plug-ins'
  state->core.plugins = std::move(builder.state->core.plugins);
  state->second_instance = std::move(builder.state->second_instance);
  state->schemes = std::move(builder.state->schemes);
  state->setup_hook = std::move(builder.state->setup_hook);
  state->context = std::move(context);
  install_headless_commands(state->core);
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // The new app replaces any earlier one in the session, and current_app returns this one from now
  // on.
  s.app = std::move(state);
  return AppHandle{s.app.get()};
}

// The order is setup hook, ready event, run script, exit event; it then always throws AppExited
// and never returns. A failing setup hook throws SetupFailed before any run event.
void run_app(AppHandle app, RunEventCallback callback) {
  (void)enter("run_app");
  std::function<void(const AppHandle&)> script;
  RunEventCallback events;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    // The callback stays in the session so run_event can fire more events, for example from the
    // run script.
    s.run_callback = std::move(callback);
    events = s.run_callback;
    script = s.run_script;
  }
  if (app.state->setup_hook) {
    Status setup = app.state->setup_hook(app);
    if (!setup) throw SetupFailed("error while running the setup hook: " + setup.error());
  }
  if (events) events(app, RunEvent{RunEventKind::ready});
  if (script) script(app);
  if (events) events(app, RunEvent{RunEventKind::exit});
  throw AppExited();
}

void restart_application(const AppHandle& /*app*/) {
  (void)enter("restart_application");
  // Logged, then signalled by exception rather than by any return.
  throw RestartRequested();
}

Result<std::filesystem::path> app_local_data_dir(const AppHandle& /*app*/) {
  // The directory is only reported, never created; set_local_data_dir changes it and reset_session
  // restores the default.
  if (auto failed = enter("app_local_data_dir"); !failed) return std::move(failed).take_error();
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.local_data_dir;
}

bool app_served_over_http() {
  // Not entered, so it is neither logged nor able to take an injected failure.
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.app_served_over_http;
}

void spawn_async_command(Invoke invoke, std::function<void(Invoke)> body) {
  (void)enter("spawn_async_command", invoke.command);
  Session& s = session();
  std::unique_lock lock(s.mutex);
  // In inline mode, the default, the body runs on this thread with the lock released so it may
  // call the shell; otherwise it runs on a new thread kept in tasks until join_async_tasks.
  if (s.async_mode == AsyncMode::inline_call) {
    lock.unlock();
    body(std::move(invoke));
    return;
  }
  s.tasks.emplace_back(
      [body = std::move(body), invoke = std::move(invoke)]() mutable { body(std::move(invoke)); });
}

// ---- Windows and web views ----------------------------------------------------------------------

Result<WebviewWindow> create_webview_window(const AppHandle& /*app*/,
                                            WebviewWindowOptions options) {
  if (auto failed = enter("create_webview_window", options.label); !failed) {
    return std::move(failed).take_error();
  }
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // The one label names both the window and its web view, and must be free in both maps.
  if (label_in_use_locked(s, options.label)) {
    return make_error("a window or web view labelled `" + options.label + "` already exists");
  }
  HeadlessWindow window;
  // The window takes the next id and the web view the one after, so in a fresh session they are 1
  // and 2.
  window.record.id = s.next_id++;
  window.record.label = options.label;
  window.record.title = options.title;
  window.record.width = options.width;
  window.record.height = options.height;
  window.record.min_size = options.min_size;
  // A made-up handle derived from the id: window 1 answers 0x1001 to window_native_handle.
  window.record.native_handle = 0x1000 + window.record.id;
  HeadlessWebview view;
  view.record.id = s.next_id++;
  view.record.label = options.label;
  view.record.window_id = window.record.id;
  view.record.drag_drop_handler = options.drag_drop_handler;
  view.record.width = options.width;
  view.record.height = options.height;
  view.record.url = app_page_url(options.url);
  view.record.data_directory = options.data_directory;
  view.record.init_scripts = options.init_scripts;
  view.hooks = std::move(options.hooks);
  // Handles are built before the records move into the maps.
  WebviewWindow created{WindowHandle{window.record.id, window.record.label},
                        WebviewHandle{view.record.id, view.record.label}};
  s.windows.emplace(window.record.id, std::move(window));
  s.webviews.emplace(view.record.id, std::move(view));
  return created;
}

Result<WebviewHandle> create_child_webview(const AppHandle& /*app*/, const WindowHandle& parent,
                                           ChildWebviewOptions options) {
  if (auto failed = enter("create_child_webview", options.label); !failed) {
    return std::move(failed).take_error();
  }
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // The parent must be open; this is checked before the label, so a closed parent wins over a
  // clashing label.
  if (window_by_handle_locked(s, parent) == nullptr) {
    return make_error(closed_object_text("window", parent.id));
  }
  if (label_in_use_locked(s, options.label)) {
    return make_error("a window or web view labelled `" + options.label + "` already exists");
  }
  HeadlessWebview view;
  view.record.id = s.next_id++;
  view.record.label = options.label;
  // child marks it so get_webview_window never returns it as a window's main web view.
  view.record.window_id = parent.id;
  view.record.child = true;
  view.record.focus_on_create = options.focus;
  view.record.x = options.x;
  view.record.y = options.y;
  view.record.width = options.width;
  view.record.height = options.height;
  view.record.url = app_page_url(options.url);
  view.record.data_directory = options.data_directory;
  view.hooks = std::move(options.hooks);
  WebviewHandle created{view.record.id, view.record.label};
  s.webviews.emplace(view.record.id, std::move(view));
  return created;
}

void on_window_event(const WindowHandle& window, WindowEventHandler handler) {
  (void)enter("on_window_event", window.label);
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // A handler for a closed or unknown window is dropped without an error.
  if (HeadlessWindow* found = window_by_handle_locked(s, window)) {
    found->handlers.push_back(std::move(handler));
  }
}

std::optional<WebviewWindow> get_webview_window(const AppHandle& /*app*/, std::string_view label) {
  // An injected failure reads as not found.
  if (!enter("get_webview_window", label)) return std::nullopt;
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWebview* view = find_webview_locked(s, label);
  // A child web view's label does not count as a window lookup, and a closed window also gives
  // nullopt.
  if (view == nullptr || view->record.child) return std::nullopt;
  auto window = s.windows.find(view->record.window_id);
  if (window == s.windows.end() || window->second.record.closed) return std::nullopt;
  return WebviewWindow{WindowHandle{window->first, window->second.record.label},
                       WebviewHandle{view->record.id, view->record.label}};
}

std::optional<WindowHandle> get_window(const AppHandle& /*app*/, std::string_view label) {
  if (!enter("get_window", label)) return std::nullopt;
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWindow* window = find_window_locked(s, label);
  if (window == nullptr) return std::nullopt;
  return WindowHandle{window->record.id, window->record.label};
}

std::optional<WebviewHandle> get_webview(const AppHandle& /*app*/, std::string_view label) {
  if (!enter("get_webview", label)) return std::nullopt;
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWebview* view = find_webview_locked(s, label);
  if (view == nullptr) return std::nullopt;
  return WebviewHandle{view->record.id, view->record.label};
}

std::map<std::string, WebviewHandle> list_webviews(const AppHandle& /*app*/) {
  // Keyed by label, so the result is sorted by label; open labels are unique, so emplace never
  // drops one.
  if (!enter("list_webviews")) return {};
  Session& s = session();
  std::lock_guard lock(s.mutex);
  std::map<std::string, WebviewHandle> all;
  for (auto& [id, view] : s.webviews) {
    if (!view.record.closed) all.emplace(view.record.label, WebviewHandle{id, view.record.label});
  }
  return all;
}

Result<Url> webview_url(const WebviewHandle& webview) {
  if (auto failed = enter("webview_url", webview.label); !failed) {
    return std::move(failed).take_error();
  }
  std::string text;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    HeadlessWebview* view = webview_by_handle_locked(s, webview);
    if (view == nullptr) return make_error(closed_object_text("web view", webview.id));
    // A test-set url_error takes precedence over the stored URL; parsing happens after the lock is
    // released.
    if (view->record.url_error) return make_error(*view->record.url_error);
    text = view->record.url;
  }
  return parse_url(text);
}

Result<WindowHandle> webview_window(const WebviewHandle& webview) {
  if (auto failed = enter("webview_window", webview.label); !failed) {
    return std::move(failed).take_error();
  }
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWebview* view = webview_by_handle_locked(s, webview);
  if (view == nullptr) return make_error(closed_object_text("web view", webview.id));
  auto window = s.windows.find(view->record.window_id);
  // The error names the window id, not the web view, when only the window has closed.
  if (window == s.windows.end() || window->second.record.closed) {
    return make_error(closed_object_text("window", view->record.window_id));
  }
  return WindowHandle{window->first, window->second.record.label};
}

Result<std::uint64_t> window_native_handle(const WindowHandle& window) {
  if (auto failed = enter("window_native_handle", window.label); !failed) {
    return std::move(failed).take_error();
  }
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWindow* found = window_by_handle_locked(s, window);
  if (found == nullptr) return make_error(closed_object_text("window", window.id));
  return found->record.native_handle;
}

Status close_webview(const WebviewHandle& webview) {
  Status closed =
      change_webview("close_webview", webview, [](WebviewRecord& record) { record.closed = true; });
  // Only a successful close clears the page listeners kept for this web view in the app's core,
  // and only when an app exists.
  if (closed && session().app) clear_page_listeners(session().app->core, webview.id);
  return closed;
}

Status close_window(const WindowHandle& window) {
  // The window is not closed here: close_requested goes through window_event, which closes it and
  // its web views and sends destroyed. The lock is released first because window_event takes it.
  if (auto failed = enter("close_window", window.label); !failed) return failed;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    if (window_by_handle_locked(s, window) == nullptr) {
      return make_error(closed_object_text("window", window.id));
    }
  }
  (void)headless::window_event(window.label, WindowEvent::Kind::close_requested);
  return {};
}

Status focus_window(const WindowHandle& window) {
  if (auto failed = enter("focus_window", window.label); !failed) return failed;
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWindow* found = window_by_handle_locked(s, window);
  if (found == nullptr) return make_error(closed_object_text("window", window.id));
  // Only counted: the window.is_focused query still answers false.
  ++found->record.focus_requests;
  return {};
}

Status hide_webview(const WebviewHandle& webview) {
  return change_webview("hide_webview", webview,
                        [](WebviewRecord& record) { record.visible = false; });
}

Status show_webview(const WebviewHandle& webview) {
  return change_webview("show_webview", webview,
                        [](WebviewRecord& record) { record.visible = true; });
}

Status set_webview_position(const WebviewHandle& webview, double x, double y) {
  return change_webview("set_webview_position", webview, [x, y](WebviewRecord& record) {
    record.x = x;
    record.y = y;
  });
}

Status set_webview_size(const WebviewHandle& webview, double width, double height) {
  return change_webview("set_webview_size", webview, [width, height](WebviewRecord& record) {
    record.width = width;
    record.height = height;
  });
}

Status reload_webview(const WebviewHandle& webview) {
  return change_webview("reload_webview", webview, [](WebviewRecord& record) { ++record.reloads; });
}

Status navigate_webview(const WebviewHandle& webview, const Url& url) {
  return change_webview("navigate_webview", webview, [&url](WebviewRecord& record) {
    // Each navigation is appended to the history and also becomes the current URL.
    record.navigations.push_back(url_serialization(url));
    record.url = url_serialization(url);
  });
}

// The API takes the value by value so that callers may hand it over; it is serialised once here.
Status emit_to_webview(const AppHandle& app, std::string_view label, std::string_view event,
                       Json payload) {  // NOLINT(performance-unnecessary-value-param)
  return emit_to_webview_text(app, label, event, write_json(payload));
}

// No page takes events here at its own pace: there is always room.
bool wait_for_event_room(const AppHandle&, std::size_t, const std::function<bool()>&) {
  return true;
}

Status emit_to_webview_text(const AppHandle& app, std::string_view label, std::string_view event,
                            std::string payload_json) {
  if (auto failed = enter("emit_to_webview", std::string(label) + " " + std::string(event));
      !failed) {
    return failed;
  }
  Session& s = session();
  std::uint64_t webview_id = 0;
  {
    std::lock_guard lock(s.mutex);
    // Only an open web view matched by label receives events.
    HeadlessWebview* view = find_webview_locked(s, label);
    if (view == nullptr) return make_error(missing_webview_text(label));
    webview_id = view->record.id;
  }
  // Listener ids are read from the core with the session lock released, then the lock is taken
  // again to record.
  std::vector<std::uint64_t> listeners = page_listeners(app.state->core, webview_id, event);
  std::lock_guard lock(s.mutex);
  // One delivery per listener, each built by page_event_detail; the emitted entry is recorded once
  // even with no listeners, so two listeners give two deliveries and one emitted event.
  for (std::uint64_t listener : listeners) {
    s.deliveries.push_back(
        PageDelivery{std::string(label), page_event_detail(event, listener, payload_json)});
  }
  s.emitted.push_back(EmittedText{std::string(label), std::string(event), std::move(payload_json)});
  return {};
}

// ---- Test control -------------------------------------------------------------------------------

namespace headless {

// Shared by a PageCall and its responder; the responder stores the answer and wakes every waiter.
struct PageCallState {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<PageAnswer> answer;
};

void reset_session() {
  // Tasks are joined before anything is cleared, so they finish against the old state.
  join_async_tasks();
  reset_headless_dialogs();
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.failures.clear();
  s.operation_hooks.clear();
  s.run_script = nullptr;
  s.local_data_dir = "/tmp/headless-app-data";
  s.app_served_over_http = false;
  s.async_mode = AsyncMode::inline_call;
  // Dropping the app destroys its AppState; next_id restarts at 1, so ids repeat across sessions.
  s.app.reset();
  s.windows.clear();
  s.webviews.clear();
  s.next_id = 1;
  s.emitted.clear();
  s.deliveries.clear();
  s.run_callback = nullptr;
}

// Clears only the logs; windows, web views, the app and injected failures stay.
void clear_calls_and_events() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.emitted.clear();
  s.deliveries.clear();
}

Result<AppHandle> build_app_without_context(AppBuilder builder) {
  // The app's context is null.
  return adopt_built_app(std::move(builder), nullptr);
}

std::vector<std::string> calls() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

std::optional<AppHandle> current_app() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  if (!s.app) return std::nullopt;
  return AppHandle{s.app.get()};
}

// A failure stays until clear_failure or reset_session and applies to every later call of that
// operation.
void fail_operation(std::string operation, std::string text) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.failures[std::move(operation)] = std::move(text);
}

void clear_failure(const std::string& operation) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.failures.erase(operation);
}

void on_operation(std::string operation, std::function<void()> hook) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // An empty hook removes the operation's hook instead of storing it.
  if (hook) {
    s.operation_hooks[std::move(operation)] = std::move(hook);
  } else {
    s.operation_hooks.erase(operation);
  }
}

void set_run_script(std::function<void(const AppHandle&)> script) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.run_script = std::move(script);
}

void set_local_data_dir(std::filesystem::path dir) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.local_data_dir = std::move(dir);
}

void set_app_served_over_http(bool served) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.app_served_over_http = served;
}

void set_async_mode(AsyncMode mode) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.async_mode = mode;
}

// Tasks are swapped out under the lock and joined outside it, so a running task may spawn more;
// the loop ends only when a pass finds none left.
void join_async_tasks() {
  Session& s = session();
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(s.mutex);
      tasks.swap(s.tasks);
    }
    if (tasks.empty()) return;
    for (std::thread& task : tasks) task.join();
  }
}

std::optional<WebviewRecord> webview_record(std::string_view label) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // The newest web view of the label, closed or not, so a test can look at a closed one.
  for (auto it = s.webviews.rbegin(); it != s.webviews.rend(); ++it) {
    if (it->second.record.label == label) return it->second.record;
  }
  return std::nullopt;
}

// Newest first, closed ones included, like webview_record.
std::optional<WindowRecord> window_record(std::string_view label) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  for (auto it = s.windows.rbegin(); it != s.windows.rend(); ++it) {
    if (it->second.record.label == label) return it->second.record;
  }
  return std::nullopt;
}

// Changes only the recorded URL: no navigation is logged and no hook runs. False when no open web
// view has the label.
bool set_webview_url(std::string_view label, std::string url) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWebview* view = find_webview_locked(s, label);
  if (view == nullptr) return false;
  view->record.url = std::move(url);
  return true;
}

// An error set here makes webview_url fail and invoke_from_page send no page URL until it is
// cleared with nullopt.
bool set_webview_url_error(std::string_view label, std::optional<std::string> error) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWebview* view = find_webview_locked(s, label);
  if (view == nullptr) return false;
  view->record.url_error = std::move(error);
  return true;
}

namespace {

// A copy of the hooks, so they can be called after the lock is released.
std::optional<WebviewHooks> hooks_of(std::string_view label) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  HeadlessWebview* view = find_webview_locked(s, label);
  if (view == nullptr) return std::nullopt;
  return view->hooks;
}

}  // namespace

// nullopt when there is no open web view or no navigation hook; otherwise the hook's verdict.
std::optional<bool> navigation(std::string_view label, const Url& target) {
  auto hooks = hooks_of(label);
  if (!hooks || !hooks->on_navigation) return std::nullopt;
  return hooks->on_navigation(target);
}

std::optional<NewWindowAnswer> new_window(std::string_view label, const Url& target) {
  auto hooks = hooks_of(label);
  if (!hooks || !hooks->on_new_window) return std::nullopt;
  return hooks->on_new_window(target);
}

std::optional<bool> download(std::string_view label, const Url& source) {
  std::optional<WebviewHooks> hooks;
  WebviewHandle handle;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    HeadlessWebview* view = find_webview_locked(s, label);
    if (view == nullptr) return std::nullopt;
    hooks = view->hooks;
    handle = WebviewHandle{view->record.id, view->record.label};
  }
  // hooks is always set here, since the web view was found.
  if (!hooks->on_download) return std::nullopt;
  return hooks->on_download(handle, source);
}

// A started event also records the URL and clears the page's listeners, as a fresh page would;
// other events leave both alone. False only when no open web view has the label.
bool page_load(std::string_view label, const std::string& url, PageLoadEvent event) {
  WebviewHooks hooks;
  WebviewHandle handle;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    HeadlessWebview* view = find_webview_locked(s, label);
    if (view == nullptr) return false;
    if (event == PageLoadEvent::started) view->record.url = url;
    hooks = view->hooks;
    handle = WebviewHandle{view->record.id, view->record.label};
  }
  if (event == PageLoadEvent::started) {
    if (auto app = current_app()) clear_page_listeners(app->state->core, handle.id);
  }
  if (hooks.on_page_load) hooks.on_page_load(handle, url, event);
  return true;
}

bool window_event(std::string_view label, WindowEvent::Kind kind) {
  // Handlers are copied before any call, so a handler added during this event sees only later
  // ones.
  std::vector<WindowEventHandler> handlers;
  WindowHandle handle;
  std::vector<std::uint64_t> closed_webviews;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    HeadlessWindow* window = find_window_locked(s, label);
    if (window == nullptr) return false;
    handlers = window->handlers;
    handle = WindowHandle{window->record.id, window->record.label};
  }
  // Handlers run without the lock, since they may call the shell.
  for (auto& handler : handlers) handler(handle, WindowEvent{kind});
  if (kind != WindowEvent::Kind::close_requested) return true;
  // Nobody vetoes a close here: the window and its web views go, then the destroyed event.
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    auto window = s.windows.find(handle.id);
    // Records are marked closed, not erased, so tests can still read them.
    window->second.record.closed = true;
    for (auto& [id, view] : s.webviews) {
      if (view.record.window_id == handle.id && !view.record.closed) {
        view.record.closed = true;
        closed_webviews.push_back(id);
      }
    }
  }
  // Listeners of every web view closed with the window are dropped before destroyed reaches the
  // handlers.
  if (auto app = current_app()) {
    for (std::uint64_t id : closed_webviews) clear_page_listeners(app->state->core, id);
  }
  for (auto& handler : handlers) handler(handle, WindowEvent{WindowEvent::Kind::destroyed});
  return true;
}

// False when there is no app or no second-instance callback; otherwise the callback runs with the
// given arguments and working directory.
bool second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  auto app = current_app();
  if (!app || !app->state->second_instance) return false;
  app->state->second_instance(*app, args, cwd);
  return true;
}

// Fires only when run_app has stored a callback and an app exists.
void run_event(RunEventKind kind) {
  RunEventCallback callback;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    callback = s.run_callback;
  }
  auto app = current_app();
  if (callback && app) callback(*app, RunEvent{kind});
}

std::optional<PageAnswer> PageCall::answer() const {
  std::lock_guard lock(state->mutex);
  return state->answer;
}

// Waits up to timeout for an answer; nullopt means none came in time.
std::optional<PageAnswer> PageCall::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state->mutex);
  state->answered.wait_for(lock, timeout, [this] { return state->answer.has_value(); });
  return state->answer;
}

// Plays a call made from the page: the answer lands in the call's shared state, and may already be
// there when this returns or arrive later.
PageCall invoke_from_page(std::string_view label, std::string command, Json args) {
  PageCall call{std::make_shared<PageCallState>()};
  auto app = current_app();
  std::optional<WebviewHandle> handle;
  std::optional<Url> page;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    if (HeadlessWebview* view = find_webview_locked(s, label)) {
      handle = WebviewHandle{view->record.id, view->record.label};
      // The page URL is left empty when url_error is set or the stored URL does not parse.
      if (!view->record.url_error) {
        auto parsed = parse_url(view->record.url);
        if (parsed) page = std::move(parsed).value();
      }
    }
  }
  auto responder =
      std::make_shared<InvokeResponder>(command, [state = call.state](bool ok, Json value) {
        std::lock_guard lock(state->mutex);
        state->answer = PageAnswer{ok, std::move(value)};
        state->answered.notify_all();
      });
  // Without an app or an open web view the call rejects at once with the missing web view text.
  if (!app || !handle) {
    responder->answer(false, missing_webview_text(label));
    return call;
  }
  Invoke invoke{std::move(command),   std::move(args), *handle, *app,
                std::move(responder), std::move(page)};
  intake_invoke(app->state->core, std::move(invoke));
  return call;
}

std::vector<EmittedEvent> emitted_events() {
  std::vector<EmittedText> texts;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    texts = s.emitted;
  }
  std::vector<EmittedEvent> events;
  events.reserve(texts.size());
  // Parsed outside the lock; each event keeps its raw text beside the parsed value.
  for (EmittedText& text : texts) {
    // An emitted text that is not JSON shows as a discarded value, which no test expects.
    Result<Json> payload = parse_json(text.payload_json);
    events.push_back(EmittedEvent{std::move(text.label), std::move(text.event),
                                  payload ? std::move(*payload) : Json(Json::value_t::discarded),
                                  std::move(text.payload_json)});
  }
  return events;
}

std::vector<PageDelivery> page_deliveries() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.deliveries;
}

// Sends a request to the app's handler for the URL's scheme and waits for its answer; nullopt when
// there is no app, the URL does not parse, no handler is registered or no answer comes in time.
std::optional<UriSchemeResponse> request_scheme(
    std::string_view label, std::string method, std::string url,
    std::vector<std::pair<std::string, std::string>> headers) {
  auto app = current_app();
  if (!app) return std::nullopt;
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  auto handler = app->state->schemes.find(std::string(url_scheme(*parsed)));
  if (handler == app->state->schemes.end()) return std::nullopt;
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<UriSchemeResponse> response;
  };
  auto pending = std::make_shared<Pending>();
  // Like the real shell: a responder dropped unanswered answers 500.
  struct Guard {
    std::shared_ptr<Pending> pending;
    // Runs when the last copy of the responder is destroyed; an unanswered request then gets
    // status 500.
    ~Guard() {
      std::lock_guard lock(pending->mutex);
      if (!pending->response) pending->response = UriSchemeResponse{500, {}, {}};
      pending->done.notify_all();
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->pending = pending;
  // The first response wins; later ones are ignored.
  UriSchemeResponder responder{[guard](UriSchemeResponse response) {
    std::lock_guard lock(guard->pending->mutex);
    if (!guard->pending->response) guard->pending->response = std::move(response);
    guard->pending->done.notify_all();
  }};
  // The local reference is dropped so only the responder and its copies keep the guard alive.
  guard.reset();
  handler->second(
      *app,
      UriSchemeRequest{std::string(label), std::move(method), std::move(url), std::move(headers)},
      std::move(responder));
  std::unique_lock lock(pending->mutex);
  // After five seconds with no answer, nullopt comes back even if the handler still holds the
  // responder.
  pending->done.wait_for(lock, std::chrono::seconds(5),
                         [&pending] { return pending->response.has_value(); });
  return pending->response;
}

}  // namespace headless

}  // namespace corvane_windows::shell
