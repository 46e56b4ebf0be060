// Operating-system threads with an optional name and stack size. std::thread can set neither.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace corvane_windows {

struct ThreadSettings {
  std::string name;            // empty: unnamed (names are cut to 15 bytes on Linux)
  std::size_t stack_size = 0;  // 0: the system's default
};

// A started thread. Join it or detach it before the handle is destroyed; destroying a joinable
// handle detaches it.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const { return started_; }
  void join();
  // Joins if the thread ends within the limit; otherwise answers false and stays joinable.
  bool join_within(std::chrono::milliseconds limit);
  void detach();

 private:
  friend Result<JoinHandle> try_spawn_thread(const ThreadSettings&, std::function<void()>);
  std::uintptr_t thread_ = 0;  // pthread_t
  bool started_ = false;
};

// Starts a thread, or answers the system error text "<text> (os error N)".
Result<JoinHandle> try_spawn_thread(const ThreadSettings& settings, std::function<void()> body);

// Starts a thread; failing to start one is fatal: "failed to spawn thread: <error>" on standard
// error and the process ends.
JoinHandle spawn_thread(std::function<void()> body);

// The system error text for an errno value: "<strerror text> (os error N)".
std::string system_error_text(int error_number);

}  // namespace corvane_windows
