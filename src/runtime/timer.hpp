// Waiting for time: sleep_for, and with_timeout, which bounds any task and
// reports the time-out as a value (until bounds it by another task's end).
// On a time-out the task is cancelled and with_timeout returns only after it
// has finished unwinding, so nothing it touches is left running. The task
// and the timer share a strand, so the cancellation never races with the
// task's own steps on another thread.
// An exception the task ends with before the deadline passes through.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace orvane::runtime {

using Duration = std::chrono::steady_clock::duration;

struct TimedOut {};

inline Task<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

template <typename T>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> task, Duration limit) {
  namespace experimental = asio::experimental;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::steady_timer timer(strand, limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, error, timer_error] =
        co_await experimental::make_parallel_group(asio::co_spawn(strand, std::move(task), asio::deferred),
                                                   timer.async_wait(asio::deferred))
            .async_wait(experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timer_error) co_return std::unexpected(TimedOut{});
    if (error) std::rethrow_exception(error);
    co_return std::expected<void, TimedOut>{};
  } else {
    // co_spawn needs a default-constructible result.
    auto optional_task = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
    auto [order, error, value, timer_error] =
        co_await experimental::make_parallel_group(
            asio::co_spawn(strand, optional_task(std::move(task)), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !timer_error) co_return std::unexpected(TimedOut{});
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

// The task bounded by the end of another task, `expiry`: TimedOut when it ends
// first. The expiry starts first, so it is always waiting when it is
// cancelled (a coroutine cancelled before its first step would end the
// process); both share one strand, and the one left is cancelled and unwound
// as above.
template <typename T>
Task<std::expected<T, TimedOut>> until(Task<T> task, Task<void> expiry) {
  namespace experimental = asio::experimental;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // co_spawn needs a default-constructible result.
  auto optional_task = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto [order, expiry_error, error, value] =
      co_await experimental::make_parallel_group(asio::co_spawn(strand, std::move(expiry), asio::deferred),
                                                 asio::co_spawn(strand, optional_task(std::move(task)), asio::deferred))
          .async_wait(experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && !expiry_error) co_return std::unexpected(TimedOut{});
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace orvane::runtime
