// Asynchronous locks for coroutines on any pool thread.
// AsyncMutex: one holder at a time; waiters get the lock in arrival order.
// Releasing hands the lock straight to the oldest waiter, so nobody barges in
// between, and "waiters exist" implies "locked".
// AsyncRwLock: many readers or one writer, in arrival order. A waiting writer
// blocks readers that come after it; when it is done, the readers queued up to
// the next writer enter together. A waiter that is cancelled leaves the queue
// and lets those behind it in if they can now enter.
// Guards release on destruction; a lock handed to a coroutine that never
// resumes (its executor shut down) is released with the dropped guard. A guard
// keeps the lock's state alive, so it may outlive the lock object.
#pragma once

#include <memory>

#include "runtime/runtime.hpp"

namespace orvane::runtime {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }

    bool owns_lock() const { return state_ != nullptr; }
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // False while someone holds it.
  bool is_free() const;

 private:
  std::shared_ptr<State> state_;
};

class AsyncRwLock {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }

    bool owns_lock() const { return state_ != nullptr; }
    void release();

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<State> state, bool writer) : state_(std::move(state)), writer_(writer) {}
    std::shared_ptr<State> state_;
    bool writer_ = false;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<Guard> read();
  Task<Guard> write();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::runtime
