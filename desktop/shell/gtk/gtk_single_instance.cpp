// Single instance: the first start holds a lock file and listens on a socket beside it in the
// user's runtime directory; a later start hands its arguments and working directory over and ends.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/thread.hpp"
#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell::gtk {

namespace {

constexpr std::size_t max_handover_bytes = 1 << 20;
// A start that connects but never finishes its line is dropped after this long.
constexpr guint handover_timeout_seconds = 5;
// How long a start waits for the holder of the lock to listen before it runs on its own.
constexpr auto claim_timeout = std::chrono::seconds(5);
constexpr auto claim_retry = std::chrono::milliseconds(20);

std::string current_directory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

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

struct Handover {
  int fd = -1;
  std::string received;
  guint reader = 0;
  guint timeout = 0;
};

void deliver_handover(const std::string& line) {
  AppState* app = current_app_state();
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

void start_without_single_instance(const std::string& why) {
  std::fprintf(stderr, "starting without the single-instance facility: %s\n", why.c_str());
}

// A file that some other user placed under our name must neither be used nor replaced.
bool held_by_someone_else(const std::string& path, mode_t expected_type) {
  struct stat existing {};
  if (lstat(path.c_str(), &existing) != 0) return false;
  return (existing.st_mode & S_IFMT) != expected_type || existing.st_uid != getuid();
}

// Under the lock: any socket file there is stale, because its owner held the lock.
Status listen_on(AppState& app, const std::string& path) {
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
    return make_error(path + ": " + system_error_text(error));
  }
  app.single_instance_fd = fd;
  app.single_instance_path = path;
  app.single_instance_source = g_unix_fd_add(fd, G_IO_IN, on_single_instance_connection, nullptr);
  return {};
}

}  // namespace

std::optional<std::string> single_instance_socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return std::string(runtime) + "/" + identifier + ".instance";
}

void claim_single_instance(AppState& app) {
  // Outside the user's private runtime directory the name would be guessable by other users.
  std::optional<std::string> path = single_instance_socket_path(app.context.identifier);
  if (!path) return start_without_single_instance("XDG_RUNTIME_DIR is not set");
  // A shortened name would be another socket.
  if (!fits_socket_address(*path)) {
    return start_without_single_instance("the socket path is too long: " + *path);
  }
  std::string lock_path = *path + ".lock";
  if (held_by_someone_else(*path, S_IFSOCK) || held_by_someone_else(lock_path, S_IFREG)) {
    return start_without_single_instance(*path + " belongs to someone else");
  }
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return start_without_single_instance(lock_path + ": " + system_error_text(errno));
  // Whoever holds the lock is the running instance, or about to listen as one: of two starts at
  // the same moment exactly one gets it, and the other hands over once the socket is there.
  const auto deadline = std::chrono::steady_clock::now() + claim_timeout;
  for (;;) {
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
      Status listening = listen_on(app, *path);
      if (!listening) {
        close(lock);
        return start_without_single_instance(listening.error());
      }
      app.single_instance_lock_fd = lock;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int error = errno;
      close(lock);
      return start_without_single_instance(lock_path + ": " + system_error_text(error));
    }
    if (hand_over_to_running_instance(*path, app.argv)) {
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): the second start ends before any thread
    }
    if (std::chrono::steady_clock::now() > deadline) {
      close(lock);
      return start_without_single_instance("the running instance does not answer on " + *path);
    }
    std::this_thread::sleep_for(claim_retry);
  }
}

void release_single_instance(AppState& app) {
  if (app.single_instance_fd < 0) return;
  // The socket goes while the lock is still held, so that no start hands over to a closed one.
  g_source_remove(app.single_instance_source);
  close(app.single_instance_fd);
  unlink(app.single_instance_path.c_str());
  close(app.single_instance_lock_fd);
  app.single_instance_fd = -1;
  app.single_instance_lock_fd = -1;
  app.single_instance_source = 0;
}

}  // namespace corvane_windows::shell::gtk
