// Our MCP client library: a JSON-RPC 2.0 client service over a transport.
// `serve` starts the service loop as a task on a strand of its own, performs
// the initialize handshake (protocol "2025-11-25", empty client capabilities)
// and sends "notifications/initialized". The loop matches responses to
// requests by id, answers the server's "ping" with an empty result and every
// other server request with method-not-found, and ignores notifications.
// Ownership: the loop task and the handle share one state; the loop closes and
// drops the transport itself when it ends, and nothing here owns a thread, so
// releasing the last handle anywhere never joins anything.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace orvane::mcp::sdk_client {

using Json = nlohmann::json;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kProtocolVersion = "2025-11-25";

// The streamable HTTP transport's own error kinds (what the retry rules test).
struct HttpTransportError {
  enum class Kind {
    Io, UnexpectedEof, Connect, Timeout, Send, Status, Client, UnexpectedResponse, UnexpectedContentType,
    SessionExpired, AuthRequired, Deserialize, ChannelClosed,
  };
  Kind kind = Kind::Io;
  int status = 0;  // Status: the HTTP status
  std::string text;
};

struct TransportError {
  std::string text;
  std::optional<HttpTransportError> http;  // set when the streamable HTTP transport failed
};

template <typename T>
using TransportResult = std::expected<T, TransportError>;

// The client-role transport. send may run from several tasks at once;
// receive only from the service loop; close once, at the end.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual runtime::Task<TransportResult<void>> send(Json message) = 0;
  // The next server message; nullopt once the stream has ended.
  virtual runtime::Task<std::optional<Json>> receive() = 0;
  virtual runtime::Task<TransportResult<void>> close() = 0;
};

// A JSON object of the JSON-RPC 2.0 shape: a request, notification or response.
bool is_jsonrpc_message(const Json& message);

struct ServiceError {
  enum class Kind { Transport, ConnectionClosed, UnexpectedResponse, JsonRpc, Cancelled, Timeout };
  Kind kind = Kind::ConnectionClosed;
  std::string text;
  std::optional<TransportError> transport;
};

template <typename T>
using ServiceResult = std::expected<T, ServiceError>;

struct RequestOptions {
  std::optional<Duration> timeout;
};

class RunningService {
 public:
  struct State;

  // Hands the transport to a new service loop and initializes; on failure
  // the loop is stopped and the transport closed.
  static runtime::Task<ServiceResult<std::shared_ptr<RunningService>>> serve(std::unique_ptr<Transport> transport);

  explicit RunningService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~RunningService();  // cancels the token; the loop ends on its own

  // With a time-out, the server is sent notifications/cancelled ("request
  // timeout") when it passes. Every request carries _meta.progressToken.
  runtime::Task<ServiceResult<Json>> request(std::string method, Json params, RequestOptions options = {});
  runtime::Task<ServiceResult<void>> notify(std::string method, Json params);
  // tools/list, page after page while the server gives a nextCursor.
  runtime::Task<ServiceResult<std::vector<Json>>> list_all_tools();

  const Json& initialize_result() const;
  bool closed() const;

  // Cancels the token: the loop stops, closes the transport and ends.
  void cancel_token();
  // Cancels and waits for the loop; an error when the loop itself failed.
  runtime::Task<std::expected<void, std::string>> cancel();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::mcp::sdk_client
