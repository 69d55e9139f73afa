// A broadcast with fixed capacity: every receiver sees every value sent after
// it subscribed. Invariants, under the shared state's mutex:
// - Each sent value gets the next sequence number; the ring keeps the last
//   `capacity` of them (sequence s in slot s % capacity). Sending never waits:
//   when the ring is full the oldest value is overwritten.
// - A receiver keeps the sequence it wants next. When that value was already
//   overwritten, its next receive reports Lagged{missed} and moves it to the
//   oldest value kept; the receive after that continues from there.
// - With no receiver a sent value is dropped (no error).
// - A kept value is let go once every receiver that was there when it was
//   sent has received it or left: the ring holds only what is still owed,
//   not the last `capacity` values for as long as the broadcast lives.
// - The sending side is closed when its last copy is destroyed or close() is
//   called; later sends are dropped, and receivers first get the values they
//   have not seen yet, then Closed.
// One Receiver serves one receive at a time and must outlive it.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

namespace orvane::runtime {

struct Lagged {
  std::uint64_t missed;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
using BroadcastError = std::variant<Lagged, Closed>;

// "channel closed" or "channel lagged by N", the texts callers put in their errors.
inline std::string describe(const BroadcastError& error) {
  if (const auto* lagged = std::get_if<Lagged>(&error)) return "channel lagged by " + std::to_string(lagged->missed);
  return "channel closed";
}

template <typename T>
class Broadcast {
  struct State {
    explicit State(std::size_t capacity) : ring(capacity) {}

    std::uint64_t oldest() const { return next - std::min<std::uint64_t>(next, ring.size()); }

    // A receiver is done with sequence `s` (still in the ring); the last one
    // takes the value, the others a copy.
    T take(std::uint64_t s) {
      Slot& slot = ring[s % ring.size()];
      if (--slot.owed > 0) return *slot.value;
      T value = std::move(*slot.value);
      slot.value.reset();
      return value;
    }

    // A receiver that leaves owes nothing from `from` on.
    void forget(std::uint64_t from) {
      for (auto s = std::max(from, oldest()); s < next; ++s) {
        Slot& slot = ring[s % ring.size()];
        if (slot.value && --slot.owed == 0) slot.value.reset();
      }
    }

    struct Slot {
      std::optional<T> value;
      std::size_t owed = 0;  // receivers yet to take it
    };
    std::mutex mutex;
    std::vector<Slot> ring;
    std::uint64_t next = 0;  // sequence of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
    detail::WaitQueue<std::monostate> waiting;  // receivers that have seen every value
  };

  // Shared by all copies of a Broadcast; the last one gone closes the state.
  struct SendSide {
    explicit SendSide(std::size_t capacity) : state(std::make_shared<State>(capacity)) {}
    ~SendSide() { close(); }
    void close() {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      state->waiting.wake_all();
    }
    std::shared_ptr<State> state;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
      return *this;
    }
    ~Receiver() { leave(); }

    Task<std::expected<T, BroadcastError>> receive() {
      auto state = state_;
      for (;;) {
        std::unique_lock lock(state->mutex);
        if (const auto oldest = state->oldest(); next_ < oldest) {
          const auto missed = oldest - next_;
          next_ = oldest;
          co_return std::unexpected(Lagged{missed});
        }
        if (next_ < state->next) co_return state->take(next_++);
        if (state->closed) co_return std::unexpected(Closed{});
        co_await state->waiting.park(lock, state);
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

    void leave() {
      auto state = std::exchange(state_, nullptr);
      if (!state) return;
      std::lock_guard lock(state->mutex);
      --state->receivers;
      state->forget(next_);
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : side_(std::make_shared<SendSide>(capacity)) { assert(capacity > 0); }

  void send(T value) const {
    State& state = *side_->state;
    std::lock_guard lock(state.mutex);
    if (state.receivers == 0 || state.closed) return;
    auto& slot = state.ring[state.next++ % state.ring.size()];
    slot.value = std::move(value);
    slot.owed = state.receivers;
    state.waiting.wake_all();
  }

  // Whether anyone would get a value sent now; lets a sender skip building one.
  bool has_receivers() const {
    State& state = *side_->state;
    std::lock_guard lock(state.mutex);
    return state.receivers > 0 && !state.closed;
  }

  // Closes the sending side for every copy, as if the last one were gone.
  void close() const { side_->close(); }

  Receiver subscribe() const {
    const auto& state = side_->state;
    std::lock_guard lock(state->mutex);
    ++state->receivers;
    return Receiver(state, state->next);
  }

 private:
  std::shared_ptr<SendSide> side_;
};

}  // namespace orvane::runtime
