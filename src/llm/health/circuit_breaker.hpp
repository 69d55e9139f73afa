// A circuit breaker: shared, lock-free counters of consecutive failures and of
// successes while degraded. Copies share the counters. The state is derived
// from the counters at each read: below the threshold Ok, below twice the
// threshold Degraded, else Down. From Down a success moves to Degraded with
// one success counted; three successes in a row while Degraded recover.
// A Down breaker would refuse every call for good, so after a cool-down since
// its last failure it lets exactly one call through as a probe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orvane::llm::health {

enum class HealthState : std::uint8_t { Ok, Degraded, Down };

std::string_view health_state_name(HealthState state);

inline constexpr std::uint32_t kDefaultThreshold = 3;

class CircuitBreaker {
 public:
  explicit CircuitBreaker(std::uint32_t threshold = kDefaultThreshold);

  HealthState state() const;
  void record_failure();
  // True when this success ends a Degraded period.
  bool record_success(std::uint64_t latency_ms);
  // True for one caller once the breaker has been Down for `cooldown` since
  // its last failure (and again a cool-down after each failed probe).
  bool allow_probe(std::chrono::steady_clock::duration cooldown);
  // Back to a fresh breaker (a passed account test, or a probe after cool-down).
  void reset();

  std::uint64_t last_latency_ms() const { return counters_->last_latency_ms.load(std::memory_order_relaxed); }
  std::uint32_t consecutive_failures() const { return counters_->consecutive_failures.load(); }

 private:
  struct Counters {
    std::atomic<std::uint64_t> last_latency_ms{0};
    std::uint32_t failure_threshold;
    std::atomic<std::uint32_t> consecutive_failures{0};
    std::atomic<std::uint32_t> recovery_successes{0};
    std::atomic<std::int64_t> last_failure_ns{0};  // steady clock
    std::atomic<std::int64_t> probe_claim_ns{0};
    explicit Counters(std::uint32_t t) : failure_threshold(t) {}
  };
  std::shared_ptr<Counters> counters_;
};

}  // namespace orvane::llm::health
