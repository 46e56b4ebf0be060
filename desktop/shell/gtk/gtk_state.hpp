// The GTK backend's records. Everything here belongs to the event-loop thread except where a
// member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/core/shell_core.hpp"
#include "shell/gtk/native.hpp"

namespace corvane_windows::shell {

struct AppBuilderState {
  ShellCore core;
  std::optional<SecondInstanceCallback> second_instance;
  std::map<std::string, UriSchemeHandler> schemes;
  SetupHook setup_hook;
};

namespace gtk {

struct WebviewEntry {
  std::uint64_t id = 0;
  std::string label;
  std::uint64_t window_id = 0;
  WebKitWebView* view = nullptr;  // owned by its GTK container
  bool child = false;
  WebviewHooks hooks;
  // Addresses the navigation hook refused since the last commit, each with the address the top
  // document showed when it was refused.
  std::map<std::string, std::string> refused_targets;
  bool stopping_refused_load = false;  // a refused top-level load was stopped, not yet ended
  bool start_held = false;             // a load started while a refusal waits for its response
  bool main_response = false;          // the top-level load under way got a response
  bool returning = false;              // going back to the page that a refused address replaced
};

struct WindowEntry {
  std::uint64_t id = 0;
  std::string label;
  GtkWindow* window = nullptr;
  GtkWidget* layer = nullptr;  // GtkFixed above the window's own web view
  std::uint64_t own_webview = 0;
  std::vector<WindowEventHandler> handlers;
  int x = 0, y = 0, width = 0, height = 0;  // last configure
  bool configured = false;
};

// A small pool for async commands. Tasks never wait for the event loop to wait for them.
struct WorkerPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;
};

// Bytes of event payloads emitted and not yet run by their page: emitting adds, the page's
// completion of the call that carried them subtracts. A producer that may wait (the agent's
// output reader) waits here for room; emit itself never does.
struct EventFlow {
  std::mutex mutex;
  std::condition_variable room;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;  // high-water mark, for tests and benchmarks
};

// An event on its way to a page, waiting for the loop's next delivery.
struct PendingEvent {
  std::uint64_t webview_id = 0;
  std::string event;
  std::string payload_json;
};

// Events emitted from any thread, in order. One delivery is posted to the loop at a time.
struct EventOutbox {
  std::mutex mutex;
  std::deque<PendingEvent> events;
  bool delivery_posted = false;
};

// Page messages on their way from the loop to the workers. A web view's queue is there while a
// worker takes its messages, one after the other, so that each page's commands run in the order
// they were sent and those answered in the call are answered in that order.
struct PageInbox {
  std::mutex mutex;
  std::map<std::uint64_t, std::deque<std::function<void()>>> queues;  // by web view id
};

}  // namespace gtk

struct AppState {
  ShellCore core;
  std::map<std::string, UriSchemeHandler> schemes;
  SetupHook setup_hook;
  std::optional<SecondInstanceCallback> second_instance;
  gtk::ShellContext context;
  std::vector<std::string> argv;  // of this process, for a restart
  // The program's resolved path as it was started. A restart runs what is at this path then,
  // which is the new executable once an update has been installed over the old one.
  std::string executable;
  std::thread::id loop_thread;

  // Event-loop thread only.
  GMainLoop* loop = nullptr;
  RunEventCallback run_callback;
  std::map<std::uint64_t, gtk::WebviewEntry> webviews;
  std::map<std::uint64_t, gtk::WindowEntry> windows;
  WebKitWebContext* default_context = nullptr;
  std::map<std::filesystem::path, WebKitWebContext*> contexts_by_dir;
  int exit_code = 0;
  bool exiting = false;
  int single_instance_fd = -1;
  int single_instance_lock_fd = -1;
  guint single_instance_source = 0;
  std::string single_instance_path;

  // Any thread.
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> restart_pending{false};
  std::atomic<std::uint64_t> bridge_messages{0};
  std::mutex labels_mutex;
  std::map<std::string, std::uint64_t, std::less<>> webview_labels;  // label -> web view id
  gtk::WorkerPool pool;
  gtk::EventFlow event_flow;
  gtk::EventOutbox outbox;
  gtk::PageInbox inbox;
};

namespace gtk {

// The one application of this process (the shell builds one).
AppState* current_app_state();

bool on_loop_thread();
// Queues work for the event loop without waiting.
void post_to_loop(std::function<void()> work);

// Queues work for the worker pool.
void run_on_worker(std::function<void()> work);

// Runs `work` on the event loop and answers its result: directly on the loop thread, else posted
// and waited for.
template <typename Work>
auto run_on_loop(Work&& work) -> std::invoke_result_t<Work&> {
  using Answer = std::invoke_result_t<Work&>;
  if (on_loop_thread()) return work();
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  post_to_loop([promise, &work] {
    // The exception goes to the waiting caller; it must not unwind into the event loop.
    try {
      if constexpr (std::is_void_v<Answer>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

// For work that has nobody to hand an exception to: the host logs it and goes on.
void run_logging_exceptions(const std::function<void()>& work, const char* what);

// Becomes the first instance, or hands over to the running one and ends this process with 0.
// Where the facility cannot be used, says so on standard error and leaves this start on its own.
void claim_single_instance(AppState&);
void release_single_instance(AppState&);

// Drops the shell's references to its web contexts, so that WebKit ends their processes.
void release_web_contexts(AppState&);

// The whole of a small file such as one under /proc, or nothing when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path);

// Waits up to `grace` for every child process of this one to end, reaping each, then kills and
// reaps those still there. Answers the names and pids of those it had to kill.
std::vector<std::string> end_child_processes(std::chrono::milliseconds grace);

// Used by the app code: schemes (gtk_schemes.cpp), windows (gtk_views.cpp).
void register_schemes(AppState&, WebKitWebContext*);
void destroy_all_windows(AppState&);

// The X11 id of a native window; nothing under another display server.
std::optional<std::uint64_t> x11_window_id(GdkWindow*);

// Called on the loop thread when the last window is gone.
void last_window_closed(AppState&);

// Exit handling on the loop thread: run events, clean-up, then restart or exit.
[[noreturn]] void finish_process(AppState&);

}  // namespace gtk
}  // namespace corvane_windows::shell
