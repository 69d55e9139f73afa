// The shared LLM gateway as the rest of the back end sees it. Only the health
// probe is declared here; the client that implements it fills in the rest of
// the interface.
#pragma once

#include <cstdint>

#include "runtime/runtime.hpp"

namespace orvane::llm {

struct LlmHealth {
  enum class Level : std::uint8_t { Healthy, Warning, Error };
  Level level = Level::Error;
  // The latency of the last successful call; meaningful only when healthy.
  std::uint64_t latency_ms = 0;
};

class LlmGateway {
 public:
  virtual ~LlmGateway() = default;
  // Reads state only and never fails.
  virtual runtime::Task<LlmHealth> health() = 0;
};

}  // namespace orvane::llm
