/*
 * Works as a first-in, first-out list under one mutex: enqueue evicts from the front when full,
 * dequeue takes from the front and discards entries that are too old. Both carry the dropped ids
 * out of the locked block and log afterwards, so no log layer runs while the mutex is held.
 */
#include "llm/queue/degraded_queue.hpp"

#include <vector>

#include "logging/logger.hpp"

namespace orvane::llm::queue {

void DegradedQueue::enqueue(QueuedRequest request) {
  std::optional<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    if (items_.size() >= capacity_) {
      dropped = items_.front().id;
      items_.pop_front();
    }
    items_.push_back(std::move(request));
  }
  if (dropped) logging::warn("orvane::llm::queue", "降级队列已满，丢弃最早请求", {{"id", *dropped}});
}

std::optional<QueuedRequest> DegradedQueue::dequeue(std::chrono::system_clock::duration max_age) {
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> expired;
  std::optional<QueuedRequest> front;
  {
    std::lock_guard lock(mutex_);
    while (!items_.empty()) {
      QueuedRequest item = std::move(items_.front());
      items_.pop_front();
      // Strictly greater: with a 60 s limit, an entry exactly 60 s old is still returned.
      if (now - item.enqueued_at > max_age) {
        expired.push_back(item.id);
        continue;
      }
      front = std::move(item);
      break;
    }
  }
  for (const auto& id : expired) logging::info("orvane::llm::queue", "降级队列请求已过期，不再重放", {{"id", id}});
  return front;
}

std::size_t DegradedQueue::len() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace orvane::llm::queue
