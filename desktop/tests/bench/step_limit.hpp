// A limit for a step of a benchmark whose waits cannot each be given one, such as a blocking read
// of a pipe: past the limit the program says which step did not finish and exits with 1. Its
// contained child processes end with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace corvane_windows::bench {

class StepLimit {
 public:
  StepLimit(std::string step, std::chrono::seconds limit)
      : watch_([this, step = std::move(step), limit] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, limit, [this] { return finished_; })) return;
          std::fflush(stdout);
          std::fprintf(stderr, "%s did not finish within %lld s\n", step.c_str(),
                       static_cast<long long>(limit.count()));
          std::_Exit(1);
        }) {}
  ~StepLimit() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ended_.notify_all();
    watch_.join();
  }
  StepLimit(const StepLimit&) = delete;
  StepLimit& operator=(const StepLimit&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  std::thread watch_;  // last: it starts once the members it uses exist
};

}  // namespace corvane_windows::bench
