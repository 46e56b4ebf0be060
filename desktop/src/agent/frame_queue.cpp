/*
 * A bounded queue of text frames between one FrameSender and one FrameReceiver, which share a
 * FrameQueueShared under its mutex. Fullness counts both frames still queued and frames the
 * receiver has taken but not yet reported written, so a batch in flight still holds its room. The
 * receiver takes everything with wait_take_all, writes it, then calls written with the batch's
 * count and byte total to free that room. Either side's release closes its end: puts then fail,
 * and a waiting receiver wakes.
 */
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_state.hpp"

namespace corvane_windows {

FrameQueue make_frame_queue(std::size_t capacity, std::size_t byte_capacity) {
  auto shared = std::make_shared<FrameQueueShared>();
  shared->capacity = capacity;
  shared->byte_capacity = byte_capacity;
  return FrameQueue{FrameSender(shared), FrameReceiver(shared)};
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    // The old queue is closed first, so its receiver wakes and does not wait forever on a sender
    // that is gone.
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

bool FrameSender::try_put(std::string frame) {
  if (!queue_) return false;
  bool was_empty = false;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_open || queue_->frames.size() + queue_->taken >= queue_->capacity ||
        frame.size() > queue_->byte_capacity - queue_->bytes) {
      return false;
    }
    queue_->bytes += frame.size();
    was_empty = queue_->frames.empty();
    queue_->frames.push_back(std::move(frame));
  }
  // The receiver waits only on an empty queue: a put behind others needs no wake-up.
  if (was_empty) queue_->ready.notify_one();
  return true;
}

void FrameSender::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_open = false;
  }
  queue_->ready.notify_one();
  queue_.reset();
}

std::optional<std::string> FrameReceiver::wait_take() {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  // Frames put before the sender closed are still handed out; the empty result only comes once the
  // queue is drained and the sender is gone.
  queue_->ready.wait(lock, [this] { return !queue_->frames.empty() || !queue_->sender_open; });
  if (queue_->frames.empty()) return std::nullopt;
  std::string frame = std::move(queue_->frames.front());
  queue_->frames.pop_front();
  queue_->bytes -= frame.size();
  return frame;
}

bool FrameReceiver::wait_take_all(std::vector<std::string>& frames) {
  frames.clear();
  if (!queue_) return false;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [this] { return !queue_->frames.empty() || !queue_->sender_open; });
  if (queue_->frames.empty()) return false;
  for (std::string& frame : queue_->frames) frames.push_back(std::move(frame));
  // The batch keeps its frame slots and bytes counted until written gives them back.
  queue_->taken += frames.size();
  queue_->frames.clear();
  return true;
}

void FrameReceiver::written(std::size_t frames, std::size_t bytes) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->taken -= frames;
  queue_->bytes -= bytes;
}

void FrameReceiver::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_open = false;
    queue_->frames.clear();  // nobody will write them
    queue_->taken = 0;
    queue_->bytes = 0;
  }
  queue_.reset();
}

}  // namespace corvane_windows
