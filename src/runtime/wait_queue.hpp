// The parking place shared by the channel, one-shot, broadcast and locks.
// Each primitive keeps its state behind one std::mutex and parks coroutines
// here, in arrival order, while holding it. Invariants:
// - A waiter is woken by posting its completion to its own executor, never
//   inline, so a waker may hold the state's mutex and no coroutine resumes
//   inside another's critical section. A waker whose own next step is to wait
//   may ask for Resume::after_this: the completion then runs on the waker's
//   pool thread once its current handler returns, instead of waking another
//   idle thread (a thread hand-off) to run it.
// - A parked waiter whose caller cancels it (a time-out, a cancelled parallel
//   group) is taken out and resumed with operation_aborted, which use_awaitable
//   raises as the usual Asio cancellation exception. A cancellation arriving
//   after the waiter was woken finds no ticket and does nothing, so a value or
//   a lock already handed over is never lost.
// - The cancellation hook holds only a weak reference to the state.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace orvane::runtime {

// Where a woken waiter resumes: on whichever pool thread is free (another idle
// one is woken for it), or after the waker's current handler on the waker's
// own thread, for a waker that is about to wait itself. A waker outside the
// pool gets the first either way.
enum class Resume { elsewhere, after_this };

}  // namespace orvane::runtime

namespace orvane::runtime::detail {

// Resumes a parked coroutine on its own executor.
template <typename Waiter, typename V>
void wake(Waiter waiter, V value, boost::system::error_code error = {}, Resume resume = Resume::elsewhere) {
  auto complete = [handler = std::move(waiter.handler), error, value = std::move(value)]() mutable {
    std::move(handler)(error, std::move(value));
  };
  if (resume == Resume::after_this) asio::defer(waiter.executor, std::move(complete));
  else asio::post(waiter.executor, std::move(complete));
}

struct NoCancelHook {
  template <typename State>
  void operator()(const std::shared_ptr<State>&) const {}
};

// Waiters that each await one V; `Extra` is what the primitive keeps per waiter
// (a sender's value, a lock request's mode).
template <typename V, typename Extra = std::monostate>
class WaitQueue {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, V)>;
  struct Waiter {
    std::uint64_t ticket;
    asio::any_io_executor executor;
    Handler handler;
    Extra extra;
  };

  bool empty() const { return waiters_.empty(); }
  const Waiter& front() const { return waiters_.front(); }

  Waiter pop() {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    return waiter;
  }

  // Wakes everyone with V{}: "closed" for the channel, "look again" for the broadcast.
  void wake_all() {
    for (auto& waiter : std::exchange(waiters_, {})) wake(std::move(waiter), V{});
  }

  // Parks the calling coroutine and releases `lock` (which holds state->mutex)
  // once it is queued. Await the result at once, from the coroutine that holds
  // `lock`: the queueing runs on its thread as it suspends. After a
  // cancellation took a waiter out, `on_cancel(state)` runs under the mutex.
  template <typename State, typename OnCancel = NoCancelHook>
  Task<V> park(std::unique_lock<std::mutex>& lock, const std::shared_ptr<State>& state, Extra extra = {},
               OnCancel on_cancel = {}) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, V)>(
        [this, &lock, weak = std::weak_ptr<State>(state), extra = std::move(extra),
         on_cancel](auto handler) mutable {
          const std::uint64_t ticket = next_ticket_++;
          auto executor = asio::get_associated_executor(handler);
          // The erased handler forwards its caller's cancellation to a slot of
          // its own, so the hook goes there.
          Handler erased(std::move(handler));
          auto slot = erased.get_cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([this, weak, ticket, on_cancel](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              auto state = weak.lock();
              if (!state) return;
              std::lock_guard guard(state->mutex);
              if (cancel(ticket)) on_cancel(state);
            });
          }
          waiters_.push_back({ticket, std::move(executor), std::move(erased), std::move(extra)});
          // Once unlocked, a waker may resume and finish the coroutine on
          // another thread, so neither `lock` nor this lambda is touched after.
          std::mutex* mutex = lock.release();
          mutex->unlock();
        },
        asio::use_awaitable);
  }

 private:
  bool cancel(std::uint64_t ticket) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return false;
    Waiter waiter = std::move(*it);
    waiters_.erase(it);
    wake(std::move(waiter), V{}, asio::error::operation_aborted);
    return true;
  }

  std::deque<Waiter> waiters_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace orvane::runtime::detail
