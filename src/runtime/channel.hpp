// A bounded multi-producer channel for coroutines on any pool thread.
// Invariants, all under the state's mutex:
// - At most `capacity` values are buffered; values leave in the order they
//   were accepted (FIFO), whether buffered or handed to a waiting receiver.
// - Receivers wait only while the buffer is empty, senders only while it is
//   full; taking a value moves the oldest waiting sender's value in at once.
// - A receiver's `before_park` runs under the mutex only when it is about to
//   park, so no value can arrive between the two.
// - After close() no value is accepted and waiting senders get false, their
//   values dropped; values already buffered are still received, then every
//   receive reports the end (nullopt). Destroying the channel closes it.
// (Asio 1.81's experimental channel drops buffered values on close and leaves
// blocked senders waiting, hence this type.)
// Caution with g++ 12: an aggregate with several members built inside a
// co_await expression, as in `co_await tx.send({id, std::move(reply)})`, is
// destroyed twice. Build the value first, then `co_await tx.send(std::move(v))`.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

namespace orvane::runtime {

enum class TrySend { sent, full, closed };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) { assert(capacity > 0); }
  ~Channel() { close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is or becomes closed. A sender
  // that waits next may have a waiting receiver resume after it on its thread.
  Task<bool> send(T value, Resume receiver = Resume::elsewhere) {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    if (state->closed) co_return false;
    if (state->deliver(value, receiver)) co_return true;
    co_return co_await state->senders.park(lock, state, std::move(value));
  }

  TrySend try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return TrySend::closed;
    return state_->deliver(value) ? TrySend::sent : TrySend::full;
  }

  // The next value; nullopt once closed and every buffered value taken.
  // `before_park` runs (under the mutex) only when the receiver has to wait.
  template <typename BeforePark>
  Task<std::optional<T>> receive(BeforePark before_park) {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    if (!state->buffer.empty()) co_return state->take();
    if (state->closed) co_return std::nullopt;
    before_park();
    co_return co_await state->receivers.park(lock, state);
  }
  Task<std::optional<T>> receive() {
    return receive([] {});
  }

  // The oldest buffered value without waiting; nullopt when none is buffered.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->buffer.empty()) return std::nullopt;
    return state_->take();
  }

  void close() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->senders.wake_all();
    state_->receivers.wake_all();
  }

 private:
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    // Hands the value to the oldest waiting receiver or buffers it; moves from
    // `value` only when it returns true.
    bool deliver(T& value, Resume receiver = Resume::elsewhere) {
      if (!receivers.empty()) {
        detail::wake(receivers.pop(), std::optional<T>(std::move(value)), {}, receiver);
        return true;
      }
      if (buffer.size() == capacity) return false;
      buffer.push_back(std::move(value));
      return true;
    }

    T take() {
      T value = std::move(buffer.front());
      buffer.pop_front();
      if (!senders.empty()) {
        auto sender = senders.pop();
        buffer.push_back(std::move(*sender.extra));
        detail::wake(std::move(sender), true);
      }
      return value;
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer;
    bool closed = false;
    detail::WaitQueue<std::optional<T>> receivers;
    detail::WaitQueue<bool, std::optional<T>> senders;  // each with the value it offers
  };

  std::shared_ptr<State> state_;
};

}  // namespace orvane::runtime
