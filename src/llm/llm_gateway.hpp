// The one completion and streaming interface through which the back end asks
// a model. One shared instance per process, callable from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "contracts/error.hpp"
#include "llm/health/circuit_breaker.hpp"
#include "llm/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace orvane::llm {

// A stream's item: a piece of the answer or the one final error.
using StreamItem = std::variant<StreamChunk, OrvaneError>;
// Bounded (64); the last item is a done chunk or an error, then it closes.
using StreamReceiver = std::shared_ptr<runtime::Channel<StreamItem>>;

inline constexpr std::size_t kStreamCapacity = 64;

struct HealthReport {
  health::HealthState state = health::HealthState::Ok;
  std::uint64_t latency_ms = 0;
};

class LlmGateway {
 public:
  virtual ~LlmGateway() = default;
  // The raw chat-completions object; the text sits at /choices/0/message/content.
  virtual runtime::Task<Result<Json>> complete_raw(CompletionParams params) = 0;
  // Returns once the producing task is started. Dropping the receiver (its
  // last holder) closes the channel and stops the task at its next send.
  virtual runtime::Task<Result<StreamReceiver>> stream(StreamParams params) = 0;
  virtual runtime::Task<HealthReport> health() = 0;
};

}  // namespace orvane::llm
