/*
 * Runs chat calls over HTTP without knowing any provider's protocol. A model string is resolved to
 * a target, the target's adapter kind selects a wire format, and that format builds the request
 * and reads the answer. Plain calls and model listings share one helper that sends, checks the
 * status and parses JSON. Streamed calls only prepare a request; the returned stream opens it on
 * the first read, feeds body pieces to the format's decoder and hands out the queued events one at
 * a time.
 */
#include "llm/chat_client/chat_client.hpp"

#include <fmt/format.h>

#include "llm/chat_client/wire_format.hpp"

namespace orvane::llm::chat_client {

// These must stay outside the unnamed namespace below, and match their definitions exactly, or the
// link fails.
const WireFormat& openai_format();
const WireFormat& anthropic_format();
const WireFormat& gemini_format();
const WireFormat& cohere_format();
const WireFormat& bedrock_format();

// Any kind not listed gets the OpenAI format, and because of the default the compiler does not
// warn about a missing case. A new adapter with its own protocol needs an entry here.
const WireFormat& wire_format_for(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::Anthropic: return anthropic_format();
    case AdapterKind::Gemini:
    case AdapterKind::Vertex: return gemini_format();
    case AdapterKind::Cohere: return cohere_format();
    case AdapterKind::BedrockApiKey:
    case AdapterKind::BedrockSigV4: return bedrock_format();
    default: return openai_format();
  }
}

namespace {

Error transport_error(const OrvaneError& e) {
  // The HTTP client's texts name the host and path, never user info or query.
  return wire::error(fmt::format("request failed: {}", e.detail().empty() ? e.display() : e.detail()));
}

// A response body as JSON and as the text it was read from.
struct JsonReply {
  Json body;
  std::string text;
};

// Sends the request within the client's timeouts; the transport error, the
// status error of a non-2xx answer, or `what` + ": body is not JSON".
runtime::Task<Outcome<JsonReply>> json_reply(http::Client& http, http::Request request, const ClientSettings& settings,
                                             std::string_view what) {
  // These overwrite whatever timeouts the wire format may have put on the request.
  request.timeout = settings.request_timeout;
  request.connect_timeout = settings.connect_timeout;
  auto response = co_await http.send(std::move(request));
  if (!response) co_return std::unexpected(transport_error(response.error()));
  // The status is tested before parsing, so an HTML error page from a proxy is reported with its
  // status and not as a body that is not JSON.
  if (response->status < 200 || response->status > 299) co_return std::unexpected(wire::http_error(response->status, response->body));
  Json body = Json::parse(response->body, nullptr, false);
  if (body.is_discarded()) co_return std::unexpected(wire::error(std::string(what) + ": body is not JSON"));
  co_return JsonReply{std::move(body), std::move(response->body)};
}

}  // namespace

// Lives on the heap, so moving a ChatStream leaves the state's address unchanged. A moved-from
// stream has no state, and next must not be called on it.
struct ChatStream::State {
  std::shared_ptr<http::Client> http;
  http::Request request;
  std::unique_ptr<StreamDecoder> decoder;
  std::optional<http::ResponseStream> body;
  // Decoded events not yet handed out; one body piece can produce several.
  std::deque<StreamEvent> ready;
  bool started = false;
  // No more body will be read, though ready may still hold events to deliver.
  bool finished = false;
};

ChatStream::ChatStream(std::shared_ptr<http::Client> http, http::Request request, std::unique_ptr<StreamDecoder> decoder)
    : state_(std::make_unique<State>()) {
  state_->http = std::move(http);
  state_->request = std::move(request);
  state_->decoder = std::move(decoder);
}
ChatStream::ChatStream(ChatStream&&) noexcept = default;
ChatStream& ChatStream::operator=(ChatStream&&) noexcept = default;
ChatStream::~ChatStream() = default;

// The first call opens the connection and reports StreamStart; later calls serve the queue and
// read the body only when it is empty. Calls must not overlap, as they share the state without a
// lock, and the stream must outlive a pending call.
runtime::Task<Outcome<std::optional<StreamEvent>>> ChatStream::next() {
  auto& s = *state_;
  if (!s.started) {
    // Set before the wait, so a failed opening is not tried again. The next call then finds
    // finished set and returns nullopt, without touching the body that was never stored.
    s.started = true;
    auto opened = co_await s.http->open(s.request);
    if (!opened) {
      s.finished = true;
      co_return std::unexpected(transport_error(opened.error()));
    }
    if (opened->status() < 200 || opened->status() > 299) {
      s.finished = true;
      std::string body;
      // Collects the error text up to a limit that is tested before each read, so the last piece
      // may exceed it: 60 KiB followed by 10 KiB gives 70. A read failure here just ends the
      // collection, since the status matters more.
      while (body.size() < 64 * 1024) {
        auto piece = co_await opened->next();
        if (!piece || !*piece) break;
        body += **piece;
      }
      co_return std::unexpected(wire::http_error(opened->status(), body));
    }
    s.body.emplace(std::move(*opened));
    co_return std::optional<StreamEvent>(StreamStart{});
  }
  // A piece may end inside a message and yield no event, so reading goes on until something is
  // queued or the stream is over. Testing the queue before finished delivers the events that came
  // with the end.
  while (s.ready.empty()) {
    if (s.finished) co_return std::optional<StreamEvent>{};
    auto piece = co_await s.body->next();
    if (!piece) {
      s.finished = true;
      co_return std::unexpected(transport_error(piece.error()));
    }
    std::vector<StreamEvent> events;
    // An empty piece value marks the end of the body, which is when the decoder may add its
    // closing events.
    auto fed = *piece ? s.decoder->feed(**piece, events) : s.decoder->finish(events);
    if (!*piece) s.finished = true;
    // Events decoded from the same piece before the failure are dropped with the local vector;
    // only the error is returned.
    if (!fed) {
      s.finished = true;
      s.body->cancel();
      co_return std::unexpected(fed.error());
    }
    for (auto& e : events) {
      bool end = std::holds_alternative<StreamEnd>(e);
      s.ready.push_back(std::move(e));
      // Nothing after the protocol's end counts; stop reading the body.
      if (end) {
        s.finished = true;
        s.body->cancel();
        break;
      }
    }
  }
  StreamEvent event = std::move(s.ready.front());
  s.ready.pop_front();
  co_return std::optional<StreamEvent>(std::move(event));
}

ChatClient::ChatClient(std::shared_ptr<http::Client> http, TargetResolver resolver, ClientSettings settings)
    : http_(std::move(http)), resolver_(std::move(resolver)), settings_(settings) {}

// The resolver receives the default target and its result replaces it entirely, so it can change
// endpoint, auth, adapter and model. An empty resolver keeps the default.
ServiceTarget ChatClient::resolve_target(std::string_view model) const {
  auto target = default_target(model);
  return resolver_ ? resolver_(std::move(target)) : target;
}

// Parameters are taken by value because the coroutine can outlast the caller's arguments. The
// client itself is not copied and must stay alive while the call runs.
runtime::Task<Outcome<ChatResponse>> ChatClient::exec_chat(std::string model, ChatRequest request,
                                                           ChatOptions options) const {
  auto target = resolve_target(model);
  const auto& format = wire_format_for(target.kind);
  auto http_request = format.chat_request(target, request, options, false);
  if (!http_request) co_return std::unexpected(http_request.error());
  auto reply = co_await json_reply(*http_, std::move(*http_request), settings_, "invalid response");
  if (!reply) co_return std::unexpected(reply.error());
  auto answer = format.read_response(reply->body);
  if (!answer) co_return std::unexpected(answer.error());
  // Formats that read no model from the answer, such as Bedrock's, get the resolved target's name,
  // which may differ from the string the caller passed.
  if (answer->model.empty()) answer->model = target.model;
  if (options.capture_raw_body) answer->raw_body = std::move(reply->text);
  co_return std::move(*answer);
}

// Not a coroutine: it builds the request and returns without any network traffic. The stream
// shares ownership of the HTTP client, so it may outlive this object.
Outcome<ChatStream> ChatClient::exec_chat_stream(std::string model, ChatRequest request, ChatOptions options) const {
  auto target = resolve_target(model);
  const auto& format = wire_format_for(target.kind);
  auto http_request = format.chat_request(target, request, options, true);
  if (!http_request) return std::unexpected(http_request.error());
  // A stream may run long; only the connection set-up is bounded here.
  http_request->timeout = std::chrono::milliseconds(0);
  http_request->connect_timeout = settings_.connect_timeout;
  return ChatStream(http_, std::move(*http_request), format.stream_decoder());
}

runtime::Task<Outcome<std::vector<std::string>>> ChatClient::all_model_names(AdapterKind kind,
                                                                             std::optional<std::string> endpoint,
                                                                             AuthData auth) const {
  // An empty endpoint string counts as none. The resolver is not consulted here, since the caller
  // names adapter and auth directly.
  ServiceTarget target{endpoint && !endpoint->empty() ? *endpoint : default_endpoint(kind), std::move(auth), kind, ""};
  const auto& format = wire_format_for(kind);
  auto http_request = format.models_request(target);
  // The Bedrock kinds always leave here, before anything is sent.
  if (!http_request) co_return std::unexpected(http_request.error());
  auto reply = co_await json_reply(*http_, std::move(*http_request), settings_, "invalid model list");
  if (!reply) co_return std::unexpected(reply.error());
  co_return format.read_models(reply->body);
}

}  // namespace orvane::llm::chat_client
