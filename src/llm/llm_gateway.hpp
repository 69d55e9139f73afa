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
using StreamChannel = runtime::Channel<StreamItem>;

inline constexpr std::size_t kStreamCapacity = 64;

// The caller's end of a stream's bounded channel (64 items). The last item is
// a done chunk or an error; then the channel ends. Destroying the receiver
// closes the channel, which stops the producing task at its next send, even
// one waiting for room.
class StreamReceiver {
 public:
  explicit StreamReceiver(std::shared_ptr<StreamChannel> channel) : channel_(std::move(channel)) {}
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& other) noexcept {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
    return *this;
  }
  ~StreamReceiver() {
    if (channel_) channel_->close();
  }

  // The next item; nullopt once the stream has ended.
  runtime::Task<std::optional<StreamItem>> receive() { return channel_->receive(); }

 private:
  std::shared_ptr<StreamChannel> channel_;
};

struct HealthReport {
  health::HealthState state = health::HealthState::Ok;
  std::uint64_t latency_ms = 0;
};

class LlmGateway {
 public:
  virtual ~LlmGateway() = default;
  // The raw chat-completions object; the text sits at /choices/0/message/content.
  virtual runtime::Task<Result<Json>> complete_raw(CompletionParams params) = 0;
  // Returns once the producing task is started, before the first chunk.
  virtual runtime::Task<Result<StreamReceiver>> stream(StreamParams params) = 0;
  virtual runtime::Task<HealthReport> health() = 0;
};

}  // namespace orvane::llm
