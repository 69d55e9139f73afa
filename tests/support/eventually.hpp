// Waiting on a condition that another thread or process brings about: polled
// until it holds, with a bound that only keeps a broken build from hanging
// the run (a passing test never comes near it).
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testing {

// True once `condition()` holds; false when it still does not after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace orvane::testing
