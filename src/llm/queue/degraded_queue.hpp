// The bounded queue of managed requests refused while the proxy was Down,
// replayed in order once it recovers. In memory only; lost at exit. The
// caller of a queued request has its error at once, so an answer is only of
// use shortly after: entries older than the replay age limit are dropped
// instead of being sent into nobody.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::llm::queue {

inline constexpr std::size_t kQueueCapacity = 100;

struct QueuedRequest {
  std::string id;
  nlohmann::json body;
  std::chrono::system_clock::time_point enqueued_at;
  std::uint8_t attempts = 0;
};

inline constexpr std::chrono::seconds kReplayMaxAge{60};

class DegradedQueue {
 public:
  explicit DegradedQueue(std::size_t capacity = kQueueCapacity) : capacity_(capacity) {}

  void enqueue(QueuedRequest request);
  // The oldest request; older ones past `max_age` are dropped on the way.
  std::optional<QueuedRequest> dequeue(std::chrono::system_clock::duration max_age = kReplayMaxAge);
  std::size_t len() const;

 private:
  mutable std::mutex mutex_;
  std::deque<QueuedRequest> items_;
  std::size_t capacity_;
};

}  // namespace orvane::llm::queue
