// A small HTTP/1.1 server on 127.0.0.1 for the real-WebKit tests: it counts every request by
// path and answers from a table of routes (anything else: a short HTML page). One connection at a
// time, each closed after its answer; it runs on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane_windows::shell::webkit_test {

struct Route {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ServedRequest {
  std::string method;
  std::string path;  // with the query
  std::string body;
};

class CountingServer {
 public:
  CountingServer();
  ~CountingServer();
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // http://127.0.0.1:<port><path>
  void route(const std::string& path, Route answer);
  // Requests whose path (query included) starts with `prefix`.
  std::size_t count(const std::string& prefix) const;
  std::vector<ServedRequest> requests() const;

 private:
  void serve();
  void answer(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<ServedRequest> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then closed).
std::uint16_t closed_port();

}  // namespace corvane_windows::shell::webkit_test
