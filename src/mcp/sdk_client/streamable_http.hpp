// The streamable HTTP client transport: every client message is POSTed to
// the server URL with Accept "application/json, text/event-stream"; the
// answer is JSON, an event stream of messages, or 202 for a notification or
// response. The Mcp-Session-Id of the initialize answer is kept and sent back
// with MCP-Protocol-Version; close DELETEs the session. A 404 on a live
// session is "session expired", never a transient failure.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "mcp/sdk_client/service.hpp"

namespace orvane::mcp::sdk_client {

inline constexpr std::size_t kMaxHttpFrameBytes = 16u << 20;

struct StreamableHttpConfig {
  std::string url;
  std::optional<std::string> bearer_token;
  http::Headers extra_headers;
  std::optional<http::PinnedHost> pinned;
};

class StreamableHttpClientTransport final : public Transport {
 public:
  StreamableHttpClientTransport(StreamableHttpConfig config, std::shared_ptr<http::Client> client);
  ~StreamableHttpClientTransport() override;

  runtime::Task<TransportResult<void>> send(Json message) override;
  runtime::Task<std::optional<Json>> receive() override;
  runtime::Task<TransportResult<void>> close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::mcp::sdk_client
