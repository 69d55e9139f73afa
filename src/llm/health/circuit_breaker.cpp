/*
 * Counts call outcomes in atomics that copies of a breaker share, and derives the health state
 * from them whenever it is asked. Failures push the state from Ok through Degraded to Down, and
 * successes bring it back in stages. While Down, allow_probe hands out a single call; a failure
 * recorded after it restarts the cool-down, and a success moves the breaker to Degraded.
 */
#include "llm/health/circuit_breaker.hpp"

namespace orvane::llm::health {

namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view health_state_name(HealthState state) {
  switch (state) {
    case HealthState::Ok: return "Ok";
    case HealthState::Degraded: return "Degraded";
    case HealthState::Down: return "Down";
  }
  return "Down";
}

CircuitBreaker::CircuitBreaker(std::uint32_t threshold) : counters_(std::make_shared<Counters>(threshold)) {}

HealthState CircuitBreaker::state() const {
  // Widening to 64 bits keeps 2 * t from overflowing. With a threshold of 3, counts 0 to 2 are Ok,
  // 3 to 5 Degraded, and 6 upwards Down.
  auto f = static_cast<std::uint64_t>(counters_->consecutive_failures.load());
  auto t = static_cast<std::uint64_t>(counters_->failure_threshold);
  if (f < t) return HealthState::Ok;
  if (f < 2 * t) return HealthState::Degraded;
  return HealthState::Down;
}

void CircuitBreaker::record_failure() {
  auto& f = counters_->consecutive_failures;
  auto current = f.load();
  // Saturate rather than wrap back to Ok after four billion failures.
  while (current != UINT32_MAX && !f.compare_exchange_weak(current, current + 1)) {
  }
  counters_->recovery_successes.store(0);
  counters_->last_failure_ns.store(steady_now_ns());
}

bool CircuitBreaker::allow_probe(std::chrono::steady_clock::duration cooldown) {
  if (state() != HealthState::Down) return false;
  auto cd = std::chrono::duration_cast<std::chrono::nanoseconds>(cooldown).count();
  auto now = steady_now_ns();
  if (now - counters_->last_failure_ns.load() < cd) return false;
  // A claim newer than the last failure belongs to a probe that has not failed. Once that claim is
  // itself a cool-down old, another caller may take over, and the exchange below lets just one of
  // several racing callers win.
  auto claim = counters_->probe_claim_ns.load();
  if (claim >= counters_->last_failure_ns.load() && now - claim < cd) return false;  // a probe is out
  return counters_->probe_claim_ns.compare_exchange_strong(claim, now);
}

bool CircuitBreaker::record_success(std::uint64_t latency_ms) {
  counters_->last_latency_ms.store(latency_ms, std::memory_order_relaxed);
  switch (state()) {
    case HealthState::Ok:
      counters_->consecutive_failures.store(0);
      counters_->recovery_successes.store(0);
      return false;
    case HealthState::Down:
      // Cutting the count to the threshold lands in Degraded: with a threshold of 3, six failures
      // become three.
      counters_->consecutive_failures.store(counters_->failure_threshold);
      counters_->recovery_successes.store(1);
      return false;
    case HealthState::Degraded:
      // fetch_add gives the count before this success, so 2 means this is the third.
      if (counters_->recovery_successes.fetch_add(1) >= 2) {
        counters_->consecutive_failures.store(0);
        counters_->recovery_successes.store(0);
        return true;
      }
      return false;
  }
  return false;
}

void CircuitBreaker::reset() {
  counters_->consecutive_failures.store(0);
  counters_->recovery_successes.store(0);
}

}  // namespace orvane::llm::health
