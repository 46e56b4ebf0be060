// The GTK backend's application: builder, run loop, exit and restart, the worker pool, the local
// data directory and the single-instance socket.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
constexpr std::size_t max_handover_bytes = 1 << 20;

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

std::string current_directory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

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

// ---- Single instance
// ------------------------------------------------------------------------------

bool fits_socket_address(const std::string& path) {
  return path.size() < sizeof(sockaddr_un::sun_path);
}

// Only for a path that fits_socket_address.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Hands this start's arguments and directory to the running instance. true when one took them.
bool hand_over_to_running_instance(const std::string& path, const std::vector<std::string>& argv) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = socket_address(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return false;
  }
  Json message = Json::object();
  message["args"] = argv;
  message["cwd"] = current_directory();
  std::string line = write_json(message) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
  return sent == line.size();
}

// A start that connects but never finishes its line is dropped after this long.
constexpr guint handover_timeout_seconds = 5;

struct Handover {
  int fd = -1;
  std::string received;
  guint reader = 0;
  guint timeout = 0;
};

void deliver_handover(const std::string& line) {
  AppState* app = the_app;
  if (app == nullptr || !app->second_instance || !*app->second_instance) return;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  std::vector<std::string> args;
  std::string cwd;
  if (auto* list = json_object_get(*parsed, "args"); list != nullptr && list->is_array()) {
    for (const Json& arg : *list) {
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
  }
  if (auto* dir = json_object_get(*parsed, "cwd"); dir != nullptr && dir->is_string()) {
    cwd = dir->get<std::string>();
  }
  (*app->second_instance)(AppHandle{app}, args, cwd);
}

gboolean on_handover_readable(gint fd, GIOCondition /*condition*/, gpointer data) {
  auto* handover = static_cast<Handover*>(data);
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof(buffer));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) handover->received.append(buffer, static_cast<std::size_t>(n));
  auto end = handover->received.find('\n');
  bool done = n <= 0 || end != std::string::npos;
  if (!done && handover->received.size() <= max_handover_bytes) return G_SOURCE_CONTINUE;
  if (end != std::string::npos) {
    std::string line = handover->received.substr(0, end);
    run_logging_exceptions([&line] { deliver_handover(line); }, "the second-start callback");
  }
  g_source_remove(handover->timeout);
  close(fd);
  delete handover;
  return G_SOURCE_REMOVE;
}

gboolean on_handover_timeout(gpointer data) {
  auto* handover = static_cast<Handover*>(data);
  g_source_remove(handover->reader);
  close(handover->fd);
  delete handover;
  return G_SOURCE_REMOVE;
}

gboolean on_single_instance_connection(gint listener, GIOCondition /*condition*/,
                                       gpointer /*data*/) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return G_SOURCE_CONTINUE;
  // Only this user's own starts may hand over.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
    close(fd);
    return G_SOURCE_CONTINUE;
  }
  auto* handover = new Handover{fd, {}, 0, 0};
  handover->reader = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   on_handover_readable, handover);
  handover->timeout =
      g_timeout_add_seconds(handover_timeout_seconds, on_handover_timeout, handover);
  return G_SOURCE_CONTINUE;
}

// Becomes the first instance (listening), or hands over and ends this process with 0.
Status claim_single_instance(AppState& app) {
  std::string path = single_instance_socket_path(app.context.identifier);
  // A shortened name would be another socket; without a usable name every start runs on its own.
  if (!fits_socket_address(path)) {
    std::fprintf(stderr, "single-instance socket path is too long, starting without it: %s\n",
                 path.c_str());
    return {};
  }
  // Outside the private runtime directory the name is guessable: a socket that another user
  // placed there must not receive this start's arguments.
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0 &&
      (!S_ISSOCK(existing.st_mode) || existing.st_uid != getuid())) {
    return make_error("single-instance socket " + path + " belongs to someone else");
  }
  if (hand_over_to_running_instance(path, app.argv)) {
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the second start ends before any thread
  }
  // Nobody answered: whatever socket file is there is stale.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return make_error(system_error_text(errno));
  sockaddr_un address = socket_address(path);
  mode_t old_mask = umask(0077);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int bind_error = errno;
  umask(old_mask);
  if (bound != 0 || listen(fd, 8) != 0) {
    int error = bound != 0 ? bind_error : errno;
    close(fd);
    return make_error("single-instance socket " + path + ": " + system_error_text(error));
  }
  app.single_instance_fd = fd;
  app.single_instance_path = path;
  g_unix_fd_add(fd, G_IO_IN, on_single_instance_connection, nullptr);
  return {};
}

void release_single_instance(AppState& app) {
  if (app.single_instance_fd < 0) return;
  close(app.single_instance_fd);
  unlink(app.single_instance_path.c_str());
  app.single_instance_fd = -1;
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

}  // namespace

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

std::string single_instance_socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/" + identifier + ".instance";
  }
  return "/tmp/" + identifier + "-" + std::to_string(getuid()) + ".instance";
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
  release_single_instance(app);
  std::fflush(nullptr);
  if (app.restart_pending.load()) {
    std::vector<char*> args;
    for (std::string& arg : app.argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // Not /proc/self/exe: that stays the file this process was started from, even after an
    // update has replaced it.
    execv(app.executable.empty() ? "/proc/self/exe" : app.executable.c_str(), args.data());
    std::fprintf(stderr, "failed to restart the application: %s\n",
                 system_error_text(errno).c_str());
    std::_Exit(1);
  }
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
  app->schemes = std::move(builder.state->schemes);
  app->setup_hook = std::move(builder.state->setup_hook);
  app->second_instance = std::move(builder.state->second_instance);
  app->context = std::move(context);
  install_shell_commands(*app);
  app->core.plugins = std::move(builder.state->core.plugins);
  install_plugins(app->core, app->context.plugin_settings);
  app->argv = own_argv();
  std::error_code unresolved;
  app->executable = std::filesystem::read_symlink("/proc/self/exe", unresolved).string();
  app->loop_thread = std::this_thread::get_id();
  if (app->second_instance) {
    Status claimed = claim_single_instance(*app);
    if (!claimed) {
      delete app;
      return std::move(claimed).take_error();
    }
  }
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
