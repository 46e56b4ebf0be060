/*
 * Runs a loopback HTTP server on a thread of its own. The constructor binds a kernel-chosen port,
 * listens and starts `serve`, which accepts one connection at a time, lets `answer` read and
 * record the request, reply from the route table, and then closes it. `routes_` and `requests_`
 * are shared between that thread and the test's calls, so both are touched only under `mutex_`.
 * The destructor stops the loop through `stopping_`.
 */
#include "counting_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace corvane_windows::shell::webkit_test {

namespace {

// A request that grows past 1 MiB is dropped without a reply.
constexpr std::size_t max_request_bytes = 1 << 20;

// The address's port is left at zero, so the kernel picks a free one; `getsockname` reads it back
// into `port`.
int bound_loopback_socket(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Codes other than these three get the generic phrase "Status".
std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

CountingServer::CountingServer() {
  listener_ = bound_loopback_socket(port_);
  if (listen(listener_, 16) != 0) {
    close(listener_);
    throw std::runtime_error("listen failed");
  }
  thread_ = std::thread([this] { serve(); });
}

CountingServer::~CountingServer() {
  // The loop sees the flag within one 50 ms poll; the join comes before the close so the thread
  // never polls a closed descriptor.
  stopping_ = true;
  thread_.join();
  close(listener_);
}

std::string CountingServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CountingServer::route(const std::string& path, Route answer) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(answer);
}

std::size_t CountingServer::count(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::size_t found = 0;
  for (const ServedRequest& request : requests_) {
    if (request.path.rfind(prefix, 0) == 0) ++found;
  }
  return found;
}

std::vector<ServedRequest> CountingServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void CountingServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The short timeout is what lets the loop notice `stopping_` when no client connects.
    if (poll(&waiting, 1, 50) <= 0) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    close(connection);
  }
}

void CountingServer::answer(int connection) {
  std::string received;
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  char buffer[4096];
  for (;;) {
    pollfd readable{connection, POLLIN, 0};
    if (poll(&readable, 1, 2000) <= 0) return;  // a silent client is dropped
    ssize_t n = read(connection, buffer, sizeof(buffer));
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() > max_request_bytes) return;
    if (head_end == std::string::npos) {
      head_end = received.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = received.substr(0, head_end);
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        auto at = head.find(name);
        // 17 is the length of the header name searched for, CR LF included, so `strtoul` starts at
        // the value; only these two spellings are recognised, and with neither the body is taken
        // as empty.
        if (at != std::string::npos) wanted = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
    }
    // For example, a head ending at 100 with Content-Length 5 needs 100 + 4 + 5 = 109 bytes.
    if (received.size() >= head_end + 4 + wanted) break;
  }
  ServedRequest request;
  std::size_t space = received.find(' ');
  std::size_t second = received.find(' ', space + 1);
  request.method = received.substr(0, space);
  // The recorded path keeps its query; routes are matched without it below.
  request.path = received.substr(space + 1, second - space - 1);
  request.body = received.substr(head_end + 4, wanted);
  // Unrouted paths get this short HTML page.
  Route route{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>served</p>"};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    std::string path = request.path.substr(0, request.path.find('?'));
    auto found = routes_.find(path);
    if (found != routes_.end()) route = found->second;
  }
  std::string reply =
      "HTTP/1.1 " + std::to_string(route.status) + " " + status_text(route.status) +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\n";
  for (const auto& [name, value] : route.headers) reply += name + ": " + value + "\r\n";
  reply += "\r\n" + route.body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the test
    // process.
    ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  close(bound_loopback_socket(port));
  return port;
}

}  // namespace corvane_windows::shell::webkit_test
