// The GTK backend's application: builder, run loop, exit and restart, the worker pool and the
// local data directory.
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/thread.hpp"
#include "shell/gtk/gtk_queries.hpp"
#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell {

namespace gtk {

namespace {

AppState* the_app = nullptr;
constexpr int worker_count = 4;

std::vector<std::string> own_argv() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

// The path this program was started from, so that a restarted instance carries its own name
// rather than that of the /proc link.
std::string own_executable() {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : resolved.string();
}

// Web processes end once their contexts are gone; one that has not ended by then is killed, so
// that nothing of this instance lives on beside the next one.
constexpr auto web_process_grace = std::chrono::seconds(3);

void worker_loop(WorkerPool& pool) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(pool.mutex);
      pool.wake.wait(lock, [&pool] { return !pool.tasks.empty(); });
      task = std::move(pool.tasks.front());
      pool.tasks.pop_front();
    }
    run_logging_exceptions(task, "a worker task");
  }
}

gboolean run_posted(gpointer data) {
  // The exception would otherwise unwind into GLib and end the host.
  run_logging_exceptions(*static_cast<std::function<void()>*>(data), "work on the event loop");
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

gboolean on_ready(gpointer data) {
  auto* app = static_cast<AppState*>(data);
  AppHandle handle{app};
  if (app->setup_hook) {
    Status setup = app->setup_hook(handle);
    if (!setup) {
      std::fprintf(stderr, "error while running the setup hook: %s\n", setup.error().c_str());
      std::fflush(nullptr);
      std::_Exit(1);  // the workers are running: no static destructors under them
    }
  }
  if (app->run_callback) app->run_callback(handle, RunEvent{RunEventKind::ready});
  return G_SOURCE_REMOVE;
}

void quit_loop(AppState& app, int code) {
  if (app.exiting) return;
  app.exit_code = code;
  if (app.loop != nullptr) g_main_loop_quit(app.loop);
}

// SIGTERM, SIGINT and SIGHUP end the host as a closed main window does: exit event, clean-up,
// status 0. GLib takes the signal in its handler and runs this on the loop.
gboolean on_end_signal(gpointer data) {
  quit_loop(*static_cast<AppState*>(data), 0);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void exec_new_instance(AppState& app) {
  std::vector<char*> args;
  for (std::string& arg : app.argv) args.push_back(arg.data());
  args.push_back(nullptr);
  if (!app.executable.empty()) {
    execv(app.executable.c_str(), args.data());
    std::fprintf(stderr, "restart: cannot run %s: %s; running this build again\n",
                 app.executable.c_str(), system_error_text(errno).c_str());
    std::fflush(stderr);
  }
  // The file is gone (removed while running): the running image is still there.
  execv("/proc/self/exe", args.data());
  std::fprintf(stderr, "failed to restart the application: %s\n", system_error_text(errno).c_str());
  std::_Exit(1);
}

}  // namespace

// For work that has nobody to hand an exception to: the host logs it and goes on.
void run_logging_exceptions(const std::function<void()>& work, const char* what) {
  try {
    work();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s failed: %s\n", what, error.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed: unknown exception\n", what);
  }
}

AppState* current_app_state() {
  return the_app;
}

void run_on_worker(std::function<void()> work) {
  AppState* app = the_app;
  {
    std::lock_guard lock(app->pool.mutex);
    app->pool.tasks.push_back(std::move(work));
  }
  app->pool.wake.notify_one();
}

bool on_loop_thread() {
  return the_app == nullptr || std::this_thread::get_id() == the_app->loop_thread;
}

// Always queued, never run in place: invoking on the default context would run the work on the
// calling thread whenever the loop thread does not hold the context (before the loop starts, after
// it returns, between hand-pumped iterations). Work queued after the loop has returned never runs;
// a worker waiting on it in run_on_loop stays blocked, which is harmless because the exit path
// ends the process without joining the workers.
void post_to_loop(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)),
                        free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void request_exit(const AppHandle& app, int code) {
  AppState* state = app.state;
  if (on_loop_thread()) {
    quit_loop(*state, code);
  } else {
    post_to_loop([state, code] { quit_loop(*state, code); });
  }
}

// Called when the last window is gone.
void last_window_closed(AppState& app) {
  if (app.run_callback) app.run_callback(AppHandle{&app}, RunEvent{RunEventKind::exit_requested});
  quit_loop(app, 0);
}

void finish_process(AppState& app) {
  app.exiting = true;
  if (app.run_callback) app.run_callback(AppHandle{&app}, RunEvent{RunEventKind::exit});
  destroy_all_windows(app);
  if (app.restart_pending.load()) {
    // The new instance runs in this process: WebKit's processes of this one are its children and
    // would stay on unreaped (or running) beside it for its whole life.
    release_web_contexts(app);
    for (const std::string& killed : end_child_processes(web_process_grace)) {
      std::fprintf(stderr, "restart: killed %s, which did not end\n", killed.c_str());
    }
  }
  release_single_instance(app);
  std::fflush(nullptr);
  if (app.restart_pending.load()) exec_new_instance(app);
  // Workers and readers of the agent's pipes are still running: static destructors must not run
  // under them. Everything that needs an orderly end has had it in the exit event above, and
  // stdio is flushed.
  std::_Exit(app.exit_code);
}

Result<AppHandle> build_app_with(AppBuilder builder, ShellContext context) {
  if (the_app != nullptr) return make_error("the application is already built");
  // Windows are X11 windows (through XWayland on a Wayland desktop): their native handle is the
  // X window id that the agent is given.
  gdk_set_allowed_backends("x11");
  apply_program_identity(context);
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open a display for GTK");
  auto* app = new AppState();  // lives until the process ends
  app->core.states = std::move(builder.state->core.states);
  app->core.command_handler = std::move(builder.state->core.command_handler);
  app->core.shell_commands = std::move(builder.state->core.shell_commands);  // the plug-ins'
  app->schemes = std::move(builder.state->schemes);
  app->setup_hook = std::move(builder.state->setup_hook);
  app->second_instance = std::move(builder.state->second_instance);
  app->context = std::move(context);
  install_shell_commands(*app);
  app->core.plugins = std::move(builder.state->core.plugins);
  install_plugins(app->core, app->context.plugin_settings);
  app->argv = own_argv();
  app->executable = own_executable();
  app->loop_thread = std::this_thread::get_id();
  if (app->second_instance) claim_single_instance(*app);
  if (app->context.default_icon && app->context.default_icon->width > 0) {
    const WindowIcon& icon = *app->context.default_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  for (int i = 0; i < worker_count; ++i) {
    app->pool.threads.emplace_back([app] { worker_loop(app->pool); });
  }
  the_app = app;
  return AppHandle{app};
}

}  // namespace gtk

using gtk::current_app_state;

AppBuilder create_app_builder() {
  return AppBuilder{{new AppBuilderState(), [](AppBuilderState* state) { delete state; }}};
}

void add_single_instance_plugin(AppBuilder& builder, SecondInstanceCallback callback) {
  builder.state->second_instance = std::move(callback);
}

void add_plugin(AppBuilder& builder, ShellPlugin plugin) {
  builder.state->core.plugins.push_back(std::move(plugin));
}

void register_uri_scheme_protocol(AppBuilder& builder, std::string scheme,
                                  UriSchemeHandler handler) {
  builder.state->schemes[std::move(scheme)] = std::move(handler);
}

void set_command_handler(AppBuilder& builder, CommandHandler handler) {
  builder.state->core.command_handler = std::move(handler);
}

void set_setup_hook(AppBuilder& builder, SetupHook hook) {
  builder.state->setup_hook = std::move(hook);
}

void manage_state_erased(AppBuilder& builder, std::type_index type, std::string_view type_path,
                         std::shared_ptr<void> value) {
  core_manage_state(builder.state->core, type, type_path, std::move(value));
}

Result<std::shared_ptr<void>> managed_state_erased(const AppHandle& app, std::type_index type,
                                                   std::string_view type_path) {
  return core_managed_state(app.state->core, type, type_path);
}

void run_app(AppHandle app, RunEventCallback callback) {
  AppState& state = *app.state;
  state.run_callback = std::move(callback);
  state.loop = g_main_loop_new(nullptr, FALSE);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal, gtk::on_end_signal, &state);
  g_idle_add(gtk::on_ready, &state);
  g_main_loop_run(state.loop);
  gtk::finish_process(state);
}

void restart_application(const AppHandle& app) {
  AppState& state = *app.state;
  state.restart_pending.store(true);
  if (gtk::on_loop_thread()) gtk::finish_process(state);
  gtk::post_to_loop([&state] { g_main_loop_quit(state.loop); });
  // This thread's work is over; the loop ends the process.
  for (;;) pause();
}

Result<std::filesystem::path> app_local_data_dir(const AppHandle& app) {
  const std::string& identifier = app.state->context.identifier;
  if (identifier.empty()) return make_error("the application has no identifier");
  const char* data_home = std::getenv("XDG_DATA_HOME");  // NOLINT(concurrency-mt-unsafe)
  if (data_home != nullptr && data_home[0] == '/') {
    return std::filesystem::path(data_home) / identifier;
  }
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || home[0] == '\0') return make_error("the home directory is unknown");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

void spawn_async_command(Invoke invoke, std::function<void(Invoke)> body) {
  if (current_app_state() == nullptr) {
    invoke_reject(invoke, "the application is not running");
    return;
  }
  gtk::run_on_worker([invoke = std::move(invoke), body = std::move(body)]() mutable {
    // Held so that a body that throws still answers its page.
    std::shared_ptr<InvokeResponder> responder = invoke.responder;
    std::string command = invoke.command;
    try {
      body(std::move(invoke));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "command %s failed: %s\n", command.c_str(), error.what());
      if (responder) responder->answer(false, command_failed_text(command));
    } catch (...) {
      std::fprintf(stderr, "command %s failed: unknown exception\n", command.c_str());
      if (responder) responder->answer(false, command_failed_text(command));
    }
  });
}

}  // namespace corvane_windows::shell
