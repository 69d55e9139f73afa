// Runs a blocking function on the runtime's blocking pool and resumes the
// awaiting coroutine with its result. The function is held by a shared
// pointer and called from a plain coroutine function, so its captures never
// sit in a coroutine lambda's closure (g++ 12 destroys those twice).
#pragma once

#include <memory>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace orvane::runtime {

namespace detail {
template <typename F>
Task<std::invoke_result_t<F&>> call_held(std::shared_ptr<F> work) {
  co_return (*work)();
}
}  // namespace detail

template <typename F>
Task<std::invoke_result_t<F&>> on_blocking(Runtime& rt, F work) {
  return asio::co_spawn(rt.blocking(), detail::call_held(std::make_shared<F>(std::move(work))), asio::use_awaitable);
}

}  // namespace orvane::runtime
