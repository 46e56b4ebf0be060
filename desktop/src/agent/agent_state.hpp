// The agent bridge's managed state: at most one running agent and the generation counter that
// tells one run from the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/thread.hpp"
#include "os/process.hpp"

namespace corvane_windows {

// Frames and bytes of frames the queue and its writer hold at once: queued, or taken by the
// writer and not yet written.
inline constexpr std::size_t agent_input_queue_capacity = 128;
inline constexpr std::size_t agent_input_queue_byte_capacity = std::size_t{256} << 20;

// A bounded FIFO of frame texts with one sending and one receiving end. A put never waits: it
// fails when the frames held would pass the capacity, when their bytes would pass the byte
// capacity, or when the receiving end is gone.
struct FrameQueueShared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> frames;
  std::size_t capacity = agent_input_queue_capacity;
  std::size_t byte_capacity = agent_input_queue_byte_capacity;
  std::size_t taken = 0;  // frames taken by wait_take_all and not yet reported written
  std::size_t bytes = 0;  // of the frames queued or taken and not yet reported written
  bool sender_open = true;
  bool receiver_open = true;
};

class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<FrameQueueShared> queue) : queue_(std::move(queue)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& other) noexcept;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender() { release(); }

  // false: full or closed; the frame is dropped.
  bool try_put(std::string frame);
  // Ends the sending side: the receiver drains what is queued, then sees the end.
  void release();

 private:
  std::shared_ptr<FrameQueueShared> queue_;
};

class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<FrameQueueShared> queue) : queue_(std::move(queue)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = delete;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver() { release(); }

  // The next frame; nullopt once the sender is released and nothing is left.
  std::optional<std::string> wait_take();
  // Every frame queued, in order, into `frames` (emptied first); false once the sender is
  // released and nothing is left.
  bool wait_take_all(std::vector<std::string>& frames);
  // Frames taken by wait_take_all, of `bytes` bytes in all, that are written now: they no longer
  // count against the bounds.
  void written(std::size_t frames, std::size_t bytes);
  // Ends the receiving side: every later put fails.
  void release();

 private:
  std::shared_ptr<FrameQueueShared> queue_;
};

struct FrameQueue {
  FrameSender sender;
  FrameReceiver receiver;
};
FrameQueue make_frame_queue(std::size_t capacity = agent_input_queue_capacity,
                            std::size_t byte_capacity = agent_input_queue_byte_capacity);

// A running agent, from a successful agent_start to the stop that takes it out.
struct AgentProcess {
  os::ProcessHandle child;
  os::ProcessJob job;
  FrameSender input;
  std::vector<JoinHandle> threads;  // the input writer, then the error drain
};

struct AgentState {
  static constexpr std::string_view type_path = "corvane_windows::AgentState";

  std::shared_ptr<PoisonMutex<std::optional<AgentProcess>>> process =
      std::make_shared<PoisonMutex<std::optional<AgentProcess>>>();
  // Changed only by adding 1 under the process lock; readers compare it without the lock.
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace corvane_windows
