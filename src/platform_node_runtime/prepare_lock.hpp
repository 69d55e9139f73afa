// The preparation lock: one process-wide asynchronous mutex that reuse and
// preparation take before they touch the runtime root. Waiters are served in
// arrival order and suspend their coroutine instead of a thread. Not
// re-entrant. A grant whose coroutine can no longer run (its executor was
// torn down) passes the lock on rather than keep it forever.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "runtime/runtime.hpp"

namespace orvane::platform_node_runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  runtime::Task<Guard> lock();
  // False while someone holds it.
  bool is_free();

 private:
  void enqueue(std::move_only_function<void()> grant);
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// Created on first use and never destroyed.
AsyncMutex& prepare_lock();

}  // namespace orvane::platform_node_runtime
