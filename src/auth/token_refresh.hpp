// Renewing the account's access token. One process-wide asynchronous lock
// serialises every exchange of the refresh token (the loop's and those of the
// LLM gateway, the search tool and the agent's credential reads), and each
// caller re-checks the expiry under it, so callers that arrive together cause
// one request. The background loop keeps the token valid for 30 minutes ahead
// and backs off after failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "bug_report/fwd.hpp"
#include "config/fwd.hpp"
#include "contracts/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace orvane::auth {

runtime::AsyncMutex& refresh_lock();

// Success when the stored access token stays valid for more than
// `min_validity_seconds`, or once a new pair of tokens has been stored. The
// exchange is recorded with the reporter when one is given.
runtime::Task<Result<void>> refresh_auth_tokens_with_min_validity(config::ConfigService& cfg,
                                                                  std::int64_t min_validity_seconds,
                                                                  orvane::bug_report::BugReporter* reporter = nullptr);

// The loop's schedule: the wait after each check, from its outcomes.
class RefreshSchedule {
 public:
  static constexpr std::chrono::seconds kBase{60};
  static constexpr std::chrono::seconds kMax{600};

  enum class Outcome { Skipped, Refreshed, SessionExpired, Failed };

  // Records the outcome of one check and gives the wait before the next.
  std::chrono::seconds next_wait(Outcome outcome);
  std::uint32_t failures() const { return failures_; }

 private:
  std::uint32_t failures_ = 0;
  bool session_expired_ = false;
};

// The minimum validity the loop asks for.
inline constexpr std::int64_t kLoopMinValiditySeconds = 1800;

// One check of the loop: refreshes when the stored token expires within 30
// minutes, logs the outcome, and gives the wait before the next check.
runtime::Task<std::chrono::seconds> refresh_loop_step(config::ConfigService& cfg, RefreshSchedule& schedule,
                                                      orvane::bug_report::BugReporter* reporter = nullptr);

// Starts the loop as a detached task on `runtime`; it runs until the process
// ends, the first check at once. The start-up's settings phase calls it once,
// right after the settings service exists; the reporter (may be null) keeps
// the API result of each exchange.
void spawn_refresh_loop(runtime::Runtime& runtime, std::shared_ptr<config::ConfigService> cfg,
                        std::shared_ptr<orvane::bug_report::BugReporter> reporter);

}  // namespace orvane::auth
