/*
 * Carries JSON-RPC messages over two detached coroutines that meet in one Shared object. Outgoing
 * messages go through a queue to the post worker, which holds them until the reader has learned an
 * endpoint from the event stream; the answers come back as events and leave through the incoming
 * queue to receive(). The transport object and both coroutines own Shared together, so it outlives
 * whichever ends first. Shutdown runs through Shared::end(), which closes the queues and cancels
 * the open stream; a failure inside one coroutine closes that coroutine's own queue.
 */
#include "mcp/sdk_client/legacy_sse.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "mcp/sdk_client/curl_url.hpp"

#include <mutex>

#include "logging/logger.hpp"
#include "mcp/sdk_client/sse_events.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/timer.hpp"
#include "util/sha256.hpp"

namespace orvane::mcp::sdk_client {

namespace {

constexpr std::string_view kSseTarget = "orvane::mcp::sdk_client::sse";

// The port is always spelled out, so an https URL without a port and one with :443 compare equal.
std::string origin(const CurlUrl& url) {
  return url.get(CURLUPART_SCHEME) + "://" + url.get(CURLUPART_HOST) + ":" + url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Blank text becomes empty, which resolve_legacy_sse_endpoint refuses.
std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

std::string LegacySseError::text() const {
  switch (kind) {
    case Kind::InvalidEndpoint: return "SSE endpoint URL 无效: " + detail;
    case Kind::EndpointUnavailable: return "SSE endpoint 尚未就绪";
    case Kind::PostQueueClosed: return "SSE POST 队列已关闭";
    case Kind::Http: return "SSE POST 失败: " + detail;
  }
  // Reached only by a value outside the enumeration.
  return {};
}

std::expected<std::string, std::string> resolve_legacy_sse_endpoint(const std::string& sse_url,
                                                                    const std::string& endpoint) {
  if (endpoint.empty()) return std::unexpected(endpoint);
  CurlUrl base;
  if (curl_url_set(base.handle, CURLUPART_URL, sse_url.c_str(), 0) != CURLUE_OK) return std::unexpected(endpoint);
  // Loading the SSE URL first makes the handle resolve a relative endpoint against it: /v1/sse
  // followed by messages?id=7 gives /v1/messages?id=7. An absolute endpoint replaces the whole
  // URL, which is why the origins are compared below.
  CurlUrl joined;
  if (curl_url_set(joined.handle, CURLUPART_URL, sse_url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(joined.handle, CURLUPART_URL, endpoint.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::unexpected(endpoint);
  // The raw text is searched for '#' as well, so an empty fragment is refused even if the parser
  // does not report it.
  if (!joined.get(CURLUPART_USER).empty() || joined.has(CURLUPART_PASSWORD) || joined.has(CURLUPART_FRAGMENT) ||
      endpoint.find('#') != std::string::npos)
    return std::unexpected(endpoint);
  // POSTs carry the configured headers and the addresses pinned for the SSE host, so an endpoint
  // on another scheme, host or port must not be used.
  if (origin(joined) != origin(base)) return std::unexpected(endpoint);
  return joined.get(CURLUPART_URL);
}

// State common to the transport and its two coroutines. The fields up to timings are filled in by
// connect before the coroutines start and are only read afterwards, so they need no lock.
struct LegacySseTransport::Shared {
  std::shared_ptr<http::Client> client;
  http::Headers headers;
  std::optional<http::PinnedHost> pinned;
  LegacySseTimings timings;
  runtime::Channel<Json> incoming{kSseQueueCapacity};
  runtime::Channel<Json> outgoing{kSseQueueCapacity};
  std::mutex mu;
  std::optional<std::string> endpoint;  // the latest endpoint; guarded by mu
  // The open GET stream, so close can end it: a server may keep it open for
  // ever, and the reader must not outlive the connection. Guarded by mu.
  http::ResponseStream* stream = nullptr;
  // Set by end() under mu and never reset. The reader tests it before publishing its stream, so a
  // close that arrives while the GET is still opening is not lost.
  bool closed = false;

  // Base for the GET and the POSTs; callers append their own headers after the configured ones.
  // Redirects are off because following one could lead away from the checked host.
  http::Request request(std::string method, std::string url) const {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = headers;
    r.proxy = "";
    r.max_redirects = 0;
    r.pinned = pinned;
    r.timeout = timings.request;
    return r;
  }

  // Closes both queues and the GET stream; queued POSTs are still sent.
  void end();

  // Returns a copy, so no caller holds the mutex across a suspension point.
  std::optional<std::string> current_endpoint() {
    std::lock_guard lock(mu);
    return endpoint;
  }
};

namespace {

using Shared = LegacySseTransport::Shared;

// Publishes endpoints (the broadcast wakes the post worker) and delivers
// messages; ends with the stream, which closes the incoming queue and the
// broadcast.
runtime::Task<void> legacy_sse_reader(std::shared_ptr<Shared> shared, std::string sse_url,
                                      runtime::Broadcast<bool> endpoint_changed) {
  auto request = shared->request("GET", sse_url);
  request.headers.push_back({"Accept", "text/event-stream"});
  request.timeout = std::chrono::milliseconds(0);  // the stream lasts as long as the server keeps it
  // The request's own limit is zero, so this outer one bounds the wait for the response head. Once
  // the stream is open it no longer applies.
  auto opened = co_await runtime::with_timeout(shared->client->open(std::move(request)), shared->timings.request);
  if (!opened || !*opened) {
    logging::warn(kSseTarget, "MCP legacy SSE GET failed",
                  {{"error", !opened ? std::string("timed out waiting for the response") : opened->error().display()}});
    shared->incoming.close();
    co_return;
  }
  http::ResponseStream stream = std::move(**opened);
  // Clears the pointer on leaving the coroutine. It is declared after the stream and therefore
  // destroyed before it, and it takes the lock, so end() cannot cancel a stream that is already
  // gone.
  struct Published {
    Shared& shared;
    ~Published() {
      std::lock_guard lock(shared.mu);
      shared.stream = nullptr;
    }
  };
  {
    std::lock_guard lock(shared->mu);
    // The incoming queue needs no closing on this path: end() closes it before it sets the flag.
    if (shared->closed) co_return;
    shared->stream = &stream;
  }
  Published published{*shared};
  SseEventParser parser(kMaxSseFrameBytes + 64);
  while (true) {
    // Three outcomes: an error, an empty optional at the end of the stream, or bytes. The first
    // two both lead to closing the incoming queue.
    auto chunk = co_await stream.next();
    if (!chunk) {
      logging::warn(kSseTarget, "MCP legacy SSE stream failed", {{"error", chunk.error().display()}});
      break;
    }
    if (!*chunk) break;
    parser.push(**chunk);
    bool stop = false;
    // One chunk may complete several events, so the parser is drained before the next read.
    while (auto event = parser.next()) {
      if (event->name == "endpoint") {
        auto resolved = resolve_legacy_sse_endpoint(sse_url, trim(event->data));
        if (!resolved) {
          LegacySseError error{LegacySseError::Kind::InvalidEndpoint, resolved.error()};
          logging::warn(kSseTarget, "invalid MCP SSE endpoint", {{"error", error.text()}});
          // A refused endpoint does not end the stream; an endpoint published earlier stays in
          // use.
          continue;
        }
        {
          // Stored before the broadcast is sent, so the worker it wakes finds the new value.
          std::lock_guard lock(shared->mu);
          shared->endpoint = *resolved;
        }
        endpoint_changed.send(true);
        continue;
      }
      // Server-sent events without a name count as "message"; other names are skipped.
      if (!event->name.empty() && event->name != "message") continue;
      if (event->data.size() > kMaxSseFrameBytes) {
        logging::warn(kSseTarget, "closed MCP legacy SSE stream after oversized JSON-RPC frame",
                      {{"frame_bytes", event->data.size()}, {"max_frame_bytes", kMaxSseFrameBytes}});
        stop = true;
        break;
      }
      // Exceptions are turned off: bad JSON yields a discarded value, and the stream goes on after
      // the log entry.
      Json message = Json::parse(event->data, nullptr, false);
      if (message.is_discarded() || !is_jsonrpc_message(message)) {
        // Server data never reaches the log raw: its size and a hash prefix.
        logging::debug(kSseTarget, "ignored invalid MCP SSE payload",
                       {{"error", message.is_discarded() ? "invalid JSON" : "not a JSON-RPC message"},
                        {"payload_bytes", event->data.size()},
                        {"payload_sha256_prefix", util::sha256_hex(event->data).substr(0, 12)}});
        continue;
      }
      // Awaited, so no further event is handled until the queue has taken this one. Once end() has
      // closed the queue the send fails and the reader stops.
      if (!co_await shared->incoming.send(std::move(message))) {
        stop = true;
        break;
      }
    }
    // The break statements above leave only the event loop; this one leaves the read loop.
    if (stop) break;
    // Catches a frame that grows past the parser's limit without being returned as an event. Its
    // real size is not known here, so the log gives the limit plus one, 1048577.
    if (parser.overflowed()) {
      logging::warn(kSseTarget, "closed MCP legacy SSE stream after oversized JSON-RPC frame",
                    {{"frame_bytes", kMaxSseFrameBytes + 1}, {"max_frame_bytes", kMaxSseFrameBytes}});
      break;
    }
  }
  shared->incoming.close();
}

runtime::Task<std::expected<std::string, LegacySseError>> wait_for_legacy_sse_endpoint(
    Shared& shared, runtime::Broadcast<bool>::Receiver& changed) {
  while (true) {
    // Looks before waiting, since the endpoint may have been published before this message was
    // taken.
    if (auto endpoint = shared.current_endpoint()) co_return *endpoint;
    auto event = co_await changed.receive();
    // Errors other than Closed, such as missed notifications, just lead back to the check, because
    // only the latest endpoint matters. After Closed one last look catches an endpoint stored just
    // before the reader ended.
    if (!event && std::holds_alternative<runtime::Closed>(event.error())) {
      if (auto endpoint = shared.current_endpoint()) co_return *endpoint;
      co_return std::unexpected(LegacySseError{LegacySseError::Kind::EndpointUnavailable, {}});
    }
  }
}

runtime::Task<void> legacy_sse_post_worker(std::shared_ptr<Shared> shared, runtime::Broadcast<bool>::Receiver changed) {
  // Messages are posted one at a time, in queue order. The endpoint is looked up anew for each, so
  // a changed one applies from the next message on.
  while (auto message = co_await shared->outgoing.receive()) {
    auto endpoint = co_await wait_for_legacy_sse_endpoint(*shared, changed);
    if (!endpoint) {
      logging::warn(kSseTarget, "MCP legacy SSE endpoint unavailable", {{"error", endpoint.error().text()}});
      break;
    }
    auto request = shared->request("POST", *endpoint);
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = message->dump();
    // Only the outcome and status are used; the server's answer is expected as an event on the GET
    // stream.
    auto response = co_await shared->client->send(std::move(request));
    std::optional<std::string> failure;
    if (!response) failure = response.error().display();
    else if (response->status >= 400) failure = "HTTP status " + std::to_string(response->status);
    if (failure) {
      LegacySseError error{LegacySseError::Kind::Http, *failure};
      logging::warn(kSseTarget, "MCP legacy SSE POST failed", {{"error", error.text()}});
      break;
    }
  }
  // Whatever ended the loop, a later send() now fails at once instead of filling a queue nobody
  // reads.
  shared->outgoing.close();
}

}  // namespace

runtime::Task<Result<std::unique_ptr<LegacySseTransport>>> LegacySseTransport::connect(const SseTransport& config,
                                                                                       const ResolverContext& resolver,
                                                                                       LegacySseTimings timings) {
  // Address check and header conversion come before any coroutine starts, so their failures leave
  // nothing to clean up.
  auto target = co_await resolve_http_target(config.url, resolver);
  if (!target) co_return fail(target.error());
  auto headers = convert_configured_headers(config.headers);
  if (!headers) co_return fail(headers.error());
  auto shared = std::make_shared<Shared>();
  try {
    shared->client = std::make_shared<http::Client>();
  } catch (const std::exception& e) {
    co_return fail(OrvaneError::internal("MCP SSE HTTP 客户端创建失败: " + std::string(e.what())));
  }
  shared->headers = std::move(*headers);
  shared->pinned = target->pinned();
  shared->timings = timings;
  runtime::Broadcast<bool> endpoint_changed(4);
  auto executor = co_await boost::asio::this_coro::executor;
  // The worker subscribes before the reader is spawned, so it cannot miss the first endpoint. The
  // reader then receives the broadcast by move; when it ends, the broadcast closes and a waiting
  // worker wakes up.
  boost::asio::co_spawn(executor, legacy_sse_post_worker(shared, endpoint_changed.subscribe()), boost::asio::detached);
  boost::asio::co_spawn(executor, legacy_sse_reader(shared, target->url.text, std::move(endpoint_changed)),
                        boost::asio::detached);
  // Success here does not mean that the GET has been answered. A failed GET shows later, as a
  // closed incoming queue.
  co_return std::make_unique<LegacySseTransport>(std::move(shared));
}

void LegacySseTransport::Shared::end() {
  outgoing.close();
  incoming.close();
  // The cancel happens under the lock, which keeps the reader from destroying the stream
  // meanwhile. Both close() and the destructor come here, so a second run must stay harmless.
  std::lock_guard lock(mu);
  closed = true;
  if (stream) stream->cancel();
}

LegacySseTransport::~LegacySseTransport() { shared_->end(); }

runtime::Task<TransportResult<void>> LegacySseTransport::send(Json message) {
  // A full queue and a closed one give the same error. It has no HTTP detail, so the client does
  // not retry it.
  if (shared_->outgoing.try_send(std::move(message)) != runtime::TrySend::sent)
    co_return std::unexpected(TransportError{LegacySseError{LegacySseError::Kind::PostQueueClosed, {}}.text(), {}});
  co_return TransportResult<void>{};
}

runtime::Task<std::optional<Json>> LegacySseTransport::receive() { co_return co_await shared_->incoming.receive(); }

runtime::Task<TransportResult<void>> LegacySseTransport::close() {
  shared_->end();
  co_return TransportResult<void>{};
}

}  // namespace orvane::mcp::sdk_client
