// Test control of the headless shell: an in-memory application whose windows and web views are
// records that a test reads and changes, whose operations fail on request, and which writes every
// shell call into one ordered log.
//
// There is one session per process. reset_session() starts a fresh one (and drops the app).
// Ending the process is modelled by exceptions, so that a test can catch what would have ended
// it: run_app throws AppExited once the exit event has run, restart_application throws
// RestartRequested, and a failing setup hook makes run_app throw SetupFailed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "shell/api.hpp"
#include "shell/core/dialog_options.hpp"

namespace corvane_windows::shell::headless {

struct AppExited : std::runtime_error {
  AppExited() : std::runtime_error("the headless app has exited") {}
};
struct RestartRequested : std::runtime_error {
  RestartRequested() : std::runtime_error("the headless app asked for a restart") {}
};
struct SetupFailed : std::runtime_error {
  explicit SetupFailed(const std::string& text) : std::runtime_error(text) {}
};

// ---- Session ----------------------------------------------------------------------------------

void reset_session();
// Every shell call so far, in order, e.g. "create_app_builder",
// "manage_state corvane_windows::AgentState", "register_uri_scheme_protocol tarvik-preview",
// "build_app", "run_app", "create_webview_window main", "emit_to_webview main kernel:exit".
std::vector<std::string> calls();
// Builds the app like build_app, for tests that need no application context (recorded as
// "build_app").
Result<AppHandle> build_app_without_context(AppBuilder builder);
// The app built in this session, if any.
std::optional<AppHandle> current_app();
// Forgets the calls, emitted events and page deliveries recorded so far and keeps the rest of
// the session (the app, its windows and web views, failures, scripts). A long run that checks one
// step at a time, such as a fuzz target, calls it between steps so that nothing piles up.
void clear_calls_and_events();

// Makes every later call of the named operation (the name as in calls(), without arguments, e.g.
// "create_child_webview", "build_app", "emit_to_webview", "app_local_data_dir",
// "webview_url") fail with `text`, until cleared. Lookups that answer an optional or a map
// ("get_window", "get_webview", "get_webview_window", "list_webviews") then find nothing;
// the builder's calls and on_window_event cannot fail.
void fail_operation(std::string operation, std::string text);
void clear_failure(const std::string& operation);
// Runs `hook` on the calling thread whenever the named operation is called and does not fail,
// before it does its work, until it is replaced with an empty hook. For tests that look at what
// the caller holds while it waits for the shell (the real shell answers from the event loop).
void on_operation(std::string operation, std::function<void()> hook);

// What run_app does between the ready and the exit events. Default: nothing.
void set_run_script(std::function<void(const AppHandle&)> script);

// The directory app_local_data_dir answers. Default: "/tmp/headless-app-data".
void set_local_data_dir(std::filesystem::path dir);

// What app_served_over_http answers: true models a shell that also serves the application's pages
// over http(s) on the app host. Default: false, as on the GTK shell. Read at each call and not
// recorded in calls().
void set_app_served_over_http(bool served);

// ---- Async commands -----------------------------------------------------------------------------

enum class AsyncMode { inline_call, thread };
void set_async_mode(AsyncMode);
// Waits for every task started in thread mode.
void join_async_tasks();

// ---- Windows and web views --------------------------------------------------------------------

struct WebviewRecord {
  std::uint64_t id = 0;
  std::string label;
  std::uint64_t window_id = 0;
  bool child = false;
  bool closed = false;
  bool visible = true;
  bool focus_on_create = true;
  bool drag_drop_handler = true;
  double x = 0, y = 0, width = 0, height = 0;
  std::string url;                       // current top document URL text
  std::optional<std::string> url_error;  // webview_url answers this when set
  std::optional<std::filesystem::path> data_directory;
  std::vector<InitScript> init_scripts;
  int reloads = 0;
  std::vector<std::string> navigations;  // targets of navigate_webview
};

struct WindowRecord {
  std::uint64_t id = 0;
  std::string label;
  bool closed = false;
  std::string title;
  double width = 0, height = 0;
  std::optional<std::pair<double, double>> min_size;
  int focus_requests = 0;
  std::uint64_t native_handle = 0;
};

std::optional<WebviewRecord> webview_record(std::string_view label);
std::optional<WindowRecord> window_record(std::string_view label);
// Sets the web view's current URL as a page would have navigated there (listeners are kept:
// use page_load to model a new top-level load). Returns false when no such web view exists.
bool set_webview_url(std::string_view label, std::string url);
bool set_webview_url_error(std::string_view label, std::optional<std::string> error);

// The web view's hooks as the real shell would call them. nullopt when the web view or the hook
// is missing.
std::optional<bool> navigation(std::string_view label, const Url& target);
std::optional<NewWindowAnswer> new_window(std::string_view label, const Url& target);
std::optional<bool> download(std::string_view label, const Url& source);
// Runs the page-load hook; a started load also drops the web view's page listeners and makes
// `url` its current URL.
bool page_load(std::string_view label, const std::string& url, PageLoadEvent event);
// Runs the window's event handlers; a close request closes the window and a destroyed event
// follows, as in the real shell. false when the window is missing.
bool window_event(std::string_view label, WindowEvent::Kind kind);

// Delivers a second launch to the single-instance callback.
bool second_instance(const std::vector<std::string>& args, const std::string& cwd);

// Calls the run-event callback given to run_app (only from a run script).
void run_event(RunEventKind kind);

// ---- Native dialogs ---------------------------------------------------------------------------

// A dialog the page asked for, once its arguments were accepted.
struct DialogRequest {
  std::string command;        // dialog.open, dialog.save or dialog.message
  std::string webview_label;  // the caller
  std::variant<OpenDialogOptions, SaveDialogOptions, MessageDialogOptions> options;
};
// What the person did: the paths chosen (file-system bytes, not necessarily UTF-8), none when
// the dialog was cancelled; for a message dialog, whether the positive button was pressed.
struct DialogChoice {
  std::optional<std::vector<std::string>> paths;
  bool confirmed = false;
};
// Answers every later dialog at once. Default: every dialog is cancelled.
void set_dialog_script(std::function<DialogChoice(const DialogRequest&)> script);
// Every dialog shown so far in this session, in order.
std::vector<DialogRequest> dialog_requests();

// ---- Page calls and events --------------------------------------------------------------------

struct PageAnswer {
  bool ok = false;
  Json value;
};

// One page call in flight; the answer arrives now or later from a task.
struct PageCall {
  std::shared_ptr<struct PageCallState> state;
  std::optional<PageAnswer> answer() const;
  // Waits up to `timeout` for the answer.
  std::optional<PageAnswer> wait(std::chrono::milliseconds timeout) const;
};

// Sends a command from the page of the web view with this label through the shell's intake
// (access check, event commands, handler), with the web view's current URL as the caller's page.
PageCall invoke_from_page(std::string_view label, std::string command, Json args);

struct EmittedEvent {
  std::string label;
  std::string event;
  Json payload;              // parsed from payload_json
  std::string payload_json;  // the text as emitted
};
// Every successful emit_to_webview and emit_to_webview_text call, in order.
std::vector<EmittedEvent> emitted_events();

struct PageDelivery {
  std::string label;
  std::string detail;  // the "bench-event" detail text
};
// What reached page listeners registered through event.listen, in order.
std::vector<PageDelivery> page_deliveries();

// Answers of uri scheme requests made with request_scheme.
std::optional<UriSchemeResponse> request_scheme(
    std::string_view label, std::string method, std::string url,
    std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace corvane_windows::shell::headless
