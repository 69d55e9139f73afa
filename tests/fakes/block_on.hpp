// Runs a task on the runtime and waits for its result on the calling thread;
// for test bodies and benchmarks, which are plain functions.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace orvane::fakes {

template <typename T>
T block_on(runtime::Runtime& rt, runtime::Task<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace orvane::fakes
