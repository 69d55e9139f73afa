/*
 * Two coroutine locks, each with its state behind a std::mutex that is held only for bookkeeping.
 * A caller that can enter is given a Guard at once; any other parks in the wait queue, passing its
 * unique_lock along. A release builds the next Guard itself and wakes the waiter with it, so the
 * lock has its new owner before that coroutine runs.
 */
#include "runtime/async_mutex.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace orvane::runtime {

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitQueue<Guard> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    co_return Guard(state);
  }
  co_return co_await state->waiters.park(lock, state);
}

bool AsyncMutex::is_free() const {
  std::lock_guard lock(state_->mutex);
  return !state_->locked;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  // Emptying state_ first makes a second release() do nothing; the local pointer keeps the mutex
  // alive until the lock_guard below has let it go.
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->waiters.empty()) {
    state->locked = false;
  } else {
    detail::wake(state->waiters.pop(), Guard(state));
  }
}

struct AsyncRwLock::State {
  // Lets in the front of the queue for as long as it can enter.
  static void grant(const std::shared_ptr<State>& state) {
    auto& s = *state;
    // With W R R W queued and nobody inside, only the first W enters; its release lets both
    // readers in (readers = 2) and stops at the last W.
    while (!s.waiters.empty() && !s.writer) {
      const bool wants_write = s.waiters.front().extra;
      if (wants_write) {
        if (s.readers > 0) return;
        s.writer = true;
      } else {
        ++s.readers;
      }
      detail::wake(s.waiters.pop(), Guard(state, wants_write));
    }
  }

  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  detail::WaitQueue<Guard, bool> waiters;  // extra: wants to write
};

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

Task<AsyncRwLock::Guard> AsyncRwLock::read() {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->writer && state->waiters.empty()) {
    ++state->readers;
    co_return Guard(state, false);
  }
  // grant goes along for cancellation: if a writer ahead of this reader gives up, the reader may
  // be able to enter.
  co_return co_await state->waiters.park(lock, state, false, &State::grant);
}

Task<AsyncRwLock::Guard> AsyncRwLock::write() {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->writer && state->readers == 0 && state->waiters.empty()) {
    state->writer = true;
    co_return Guard(state, true);
  }
  co_return co_await state->waiters.park(lock, state, true, &State::grant);
}

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    writer_ = other.writer_;
  }
  return *this;
}

void AsyncRwLock::Guard::release() {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (writer_) {
    state->writer = false;
  } else {
    --state->readers;
  }
  State::grant(state);
}

}  // namespace orvane::runtime
