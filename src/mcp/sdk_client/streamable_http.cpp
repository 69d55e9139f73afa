/*
 * Posts outgoing messages over HTTP and funnels the answers into one channel that receive reads.
 * send decides by status and content type whether there is nothing to read, a JSON body for
 * deliver_body, or an event stream for a detached read_event_stream coroutine. send, close and the
 * stream reader hold State by shared_ptr, so it can outlive the transport; mu guards the session
 * id, the protocol version, the stream set and the closed flag. The initialize exchange has to
 * come first, because its answer supplies the values that request adds to later headers.
 */
#include "mcp/sdk_client/streamable_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <set>

#include "logging/logger.hpp"
#include "mcp/sdk_client/sse_events.hpp"
#include "runtime/channel.hpp"

namespace orvane::mcp::sdk_client {

namespace {

constexpr std::string_view kHttpTarget = "orvane::mcp::sdk_client::http";
using Kind = HttpTransportError::Kind;

TransportError http_error(Kind kind, std::string text, int status = 0) {
  // Braced initialisers are evaluated left to right, so text is copied into the first field before
  // it is moved into the second.
  return {text, HttpTransportError{kind, status, std::move(text)}};
}

TransportError client_error(const OrvaneError& e) {
  if (e.kind() == OrvaneError::Kind::Timeout) return http_error(Kind::Timeout, e.display());
  if (e.kind() == OrvaneError::Kind::InvalidInput || e.kind() == OrvaneError::Kind::Internal)
    return http_error(Kind::Client, e.display());
  // Kinds not named above fall through to here, so a new error kind counts as a connection failure
  // until it gets a branch.
  return http_error(Kind::Connect, e.display());
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters for bytes of 0x80 and above: tolower is undefined for negative values other
  // than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct StreamableHttpClientTransport::State {
  StreamableHttpConfig config;
  std::shared_ptr<http::Client> client;
  runtime::Channel<Json> incoming{256};
  std::mutex mu;
  std::optional<std::string> session_id;        // guarded by mu
  std::optional<std::string> protocol_version;  // guarded by mu
  // Answers still streaming, ended by close; guarded by mu.
  std::set<http::ResponseStream*> streams;
  bool closed = false;

  // Cancelling under mu keeps the pointers valid, because a reader erases its entry under the same
  // lock before its stream is destroyed. Setting closed in the same section makes a reader that
  // starts later leave instead of registering after the loop has passed.
  void end() {
    incoming.close();
    std::lock_guard lock(mu);
    closed = true;
    for (auto* stream : streams) stream->cancel();
  }

  // Locks mu itself, so the caller must not hold it. Before initialize is answered, neither the
  // session nor the version header is added.
  http::Request request(std::string method) {
    http::Request r;
    r.method = std::move(method);
    r.url = config.url;
    r.proxy = "";
    r.max_redirects = 0;
    r.timeout = std::chrono::milliseconds(0);
    r.pinned = config.pinned;
    r.headers = config.extra_headers;
    if (config.bearer_token && !config.bearer_token->empty())
      r.headers.push_back({"Authorization", "Bearer " + *config.bearer_token});
    std::lock_guard lock(mu);
    if (session_id) r.headers.push_back({"Mcp-Session-Id", *session_id});
    if (protocol_version) r.headers.push_back({"MCP-Protocol-Version", *protocol_version});
    return r;
  }

  // Takes note of the negotiated version, then hands the message on.
  runtime::Task<bool> deliver(Json message) {
    if (auto result = message.find("result"); result != message.end() && result->is_object()) {
      if (auto version = result->find("protocolVersion"); version != result->end() && version->is_string()) {
        std::lock_guard lock(mu);
        // The first version wins; a later result that happens to contain a protocolVersion string
        // does not replace it. The lock ends before the channel send, so mu is not held while the
        // coroutine is suspended.
        if (!protocol_version) protocol_version = version->get<std::string>();
      }
    }
    co_return co_await incoming.send(std::move(message));
  }

  runtime::Task<TransportResult<void>> deliver_body(std::string_view body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) co_return std::unexpected(http_error(Kind::Deserialize, "invalid JSON response body"));
    std::vector<Json> messages;
    if (parsed.is_array()) messages.assign(parsed.begin(), parsed.end());
    else messages.push_back(std::move(parsed));
    // A batch is checked and delivered one message at a time. With a valid first and an invalid
    // second entry, the first has already reached the channel when the error is returned. An empty
    // array succeeds and delivers nothing.
    for (auto& m : messages) {
      if (!is_jsonrpc_message(m)) co_return std::unexpected(http_error(Kind::Deserialize, "not a JSON-RPC message"));
      if (!co_await deliver(std::move(m))) co_return std::unexpected(http_error(Kind::ChannelClosed, "channel closed"));
    }
    co_return TransportResult<void>{};
  }
};

namespace {

runtime::Task<void> read_event_stream(std::shared_ptr<StreamableHttpClientTransport::State> state,
                                      http::ResponseStream stream) {
  // Removes the stream from the set on every way out of the coroutine. As a local it is destroyed
  // before the stream parameter, so the set does not keep a dangling pointer.
  struct Registered {
    StreamableHttpClientTransport::State& state;
    http::ResponseStream* stream;
    ~Registered() {
      std::lock_guard lock(state.mu);
      state.streams.erase(stream);
    }
  };
  {
    // The test and the insertion share one lock, so end either sees this stream and cancels it, or
    // has set closed already.
    std::lock_guard lock(state->mu);
    if (state->closed) co_return;
    state->streams.insert(&stream);
  }
  Registered registered{*state, &stream};
  SseEventParser parser(kMaxHttpFrameBytes);
  while (true) {
    auto chunk = co_await stream.next();
    if (!chunk) {
      logging::debug(kHttpTarget, "MCP HTTP event stream failed", {{"error", chunk.error().display()}});
      co_return;
    }
    if (!*chunk) co_return;
    parser.push(**chunk);
    while (auto event = parser.next()) {
      // Events without a name count as messages; those with another name are skipped, as are
      // payloads that are not JSON-RPC, and the stream goes on.
      if (!event->name.empty() && event->name != "message") continue;
      Json message = Json::parse(event->data, nullptr, false);
      if (message.is_discarded() || !is_jsonrpc_message(message)) continue;
      if (!co_await state->deliver(std::move(message))) co_return;
    }
    // Tested after the inner loop, so complete events that the parser yields ahead of the
    // oversized one are still delivered.
    if (parser.overflowed()) {
      logging::warn(kHttpTarget, "closed MCP HTTP event stream after oversized frame",
                    {{"max_frame_bytes", kMaxHttpFrameBytes}});
      co_return;
    }
  }
}

}  // namespace

StreamableHttpClientTransport::StreamableHttpClientTransport(StreamableHttpConfig config,
                                                             std::shared_ptr<http::Client> client)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->client = std::move(client);
}

// Ends the channel and the streams but sends no DELETE, which would have to be awaited; only close
// does that.
StreamableHttpClientTransport::~StreamableHttpClientTransport() { state_->end(); }

runtime::Task<TransportResult<void>> StreamableHttpClientTransport::send(Json message) {
  auto state = state_;
  const bool is_initialize = message.value("method", "") == "initialize";
  // A request has both fields. A notification lacks the id and a response lacks the method, so for
  // those a successful status is enough and the body is not read.
  const bool expects_answer = message.contains("method") && message.contains("id");
  http::Request request = state->request("POST");
  request.headers.push_back({"Accept", "application/json, text/event-stream"});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = message.dump();
  // Recorded before the request goes out, so a session id arriving meanwhile does not turn this
  // request's 404 into an expired session.
  const bool had_session = [&] {
    std::lock_guard lock(state->mu);
    return state->session_id.has_value();
  }();

  auto opened = co_await state->client->open(std::move(request));
  if (!opened) co_return std::unexpected(client_error(opened.error()));
  http::ResponseStream stream = std::move(*opened);
  const int status = stream.status();
  // Must precede the general status check; a 404 without a session falls through to it and is
  // reported as "HTTP 404".
  if (status == 404 && had_session) co_return std::unexpected(http_error(Kind::SessionExpired, "session expired"));
  if (status == 401) co_return std::unexpected(http_error(Kind::AuthRequired, "authorization required", status));
  if (status >= 400 || status < 200)
    co_return std::unexpected(http_error(Kind::Status, "HTTP " + std::to_string(status), status));
  if (is_initialize) {
    if (auto id = http::find_header(stream.headers(), "mcp-session-id")) {
      std::lock_guard lock(state->mu);
      state->session_id = std::string(*id);
    }
  }
  if (status == 202 || !expects_answer) co_return TransportResult<void>{};

  const std::string content_type = lower(http::find_header(stream.headers(), "content-type").value_or(""));
  if (content_type.starts_with("text/event-stream")) {
    // send returns while the stream is still being read, so later stream failures are logged and
    // not returned to the sender.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, read_event_stream(state, std::move(stream)),
                          boost::asio::detached);
    co_return TransportResult<void>{};
  }
  if (!content_type.starts_with("application/json"))
    co_return std::unexpected(http_error(Kind::UnexpectedContentType, "unexpected content type: " + content_type));
  std::string body;
  while (true) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(http_error(Kind::UnexpectedEof, chunk.error().display()));
    if (!*chunk) break;
    // Tested before appending, so the body never grows past the limit; exactly 16,777,216 bytes
    // still pass.
    if (body.size() + (*chunk)->size() > kMaxHttpFrameBytes)
      co_return std::unexpected(http_error(Kind::Deserialize, "response body too large"));
    body += **chunk;
  }
  co_return co_await state->deliver_body(body);
}

runtime::Task<std::optional<Json>> StreamableHttpClientTransport::receive() {
  co_return co_await state_->incoming.receive();
}

runtime::Task<TransportResult<void>> StreamableHttpClientTransport::close() {
  auto state = state_;
  // Local delivery stops first, so waiting for the server's reply to the DELETE does not hold up
  // the streams' cancellation.
  state->end();
  bool has_session;
  {
    std::lock_guard lock(state->mu);
    has_session = state->session_id.has_value();
  }
  if (!has_session) co_return TransportResult<void>{};
  http::Request request = state->request("DELETE");
  // Replaces the zero set by request, so that close gives the server five seconds to answer.
  request.timeout = std::chrono::seconds(5);
  if (auto deleted = co_await state->client->send(std::move(request)); !deleted)
    co_return std::unexpected(client_error(deleted.error()));
  co_return TransportResult<void>{};
}

}  // namespace orvane::mcp::sdk_client
