#include "common/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace corvane_windows {
namespace {

TEST(Thread, RunsWithNameAndRequestedStack) {
  std::string name;
  size_t stack = 0;
  auto started = try_spawn_thread({"context-builder", 8 * 1024 * 1024}, [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(started.ok()) << started.error();
  started->join();
  EXPECT_EQ(name, "context-builder");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Thread, UnstartableThreadAnswersTheSystemText) {
  // A stack smaller than the system minimum is refused by pthread_attr_setstacksize.
  auto started = try_spawn_thread({"", 1}, [] {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), system_error_text(EINVAL));
  EXPECT_EQ(system_error_text(EINVAL), "Invalid argument (os error 22)");
}

TEST(Thread, DetachedThreadRunsToTheEnd) {
  std::atomic<bool> ran{false};
  spawn_thread([&] {
    ran = true;
    ran.notify_one();
  }).detach();
  ran.wait(false);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvane_windows
