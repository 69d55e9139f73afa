// Amazon Bedrock's Converse API: "model/<id>/converse" and, streamed,
// "model/<id>/converse-stream", whose body is AWS's binary event stream
// (length-prefixed messages with headers and CRC-32 checks) rather than SSE.
// Requests carry an API key as bearer (bedrock_api) or are signed with
// SigV4 from the default AWS credential chain (bedrock_sigv4).
#include <zlib.h>

#include <map>

#include "llm/chat_client/aws_sigv4.hpp"
#include "llm/chat_client/wire_format.hpp"

namespace orvane::llm::chat_client {

namespace {

using namespace wire;

// The cache details are created when either count is present, not when it is above zero: a
// reported cacheReadInputTokens of 0 still yields a details record, while a usage object without
// both cache members leaves it unset.
ClientUsage bedrock_usage(const Json& u) {
  ClientUsage usage;
  usage.prompt_tokens = count(u, "inputTokens");
  usage.completion_tokens = count(u, "outputTokens");
  usage.total_tokens = count(u, "totalTokens");
  auto read = count(u, "cacheReadInputTokens");
  auto write = count(u, "cacheWriteInputTokens");
  if (read || write) usage.prompt_tokens_details = PromptTokensDetails{.cache_creation_tokens = write, .cached_tokens = read};
  return usage;
}

// Reads a big-endian number, so the bytes 00 00 01 02 give 258. Each byte is widened before its
// shift because a plain int could not hold a first byte of 0x80 or more moved up by 24 bits. The
// caller guarantees four readable bytes.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// One decoded event-stream message: its string headers and payload.
struct EventMessage {
  // Holds string headers only; when a name occurs twice, the later value wins.
  std::map<std::string, std::string> headers;
  std::string payload;
};

// Splits AWS event-stream bytes into messages; checks both CRCs.
class EventStreamReader {
 public:
  // Pieces may be cut anywhere, even inside a length field; an incomplete message waits here for
  // later bytes.
  void push(std::string_view bytes) { buffer_.append(bytes); }

  // Yields a message, nullopt when more bytes are needed, or an error. Call it until nullopt,
  // since one push can complete several messages. An error leaves the buffer as it was, so the
  // reader does not resynchronise and later calls meet the same bytes again.
  Outcome<std::optional<EventMessage>> next() {
    if (buffer_.size() < 12) return std::optional<EventMessage>{};
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
    std::uint32_t total = be32(p), headers_len = be32(p + 4);
    // 16 is the smallest message: the 12-byte prelude plus the 4-byte closing checksum. Testing
    // total first keeps the unsigned total - 16 from wrapping round to a huge limit.
    if (total < 16 || headers_len > total - 16) return std::unexpected(error("event stream: bad prelude"));
    // The lengths are verified before the wait for the whole message; a corrupted total could
    // otherwise leave the reader waiting for bytes that never come.
    if (crc32(0, p, 8) != be32(p + 8)) return std::unexpected(error("event stream: prelude checksum mismatch"));
    if (buffer_.size() < total) return std::optional<EventMessage>{};
    if (crc32(0, p, total - 4) != be32(p + total - 4)) return std::unexpected(error("event stream: message checksum mismatch"));
    EventMessage message;
    // The headers lie between the prelude and the payload. With total 100 and headers_len 40 they
    // fill bytes 12 to 51, the payload takes the 44 bytes from 52 to 95, and the last 4 are the
    // checksum.
    std::size_t at = 12, end = 12 + headers_len;
    while (at < end) {
      std::size_t name_len = p[at++];
      // The extra 1 is the type byte that follows the name, so both reads below stay inside the
      // header block.
      if (at + name_len + 1 > end) return std::unexpected(error("event stream: bad header"));
      std::string name(buffer_.data() + at, name_len);
      at += name_len;
      unsigned char type = p[at++];
      std::size_t value_len = 0;
      // Values that are not strings are dropped later, but their width must still be known to find
      // the next header. An unknown type therefore has to fail: its length cannot be skipped.
      switch (type) {
        case 0: case 1: value_len = 0; break;
        case 2: value_len = 1; break;
        case 3: value_len = 2; break;
        case 4: value_len = 4; break;
        case 5: case 8: value_len = 8; break;
        case 9: value_len = 16; break;
        // Byte arrays and strings carry their own length in two big-endian bytes, which need a
        // bounds check before they are read.
        case 6: case 7:
          if (at + 2 > end) return std::unexpected(error("event stream: bad header"));
          value_len = (std::size_t(p[at]) << 8) | p[at + 1];
          at += 2;
          break;
        default: return std::unexpected(error("event stream: unknown header type"));
      }
      if (at + value_len > end) return std::unexpected(error("event stream: bad header"));
      if (type == 7) message.headers[name] = std::string(buffer_.data() + at, value_len);
      at += value_len;
    }
    message.payload.assign(buffer_.data() + end, total - 16 - headers_len);
    // Erasing comes last because p points into the buffer; the message already owns copies of its
    // headers and payload.
    buffer_.erase(0, total);
    return std::optional<EventMessage>(std::move(message));
  }

 private:
  std::string buffer_;
};

// Turns event-stream messages into stream events. Text and reasoning pass through as they arrive,
// tool calls are gathered per content block until the block stops, and the stop reason and usage
// are kept until finish, because they come in separate messages.
class BedrockDecoder final : public StreamDecoder {
 public:
  // Drains every complete message the new bytes allow, then returns with a partial one left in the
  // reader. The first bad message or service exception ends the loop.
  Outcome<void> feed(std::string_view bytes, std::vector<StreamEvent>& out) override {
    reader_.push(bytes);
    while (true) {
      auto message = reader_.next();
      if (!message) return std::unexpected(message.error());
      if (!*message) return {};
      if (auto handled = on_message(**message, out); !handled) return handled;
    }
  }

  // StreamEnd is given only if a messageStop was seen, so a body that broke off ends without one.
  // Waiting until the body's end lets a metadata message after messageStop still supply the usage.
  Outcome<void> finish(std::vector<StreamEvent>& out) override {
    if (stopped_) out.push_back(StreamEnd{usage_, stop_reason_});
    return {};
  }

 private:
  Outcome<void> on_message(const EventMessage& m, std::vector<StreamEvent>& out) {
    auto header = [&](const char* name) {
      auto it = m.headers.find(name);
      return it == m.headers.end() ? std::string() : it->second;
    };
    Json payload = Json::parse(m.payload, nullptr, false);
    // A message without a :message-type header lands here too, as the lookup then gives an empty
    // string. The error joins exception type and message, as in "throttlingException: Too many
    // requests"; a payload that is not JSON is quoted whole.
    if (header(":message-type") != "event") {
      auto message = payload.is_discarded() ? m.payload : text_of(payload, "message");
      return std::unexpected(error(header(":exception-type") + ": " + message));
    }
    if (payload.is_discarded()) return {};
    auto type = header(":event-type");
    // A missing index counts as block 0, so start, deltas and stop without one still meet in the
    // same entry.
    auto index = count(payload, "contentBlockIndex").value_or(0);
    if (type == "contentBlockStart") {
      if (const Json* start = member(payload, "start"))
        if (const Json* tool = member(*start, "toolUse")) tools_[index] = {text_of(*tool, "toolUseId"), text_of(*tool, "name"), ""};
    } else if (type == "contentBlockDelta") {
      const Json* delta = member(payload, "delta");
      if (!delta) return {};
      if (auto t = text_of(*delta, "text"); !t.empty()) out.push_back(TextDelta{t});
      // The input comes as fragments of JSON text, such as {"ci and ty":"Oslo"}, which cannot be
      // parsed singly; they are joined here and turned into a value when the block stops.
      if (const Json* tool = member(*delta, "toolUse")) tools_[index].arguments += text_of(*tool, "input");
      if (const Json* r = member(*delta, "reasoningContent")) {
        if (auto t = text_of(*r, "text"); !t.empty()) out.push_back(ReasoningDelta{t});
        if (auto s = text_of(*r, "signature"); !s.empty()) out.push_back(ThoughtSignature{s});
      }
    } else if (type == "contentBlockStop") {
      // Text and reasoning blocks stop as well but have no entry, so nothing is sent for them.
      // Erasing the entry keeps a reused index from adding to an old call.
      if (auto it = tools_.find(index); it != tools_.end()) {
        out.push_back(ToolCallDelta{ToolCall{it->second.id, it->second.name, arguments_value(it->second.arguments)}});
        tools_.erase(it);
      }
    } else if (type == "messageStop") {
      stopped_ = true;
      if (auto reason = text_of(payload, "stopReason"); !reason.empty()) stop_reason_ = reason;
    } else if (type == "metadata") {
      if (const Json* u = member(payload, "usage"); u && u->is_object()) usage_ = bedrock_usage(*u);
    }
    return {};
  }

  struct PendingTool {
    std::string id, name, arguments;
  };
  EventStreamReader reader_;
  // Keyed by contentBlockIndex, so fragments of different blocks may interleave without mixing.
  std::map<std::int64_t, PendingTool> tools_;
  std::optional<ClientUsage> usage_;
  std::optional<std::string> stop_reason_;
  bool stopped_ = false;
};

// Reasoning goes back as an ordinary text block. Tool input has to be a JSON object, so any other
// value is wrapped: [1,2] becomes {"value":[1,2]}.
Json content_block(const ContentPart& part) {
  if (const auto* t = std::get_if<TextPart>(&part)) return Json{{"text", t->text}};
  if (const auto* r = std::get_if<ReasoningPart>(&part)) return Json{{"text", r->text}};
  const auto& call = std::get<ToolCall>(part);
  Json input = call.fn_arguments.is_object() ? call.fn_arguments : Json{{"value", call.fn_arguments}};
  return Json{{"toolUse", {{"toolUseId", call.call_id}, {"name", call.fn_name}, {"input", input}}}};
}

class BedrockFormat final : public WireFormat {
 public:
  // Builds the body, then the URL and headers, and signs last. System messages move out of the
  // turn list into their own member, and tool results travel as user turns because Converse knows
  // only the user and assistant roles.
  Outcome<http::Request> chat_request(const ServiceTarget& target, const ChatRequest& request,
                                      const ChatOptions& options, bool stream) const override {
    Json body = Json::object();
    Json system = Json::array();
    Json messages = Json::array();
    for (const auto& m : request.messages) {
      switch (m.role) {
        case Role::System: system.push_back(Json{{"text", m.text()}}); break;
        case Role::User: append_turn(messages, "content", "user", Json{{"text", m.text()}}); break;
        case Role::Tool:
          append_turn(messages, "content", "user",
                      Json{{"toolResult",
                            {{"toolUseId", m.tool_call_id}, {"content", Json::array({Json{{"text", m.tool_content}}})}}}});
          break;
        case Role::Assistant:
          for (const auto& part : m.parts) {
            // An empty reasoning part would otherwise become an empty text block in the assistant
            // turn.
            if (const auto* r = std::get_if<ReasoningPart>(&part); r && r->text.empty()) continue;
            append_turn(messages, "content", "assistant", content_block(part));
          }
          break;
      }
    }
    body["messages"] = std::move(messages);
    if (!system.empty()) body["system"] = std::move(system);
    Json inference = Json::object();
    if (options.max_tokens) inference["maxTokens"] = *options.max_tokens;
    if (options.temperature) inference["temperature"] = *options.temperature;
    if (!inference.empty()) body["inferenceConfig"] = std::move(inference);
    if (!request.tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : request.tools) {
        // Converse expects an input schema for each tool, so one without parameters gets the bare
        // {"type":"object"}.
        Json spec{{"name", t.name}, {"inputSchema", {{"json", t.parameters.value_or(Json{{"type", "object"}})}}}};
        if (t.description) spec["description"] = *t.description;
        tools.push_back(Json{{"toolSpec", std::move(spec)}});
      }
      Json config{{"tools", std::move(tools)}};
      if (options.tool_choice) {
        switch (options.tool_choice->mode) {
          case ToolChoice::Mode::Auto: config["toolChoice"] = Json{{"auto", Json::object()}}; break;
          case ToolChoice::Mode::Required: config["toolChoice"] = Json{{"any", Json::object()}}; break;
          case ToolChoice::Mode::Named: config["toolChoice"] = Json{{"tool", {{"name", options.tool_choice->name}}}}; break;
          case ToolChoice::Mode::None: break;  // Converse has no "none": the tools stay, unforced
        }
      }
      body["toolConfig"] = std::move(config);
    }
    // The endpoint must end in "/", as the path is appended directly. Slashes in the model are
    // encoded too, so that an id like a/b:0 stays one path segment, a%2Fb%3A0.
    std::string url = target.endpoint + "model/" + aws::uri_encode(target.model, false) +
                      (stream ? "/converse-stream" : "/converse");
    http::Headers auth;
    if (target.kind == AdapterKind::BedrockApiKey)
      if (const auto* key = api_key(target.auth)) auth.push_back({"Authorization", "Bearer " + *key});
    auto http_request = json_post(target, std::move(url), body, std::move(auth));
    if (stream) http_request.headers.push_back({"Accept", "application/vnd.amazon.eventstream"});
    // Signing applies only when the target carries no auth of its own. The credential chain is
    // consulted for each request, so changed credentials take effect on the next call.
    if (target.kind == AdapterKind::BedrockSigV4 && std::holds_alternative<NoAuth>(target.auth)) {
      auto credentials = aws::default_credential_chain();
      if (!credentials) return std::unexpected(error("auth: no AWS credentials found in the default credential chain"));
      // The signature covers the headers present at this point, so Accept has to be added before
      // it, and any signed part changed afterwards would make AWS reject the request.
      aws::sign_request(http_request, *credentials, aws::region_for(target.endpoint), "bedrock",
                        std::chrono::system_clock::now());
    }
    return http_request;
  }

  Outcome<ChatResponse> read_response(const Json& body) const override {
    const Json* output = member(body, "output");
    const Json* message = output ? member(*output, "message") : nullptr;
    const Json* content = message ? member(*message, "content") : nullptr;
    // Only a missing or non-array content is an error; an empty array gives a response without
    // texts or tool calls.
    if (!content || !content->is_array()) return std::unexpected(error("invalid response: no output message"));
    ChatResponse response;
    if (auto reason = text_of(body, "stopReason"); !reason.empty()) response.stop_reason = reason;
    for (const auto& block : *content) {
      // Each block is read as one kind, tested in this order; a block of another kind is skipped.
      if (const Json* t = member(block, "text"); t && t->is_string()) {
        response.texts.push_back(t->get<std::string>());
      } else if (const Json* tool = member(block, "toolUse")) {
        const Json* input = member(*tool, "input");
        response.tool_calls.push_back(ToolCall{text_of(*tool, "toolUseId"), text_of(*tool, "name"), input ? *input : Json::object()});
      } else if (const Json* r = member(block, "reasoningContent")) {
        // Several reasoning blocks run together into one string with no separator; without any,
        // the field stays unset rather than empty.
        if (const Json* rt = member(*r, "reasoningText"))
          response.reasoning_content = response.reasoning_content.value_or("") + text_of(*rt, "text");
      }
    }
    if (const Json* u = member(body, "usage"); u && u->is_object()) response.usage = bedrock_usage(*u);
    return response;
  }

  std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<BedrockDecoder>(); }

  Outcome<http::Request> models_request(const ServiceTarget&) const override {
    // The runtime endpoint does not list models; the control plane is another host.
    return std::unexpected(error("model listing is not offered for bedrock"));
  }

  Outcome<std::vector<std::string>> read_models(const Json&) const override {
    return std::unexpected(error("model listing is not offered for bedrock"));
  }
};

}  // namespace

// The format holds no state, so one instance serves all callers. The local static is initialised
// once even under concurrent first calls, and the reference stays valid until program exit.
const WireFormat& bedrock_format() {
  static const BedrockFormat format;
  return format;
}

}  // namespace orvane::llm::chat_client
