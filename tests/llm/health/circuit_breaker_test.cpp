// Breaker transitions as sequences of outcomes, the probe after a cool-down,
// and the degraded queue's capacity.
#include <gtest/gtest.h>

#include <thread>

#include "llm/health/circuit_breaker.hpp"
#include "llm/queue/degraded_queue.hpp"

namespace orvane::llm::health {
namespace {

using namespace std::chrono_literals;

TEST(CircuitBreakerTest, SequencesOfOutcomesGiveTheirStates) {
  struct Case {
    std::string steps;  // f: failure, s: success
    HealthState state;
    bool last_recovered;
  };
  // Three failures in a row give Degraded and six give Down. Three successes in a row recover to
  // Ok, and a failure starts that count again: fffssfss ends on two successes and stays Degraded.
  // A success also clears the failures, so ffsff never reaches three.
  const Case cases[] = {
      {"", HealthState::Ok, false},
      {"fff", HealthState::Degraded, false},
      {"ffffff", HealthState::Down, false},
      {"ffffffs", HealthState::Degraded, false},
      {"ffffffsss", HealthState::Ok, true},
      {"fffssfss", HealthState::Degraded, false},
      {"fffssfsss", HealthState::Ok, true},
      {"ffsff", HealthState::Ok, false},
  };
  for (const auto& c : cases) {
    CircuitBreaker breaker;
    bool recovered = false;
    for (char step : c.steps) {
      if (step == 'f') {
        breaker.record_failure();
        recovered = false;
      } else {
        // The result is true when this success completes the recovery, as the third s of ffffffsss
        // does.
        recovered = breaker.record_success(7);
      }
    }
    EXPECT_EQ(breaker.state(), c.state) << c.steps;
    EXPECT_EQ(recovered, c.last_recovered) << c.steps;
  }
}

TEST(CircuitBreakerTest, ADownBreakerAdmitsOneProbePerCoolDown) {
  CircuitBreaker breaker;
  for (int i = 0; i < 6; ++i) breaker.record_failure();
  // The cool-down has to pass after the last failure before a probe is admitted.
  EXPECT_FALSE(breaker.allow_probe(50ms));
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(breaker.allow_probe(50ms));
  EXPECT_FALSE(breaker.allow_probe(50ms)) << "a second probe while the first is out";
  breaker.record_failure();  // the probe failed
  // A failed probe starts the wait afresh, so another 50 ms must pass.
  EXPECT_FALSE(breaker.allow_probe(50ms));
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(breaker.allow_probe(50ms));
  CircuitBreaker copy = breaker;
  copy.reset();
  EXPECT_EQ(breaker.state(), HealthState::Ok) << "copies share their counters";
}

TEST(DegradedQueueTest, TheHundredAndFirstRequestDropsTheOldest) {
  queue::DegradedQueue q;
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 101; ++i) q.enqueue({std::to_string(i), nlohmann::json(i), now, 0});
  EXPECT_EQ(q.len(), 100u);
  // Ids run from 0 to 100 and the queue holds 100, so 0 is gone and 1 is now the oldest.
  EXPECT_EQ(q.dequeue()->id, "1");
}

}  // namespace
}  // namespace orvane::llm::health
