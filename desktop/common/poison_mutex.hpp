// A mutex over a value that remembers when a holder unwound through an exception while holding it.
// The mark stays for the rest of the process: the guarded value may be half-updated, so ordinary
// callers refuse to use it, and the few that must (teardown) take it explicitly anyway.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane_windows {

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_at_lock_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Locks and answers the guard, or nothing (with the lock released again) when poisoned.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  // Locks whatever the mark says. For callers that must reach the value regardless.
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace corvane_windows
