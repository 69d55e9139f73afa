// A one-shot reply: one sender half delivers at most one value to one receiver
// half, from any pool thread. Invariants, under the shared state's mutex:
// - The sender finishes exactly once: by send() or, failing that, by being
//   destroyed, which the receiver learns as nullopt.
// - The receiver is given the value once; receiving again reports nullopt.
// - send() reports false when the receiver is already gone (nobody to tell).
#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

namespace orvane::runtime {

template <typename T>
class Oneshot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_gone = false;
    detail::WaitQueue<std::optional<T>> receiver;  // at most one waiter
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      finish(std::nullopt);
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { finish(std::nullopt); }

    // Delivers the value; call once. False when the receiver is gone.
    bool send(T value, Resume receiver = Resume::elsewhere) {
      assert(state_);
      return finish(std::move(value), receiver);
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool finish(std::optional<T> value, Resume resume = Resume::elsewhere) {
      auto state = std::exchange(state_, nullptr);
      if (!state) return false;
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (!state->receiver.empty()) {
        detail::wake(state->receiver.pop(), std::move(value), {}, resume);
      } else {
        state->value = std::move(value);
      }
      return !state->receiver_gone;
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      leave();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { leave(); }

    // The value, or nullopt when the sender was dropped without sending.
    Task<std::optional<T>> receive() {
      auto state = state_;
      std::unique_lock lock(state->mutex);
      if (state->sender_done) co_return std::exchange(state->value, std::nullopt);
      assert(state->receiver.empty());
      co_return co_await state->receiver.park(lock, state);
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void leave() {
      auto state = std::exchange(state_, nullptr);
      if (!state) return;
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace orvane::runtime
