// Drives coroutines from a test. ManualLoop runs an io_context on the test
// thread: settle() runs every ready step until each task has either finished
// or parked, which makes arrival order and "is it still waiting?" exact;
// run() and run_until() also wait (for timers) until the task is done. run_on() runs a
// task on a real pool and waits for its result.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace orvane::runtime::testing {

// The outcome of a started task, filled in when it finishes.
template <typename T>
class Pending {
 public:
  bool done() const { return state_->done; }
  // The result; fails the test when the task has not finished.
  const T& value() const {
    EXPECT_TRUE(state_->done) << "the task is still waiting";
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

 private:
  friend class ManualLoop;
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ManualLoop {
 public:
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the task; it takes its first steps at the next settle().
  template <typename T>
  Pending<T> start(Task<T> task) {
    Pending<T> pending;
    asio::co_spawn(io_, std::move(task), [state = pending.state_](std::exception_ptr e, T value) {
      state->done = true;
      state->error = e;
      if (!e) state->value = std::move(value);
    });
    return pending;
  }

  Pending<bool> start(Task<void> task) {
    auto as_bool = [](Task<void> inner) -> Task<bool> {
      co_await std::move(inner);
      co_return true;
    };
    return start(as_bool(std::move(task)));
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  // Runs until the task is done, then settles; aborts rather than hang.
  template <typename T>
  void run_until(const Pending<T>& pending) {
    io_.restart();
    while (!pending.done()) {
      if (io_.run_one_for(std::chrono::seconds(60)) == 0) {
        std::fprintf(stderr, "task on the manual loop did not finish\n");
        std::abort();
      }
    }
    settle();
  }

  template <typename T>
  Pending<T> run(Task<T> task) {
    auto pending = start(std::move(task));
    run_until(pending);
    return pending;
  }

 private:
  asio::io_context io_;
};

// Runs the task on `executor` and waits for it; aborts the test binary rather
// than hang when it never finishes.
template <typename T>
T run_on(asio::any_io_executor executor, Task<T> task) {
  auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "task on the pool did not finish\n");
    std::abort();
  }
  return future.get();
}

}  // namespace orvane::runtime::testing
