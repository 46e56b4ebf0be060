/*
 * Starts threads through pthreads and wraps each in a JoinHandle, which can join, join within a
 * time limit, or detach. A handle that is still started when destroyed or overwritten detaches its
 * thread rather than joining, so neither ever blocks. try_spawn_thread hands a heap ThreadStart to
 * the new thread, which owns and frees it; spawn_thread turns a failure into a process abort.
 */
#include "common/thread.hpp"

#include <pthread.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace corvane_windows {

// JoinHandle keeps the pthread_t in a uintptr_t, so the id must fit.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* run_thread(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  if (!start->name.empty()) {
    // Thread names are limited to 16 bytes including the terminator, hence the cut to 15.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

std::string system_error_text(int error_number) {
  // The C library's text for the number (thread-safe; the same wording as strerror).
  return std::generic_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // The thread being replaced is detached, not joined, so assignment never waits.
    if (started_) detach();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (started_) detach();
}

void JoinHandle::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
  started_ = false;
}

bool JoinHandle::join_within(std::chrono::milliseconds limit) {
  if (!started_) return true;
#ifdef _WIN32
  // Windows' threads have no timed join; their handle is signalled once the thread has ended.
  HANDLE handle = pthread_gethandle(static_cast<pthread_t>(thread_));
  if (handle == nullptr ||
      WaitForSingleObject(handle, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    // On a timeout the handle stays started, so the caller can still join or detach it later.
    return false;
  }
  join();
  return true;
#else
  // The deadline of pthread_timedjoin_np is on the realtime clock.
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  // Example: a 1500 ms limit with tv_nsec at 800,000,000 gives 2,300,000,000 ns, so tv_sec gains 2
  // and tv_nsec becomes 300,000,000, keeping tv_nsec below one second.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count() +
                           static_cast<std::int64_t>(deadline.tv_nsec);
  deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  for (;;) {
    const int result = pthread_timedjoin_np(static_cast<pthread_t>(thread_), nullptr, &deadline);
    // The deadline is absolute, so retrying after an interruption does not lengthen the total
    // wait.
    if (result == EINTR) continue;
    if (result != 0) return false;
    started_ = false;
    return true;
  }
#endif
}

void JoinHandle::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(thread_));
  started_ = false;
}

Result<JoinHandle> try_spawn_thread(const ThreadSettings& settings, std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (settings.stack_size != 0) {
    const int error = pthread_attr_setstacksize(&attributes, settings.stack_size);
    if (error != 0) {
      pthread_attr_destroy(&attributes);
      return make_error(system_error_text(error));
    }
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), settings.name});
  pthread_t thread{};
  const int error = pthread_create(&thread, &attributes, run_thread, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return make_error(system_error_text(error));
  (void)start.release();  // the thread owns it now
  JoinHandle handle;
  handle.thread_ = static_cast<std::uintptr_t>(thread);
  handle.started_ = true;
  return handle;
}

JoinHandle spawn_thread(std::function<void()> body) {
  auto started = try_spawn_thread({}, std::move(body));
  if (!started) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
    std::abort();
  }
  return std::move(started).value();
}

}  // namespace corvane_windows
