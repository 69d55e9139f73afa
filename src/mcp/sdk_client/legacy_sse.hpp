// The older HTTP + server-sent events transport. A reader task owns the GET
// event stream: it publishes the "endpoint" event's URL (same origin as the
// SSE URL only) and feeds message events into the incoming queue; a post
// worker takes outgoing messages and POSTs each to the current endpoint.
// Both queues hold 64 messages; a send never waits: a full or closed
// outgoing queue fails it. Both tasks run detached and end on their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "mcp/records.hpp"
#include "mcp/sdk_client/http_target.hpp"
#include "mcp/sdk_client/service.hpp"

namespace orvane::mcp::sdk_client {

inline constexpr std::size_t kSseQueueCapacity = 64;
inline constexpr std::size_t kMaxSseFrameBytes = 1u << 20;

struct LegacySseError {
  enum class Kind { InvalidEndpoint, EndpointUnavailable, PostQueueClosed, Http };
  Kind kind;
  std::string detail;
  std::string text() const;
};

// The absolute endpoint URL, or the text as received when it is refused.
std::expected<std::string, std::string> resolve_legacy_sse_endpoint(const std::string& sse_url,
                                                                    const std::string& endpoint);

struct LegacySseTimings {
  std::chrono::milliseconds request{30000};  // POSTs, and the GET up to its response head
};

class LegacySseTransport final : public Transport {
 public:
  static runtime::Task<Result<std::unique_ptr<LegacySseTransport>>> connect(const SseTransport& config,
                                                                            const ResolverContext& resolver,
                                                                            LegacySseTimings timings = {});
  ~LegacySseTransport() override;

  runtime::Task<TransportResult<void>> send(Json message) override;
  runtime::Task<std::optional<Json>> receive() override;
  runtime::Task<TransportResult<void>> close() override;

  struct Shared;
  explicit LegacySseTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::mcp::sdk_client
