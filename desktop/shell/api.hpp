// The window shell: everything the host's logic asks of windows, web views, the event loop and the
// application. Free functions over small value handles; a build links exactly one backend
// (gtk/ for the product, headless/ for unit tests). The only indirection is the closures (hooks)
// that the host hands in.
//
// Threads: operations may be called from any thread. The backend runs them on the event loop; a
// caller on another thread waits for the loop to finish them. emit_to_webview never waits.
// Hooks always run on the event-loop thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace corvane_windows {
struct AppContext;
}

namespace corvane_windows::shell {

// ---- Handles --------------------------------------------------------------------------------

struct AppState;  // the backend's application record

// The running application. Copyable; valid for the life of the process once built.
struct AppHandle {
  AppState* state = nullptr;
};

// A web view or window by its unique id (never reused) and label. Copies are cheap and may cross
// threads; an operation on a handle whose object is gone answers an error.
struct WebviewHandle {
  std::uint64_t id = 0;
  std::string label;
};
struct WindowHandle {
  std::uint64_t id = 0;
  std::string label;
};
struct WebviewWindow {
  WindowHandle window;
  WebviewHandle webview;
};

// ---- Hooks ----------------------------------------------------------------------------------

enum class NewWindowAnswer { allow, create, deny };
enum class PageLoadEvent { started, finished };

struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, unfocused, moved, resized } kind;
};

// true lets a top-level navigation go on, false cancels it before any request is made. The shell
// cannot always tell a frame's load from the top document's: a refused address that would leave
// the process (network, files) is refused for the page's frames as well.
using NavigationHandler = std::function<bool(const Url& target)>;
using NewWindowHandler = std::function<NewWindowAnswer(const Url& target)>;
// false refuses the download.
using DownloadHandler = std::function<bool(const WebviewHandle&, const Url& source)>;
using PageLoadHandler =
    std::function<void(const WebviewHandle&, const std::string& url, PageLoadEvent)>;
using WindowEventHandler = std::function<void(const WindowHandle&, const WindowEvent&)>;

// ---- Commands -------------------------------------------------------------------------------

struct InvokeResponder;  // backend-defined, answers the page exactly once

// One page command: name, JSON arguments object, caller and the means to answer.
struct Invoke {
  std::string command;
  Json args;  // always an object
  WebviewHandle webview;
  AppHandle app;
  std::shared_ptr<InvokeResponder> responder;
  // The caller's top document as the shell read it when the message arrived, for the access
  // check; absent when it could not be read.
  std::optional<Url> caller_page;
  // The number of the caller's document when the message arrived (the shell counts each web
  // view's documents); a listener is registered only while that document is still there.
  // Absent: not checked.
  std::optional<std::uint64_t> caller_document = {};
};

// true: recognised (answered now or by a task). false: the shell answers
// "Command <name> not found".
using CommandHandler = std::function<bool(Invoke)>;

// Arguments by key and JSON type; the error is the shell's text naming the key and the command.
Result<std::string> command_arg_string(const Invoke&, std::string_view key);
Result<double> command_arg_number(const Invoke&, std::string_view key);
Result<bool> command_arg_bool(const Invoke&, std::string_view key);

void invoke_resolve(Invoke&, Json value);
void invoke_reject(Invoke&, Json error);  // usually a JSON string

// Runs a command body on the async worker pool; the body answers the invoke.
void spawn_async_command(Invoke, std::function<void(Invoke)> body);

// ---- Custom URI schemes ---------------------------------------------------------------------

struct UriSchemeRequest {
  std::string webview_label;  // the requesting web view
  std::string method;
  std::string url;  // full request URL
  std::vector<std::pair<std::string, std::string>> headers;
};
struct UriSchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};
// Answers once; a responder dropped unanswered answers 500.
struct UriSchemeResponder {
  std::function<void(UriSchemeResponse)> respond;
};
using UriSchemeHandler =
    std::function<void(const AppHandle&, const UriSchemeRequest&, UriSchemeResponder)>;

// ---- Application builder and run loop -------------------------------------------------------

enum class RunEventKind { ready, exit_requested, exit, other };
struct RunEvent {
  RunEventKind kind = RunEventKind::other;
};

using SetupHook = std::function<Status(const AppHandle&)>;
using RunEventCallback = std::function<void(const AppHandle&, const RunEvent&)>;
using SecondInstanceCallback = std::function<void(
    const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

struct AppBuilderState;  // backend-defined
struct AppBuilder {
  std::unique_ptr<AppBuilderState, void (*)(AppBuilderState*)> state{nullptr, nullptr};
};

AppBuilder create_app_builder();
void add_single_instance_plugin(AppBuilder&, SecondInstanceCallback);
// The native-dialog plug-in: the page's open, save and message dialogs, modal to the calling web
// view's window. Each call is answered when the person closes its dialog; the loop runs on.
void add_dialog_plugin(AppBuilder&);
// The scheme answers the web view `app_schemes_webview` (local_names.hpp) and its frames; the GTK
// shell refuses every other web view's request before the handler sees it.
void register_uri_scheme_protocol(AppBuilder&, std::string scheme, UriSchemeHandler);
// Whether this shell also serves the application's pages over http and https on `local_app_host`
// (local_names.hpp), at any port. Where it does not, that address is none of ours: WebKit sends
// every *.localhost name to the loopback address, where any program may listen. The GTK shell
// serves them at bench://localhost alone.
bool app_served_over_http();
void set_command_handler(AppBuilder&, CommandHandler);
void set_setup_hook(AppBuilder&, SetupHook);

// One value per type; a second registration of a type is fatal.
void manage_state_erased(AppBuilder&, std::type_index, std::string_view type_path,
                         std::shared_ptr<void> value);
template <typename T>
void manage_state(AppBuilder& builder, std::shared_ptr<T> value) {
  manage_state_erased(builder, typeid(T), T::type_path, std::move(value));
}
// The managed value, or the shell's missing-state text naming the type path.
Result<std::shared_ptr<void>> managed_state_erased(const AppHandle&, std::type_index,
                                                   std::string_view type_path);
template <typename T>
Result<std::shared_ptr<T>> managed_state(const AppHandle& app) {
  auto found = managed_state_erased(app, typeid(T), T::type_path);
  if (!found) return std::move(found).take_error();
  return std::static_pointer_cast<T>(*found);
}

Result<AppHandle> build_app(AppBuilder, AppContext context);
// Owns the calling (main) thread until the process ends.
[[noreturn]] void run_app(AppHandle, RunEventCallback);

// Ends this process and starts a new instance. On the event-loop thread it cleans up and
// re-executes at once; elsewhere it marks a restart pending and asks the loop to exit.
[[noreturn]] void restart_application(const AppHandle&);

Result<std::filesystem::path> app_local_data_dir(const AppHandle&);

// ---- Windows and web views ------------------------------------------------------------------

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

// Either one of the application's own pages ("index.html") or an outside address.
struct WebviewUrl {
  enum class Kind { app, external } kind = Kind::app;
  std::string value;
};

struct WebviewHooks {
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
  PageLoadHandler on_page_load;
};

struct WebviewWindowOptions {
  std::string label;  // window and web view
  WebviewUrl url;
  std::string title;
  double width = 800, height = 600;  // inner size, logical units
  std::optional<std::pair<double, double>> min_size;
  bool drag_drop_handler = true;
  std::optional<std::filesystem::path> data_directory;  // none: the default profile
  std::vector<InitScript> init_scripts;
  WebviewHooks hooks;
};

struct ChildWebviewOptions {
  std::string label;
  WebviewUrl url;
  std::filesystem::path data_directory;
  bool focus = true;
  double x = 0, y = 0, width = 100, height = 100;  // logical units within the window
  WebviewHooks hooks;
};

Result<WebviewWindow> create_webview_window(const AppHandle&, WebviewWindowOptions);
Result<WebviewHandle> create_child_webview(const AppHandle&, const WindowHandle& parent,
                                           ChildWebviewOptions);
void on_window_event(const WindowHandle&, WindowEventHandler);

std::optional<WebviewWindow> get_webview_window(const AppHandle&, std::string_view label);
std::optional<WindowHandle> get_window(const AppHandle&, std::string_view label);
std::optional<WebviewHandle> get_webview(const AppHandle&, std::string_view label);
// Snapshot of every web view of the application, by label.
std::map<std::string, WebviewHandle> list_webviews(const AppHandle&);

Result<Url> webview_url(const WebviewHandle&);  // its top document's current URL
Result<WindowHandle> webview_window(const WebviewHandle&);
Result<std::uint64_t> window_native_handle(const WindowHandle&);  // X11 window id on Linux

Status close_webview(const WebviewHandle&);
Status close_window(const WindowHandle&);  // asks to close; the destroyed event follows
Status focus_window(const WindowHandle&);
Status hide_webview(const WebviewHandle&);
Status show_webview(const WebviewHandle&);
Status set_webview_position(const WebviewHandle&, double x, double y);
Status set_webview_size(const WebviewHandle&, double width, double height);
Status reload_webview(const WebviewHandle&);
Status navigate_webview(const WebviewHandle&, const Url&);

// ---- Events ---------------------------------------------------------------------------------

// Queues a named event for the page listeners of the web view with this label. Thread-safe and
// never blocking; the only error is a missing web view, which callers may ignore.
Status emit_to_webview(const AppHandle&, std::string_view label, std::string_view event,
                       Json payload);

// emit_to_webview with the payload already serialised, for payloads too large to go through a
// Json value. The text reaches the page as it stands, inside each listener's detail text, so it
// must be exactly one valid JSON value (RFC 8259, UTF-8), normally an object: built by the host
// itself or checked by the host's JSON validator, never unchecked outside text. (The shell hands
// it to the page as a string, never as script.) Same threads and errors as emit_to_webview, and
// never blocking; the text is moved, not copied.
Status emit_to_webview_text(const AppHandle&, std::string_view label, std::string_view event,
                            std::string payload_json);

// For a producer that can afford to wait, such as the reader of another process's output: waits
// until the events on their way to pages leave room for a payload of `payload_bytes`, so that
// what is emitted but not yet taken by a page stays bounded (a payload larger than the bound goes
// alone). Answers false as soon as `give_up` answers true; it is asked every few milliseconds.
// On the event-loop thread, which delivers the events, it answers true at once. Emitting never
// waits, whether or not the producer called this.
bool wait_for_event_room(const AppHandle&, std::size_t payload_bytes,
                         const std::function<bool()>& give_up);

}  // namespace corvane_windows::shell
