#include "common/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane_windows {
namespace {

TEST(PoisonMutex, UnwindingHolderPoisonsForLaterLocks) {
  PoisonMutex<int> guarded(1);
  try {
    auto guard = guarded.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
    throw std::runtime_error("failed half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(guarded.is_poisoned());
  EXPECT_FALSE(guarded.lock().has_value());
  // The refused lock was released again, so the explicit way still gets through.
  auto forced = guarded.lock_ignoring_poison();
  EXPECT_EQ(*forced, 2);
}

TEST(PoisonMutex, ExceptionCaughtInsideTheScopeDoesNotPoison) {
  PoisonMutex<int> guarded;
  {
    auto guard = guarded.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  // A guard taken while another exception is already in flight only poisons on a new one.
  try {
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
    auto guard = guarded.lock();
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_FALSE(guarded.is_poisoned());
}

TEST(PoisonMutex, ExcludesConcurrentHolders) {
  PoisonMutex<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock_ignoring_poison(), 40000);
}

}  // namespace
}  // namespace corvane_windows
