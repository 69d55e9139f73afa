/*
 * Checks that with_timeout and until hand back a task's value, or an empty result when the limit
 * or expiry comes first, and that with_timeout passes on an exception. The small coroutines at the
 * top sleep through sleep_for on a ManualLoop; run() drives that loop until the outer task is
 * done, and value() then gives the result or rethrows. The table tests build a new loop per case,
 * so no timer of one case can run in the next.
 */
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/task_harness.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ManualLoop;

Task<int> answer_after(Duration delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

Task<int> fail_after(Duration delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("broken");
}

TEST(WithTimeoutTest, GivesTheResultOrReportsTheTimeOut) {
  struct Case {
    const char* name;
    Duration delay;
    Duration limit;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"ready at once", 0ms, 1h, false},
      {"finishes in time", 1ms, 1h, false},
      {"too slow", 1h, 5ms, true},
  };
  for (const auto& c : cases) {
    ManualLoop loop;
    auto result = loop.run(with_timeout(answer_after(c.delay, 42), c.limit)).value();
    EXPECT_EQ(!result.has_value(), c.timed_out) << c.name;
    if (result) {
      EXPECT_EQ(*result, 42) << c.name;
    }
  }
}

TEST(WithTimeoutTest, PassesOnTheTasksException) {
  ManualLoop loop;
  auto outcome = loop.run(with_timeout(fail_after(1ms), 1h));
  EXPECT_THROW(outcome.value(), std::runtime_error);
}

TEST(WithTimeoutTest, ReturnsOnlyAfterTheTimedOutTaskHasUnwound) {
  ManualLoop loop;
  bool unwound = false;
  // The destructor sets the flag when the coroutine frame is unwound, so it turns true although
  // the hour-long sleep is cut short.
  auto slow = [](bool& unwound) -> Task<void> {
    struct SetOnExit {
      bool& flag;
      ~SetOnExit() { flag = true; }
    } on_exit{unwound};
    co_await sleep_for(1h);
  };
  // The flag is read inside the coroutine, straight after with_timeout returns. Read after run(),
  // it would also accept a task that was unwound later, in the final settle(). Flag and lambda
  // come in as parameters because a coroutine's frame keeps its parameters but not a lambda's
  // captures.
  auto check = [](bool& unwound, decltype(slow) slow) -> Task<bool> {
    auto result = co_await with_timeout(slow(unwound), 5ms);
    co_return !result.has_value() && unwound;
  };
  EXPECT_TRUE(loop.run(check(unwound, slow)).value());
}

Task<int> answer_at_once(int value) { co_return value; }

// The expiry is a task: one that ends first times the task out, and one left
// waiting is unwound, also when the task ends before its own first step.
TEST(UntilTest, GivesTheResultOrReportsTheExpiry) {
  struct Case {
    const char* name;
    std::function<Task<int>()> task;
    Duration expiry;
    bool timed_out;
  };
  // The one-hour side has to lose. If until waited for it in full, run_until would find no step
  // for 60 seconds and abort.
  const std::vector<Case> cases = {
      {"without a step", [] { return answer_at_once(42); }, 1h, false},
      {"finishes first", [] { return answer_after(1ms, 42); }, 1h, false},
      {"expiry first", [] { return answer_after(1h, 42); }, 5ms, true},
  };
  for (const auto& c : cases) {
    ManualLoop loop;
    auto result = loop.run(until(c.task(), sleep_for(c.expiry))).value();
    EXPECT_EQ(!result.has_value(), c.timed_out) << c.name;
    if (result) {
      EXPECT_EQ(*result, 42) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::runtime
