#include <utility>

#include "agent/agent_state.hpp"

namespace corvane_windows {

FrameQueue make_frame_queue(std::size_t capacity) {
  auto shared = std::make_shared<FrameQueueShared>();
  shared->capacity = capacity;
  return FrameQueue{FrameSender(shared), FrameReceiver(shared)};
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

bool FrameSender::try_put(std::string frame) {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_open || queue_->frames.size() >= queue_->capacity) return false;
    queue_->frames.push_back(std::move(frame));
  }
  queue_->ready.notify_one();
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
  queue_->ready.wait(lock, [this] { return !queue_->frames.empty() || !queue_->sender_open; });
  if (queue_->frames.empty()) return std::nullopt;
  std::string frame = std::move(queue_->frames.front());
  queue_->frames.pop_front();
  return frame;
}

void FrameReceiver::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_open = false;
    queue_->frames.clear();  // nobody will write them
  }
  queue_.reset();
}

}  // namespace corvane_windows
