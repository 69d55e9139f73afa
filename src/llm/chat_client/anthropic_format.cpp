// The Anthropic messages protocol. System texts go to "system"; tool results
// travel as "tool_result" blocks of a user turn, and consecutive turns of one
// role are merged, as the protocol requires alternating roles. A reasoning
// effort switches extended thinking on with a budget below max_tokens.
#include <map>

#include "llm/chat_client/wire_format.hpp"

namespace orvane::llm::chat_client {

namespace {

using namespace wire;

constexpr std::string_view kVersion = "2023-06-01";
constexpr std::uint32_t kDefaultMaxTokens = 4096;

// A target without a key still gets the version header; only "x-api-key" is left out.
http::Headers anthropic_auth_headers(const ServiceTarget& target) {
  http::Headers headers{{"anthropic-version", std::string(kVersion)}};
  if (const auto* key = api_key(target.auth)) headers.push_back({"x-api-key", *key});
  return headers;
}

// Tokens set aside for thinking at each effort. The return after the switch only serves a value
// outside the enum.
std::uint32_t thinking_budget(Effort effort) {
  switch (effort) {
    case Effort::Low: return 1024;
    case Effort::Medium: return 4096;
    case Effort::High: return 16000;
    case Effort::Max: return 32000;
  }
  return 1024;
}

// Folds one usage object into the counts known so far, so a stream can report its input first and
// its output later. The protocol counts cached tokens apart from "input_tokens", so they are added
// back: 10 input, 200 created and 3000 read give 3210 prompt tokens.
ClientUsage anthropic_usage(const Json& u, ClientUsage usage = {}) {
  auto input = count(u, "input_tokens");
  auto created = count(u, "cache_creation_input_tokens");
  auto read = count(u, "cache_read_input_tokens");
  // Without "input_tokens" the earlier prompt count stays, which is what keeps it when a later
  // event carries only the output count.
  if (input) usage.prompt_tokens = *input + created.value_or(0) + read.value_or(0);
  if (auto output = count(u, "output_tokens")) usage.completion_tokens = output;
  if (created || read) {
    PromptTokensDetails d{.cache_creation_tokens = created, .cached_tokens = read};
    if (const Json* c = member(u, "cache_creation"); c && c->is_object()) {
      CacheCreationDetails cache{count(*c, "ephemeral_5m_input_tokens"), count(*c, "ephemeral_1h_input_tokens")};
      if (cache.ephemeral_5m_tokens || cache.ephemeral_1h_tokens) d.cache_creation_details = cache;
    }
    usage.prompt_tokens_details = d;
  }
  // Recomputed on each call from the merged counts, so the total follows the newest output count;
  // it stays unset until both sides are known.
  if (usage.prompt_tokens && usage.completion_tokens) usage.total_tokens = *usage.prompt_tokens + *usage.completion_tokens;
  return usage;
}

class AnthropicDecoder final : public SseDecoder {
 public:
  // Adds no event of its own: the closing StreamEnd comes from "message_stop" in `on_data`.
  Outcome<void> finish(std::vector<StreamEvent>&) override { return {}; }

 protected:
  // Handles one event by its "type". Text and reasoning are passed on at once, while tool calls,
  // usage and the stop reason are gathered in the members until the event that completes them.
  // Unknown types fall through and are ignored.
  Outcome<void> on_data(std::string_view payload, std::vector<StreamEvent>& out) override {
    if (ended_) return {};
    // Parsed without exceptions; a payload that is not JSON is skipped and the stream goes on.
    Json event = Json::parse(payload, nullptr, false);
    if (event.is_discarded()) return {};
    auto type = text_of(event, "type");
    if (type == "message_start") {
      if (const Json* m = member(event, "message"))
        if (const Json* u = member(*m, "usage"); u && u->is_object()) usage_ = anthropic_usage(*u);
    } else if (type == "content_block_start") {
      const Json* block = member(event, "content_block");
      // Id and name come only with the block's start, so they are kept here under the block's
      // index while the arguments arrive in pieces.
      if (block && text_of(*block, "type") == "tool_use")
        tools_[count(event, "index").value_or(0)] = {text_of(*block, "id"), text_of(*block, "name"), ""};
    } else if (type == "content_block_delta") {
      const Json* delta = member(event, "delta");
      if (!delta) return {};
      auto kind = text_of(*delta, "type");
      if (kind == "text_delta") out.push_back(TextDelta{text_of(*delta, "text")});
      else if (kind == "thinking_delta") out.push_back(ReasoningDelta{text_of(*delta, "thinking")});
      else if (kind == "signature_delta") out.push_back(ThoughtSignature{text_of(*delta, "signature")});
      else if (kind == "input_json_delta") tools_[count(event, "index").value_or(0)].arguments += text_of(*delta, "partial_json");
    } else if (type == "content_block_stop") {
      // Text and thinking blocks stop too; they have no entry in `tools_` and produce nothing
      // here.
      auto it = tools_.find(count(event, "index").value_or(0));
      if (it != tools_.end()) {
        // Despite the event's name this is the whole call, emitted once; erasing the entry keeps a
        // repeated stop from emitting it again.
        out.push_back(ToolCallDelta{ToolCall{it->second.id, it->second.name, arguments_value(it->second.arguments)}});
        tools_.erase(it);
      }
    } else if (type == "message_delta") {
      // Starts from the usage of "message_start", so the prompt counts survive an update that
      // lacks them.
      if (const Json* u = member(event, "usage"); u && u->is_object()) usage_ = anthropic_usage(*u, usage_.value_or(ClientUsage{}));
      if (const Json* d = member(event, "delta")) {
        if (auto reason = text_of(*d, "stop_reason"); !reason.empty()) stop_reason_ = reason;
      }
    } else if (type == "message_stop") {
      // Usage and stop reason must have been collected by now, as this is the one place that hands
      // them over. Later payloads are dropped by the check on `ended_`.
      out.push_back(StreamEnd{usage_, stop_reason_});
      ended_ = true;
    } else if (type == "error") {
      const Json* e = member(event, "error");
      // The parentheses make the fallback cover only the details: the text reads "stream error:
      // type: message", or just the prefix when the event has no error object.
      return std::unexpected(error("stream error: " + (e ? text_of(*e, "type") + ": " + text_of(*e, "message") : std::string())));
    }
    return {};
  }

 private:
  struct PendingTool {
    std::string id, name, arguments;
  };
  // Tool blocks begun but not yet stopped, by block index; an event without an index counts as
  // block 0.
  std::map<std::int64_t, PendingTool> tools_;
  std::optional<ClientUsage> usage_;
  std::optional<std::string> stop_reason_;
  bool ended_ = false;
};

class AnthropicFormat final : public WireFormat {
 public:
  // Builds the body in one pass over the messages, then adds the options. Thinking has to be
  // settled before temperature, because the latter is sent only when the former is absent.
  Outcome<http::Request> chat_request(const ServiceTarget& target, const ChatRequest& request,
                                      const ChatOptions& options, bool stream) const override {
    Json body{{"model", target.model}};
    std::string system;
    Json messages = Json::array();
    for (const auto& m : request.messages) {
      switch (m.role) {
        // System messages are collected from any position in the conversation, since the protocol
        // has no system turn among its messages.
        case Role::System: append_system_text(system, m.text()); break;
        case Role::User: append_turn(messages, "content", "user", Json{{"type", "text"}, {"text", m.text()}}); break;
        case Role::Tool:
          append_turn(messages, "content", "user",
                      Json{{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.tool_content}});
          break;
        case Role::Assistant:
          for (const auto& part : m.parts) {
            if (const auto* t = std::get_if<TextPart>(&part)) {
              append_turn(messages, "content", "assistant", Json{{"type", "text"}, {"text", t->text}});
            } else if (const auto* r = std::get_if<ReasoningPart>(&part)) {
              // Without its signature a thinking block is refused; send it as text.
              if (!r->text.empty()) append_turn(messages, "content", "assistant", Json{{"type", "text"}, {"text", r->text}});
            } else {
              const auto& call = std::get<ToolCall>(part);
              // The protocol takes only an object as tool input, so any other value is wrapped: 5
              // becomes {"value": 5}.
              Json input = call.fn_arguments.is_object() ? call.fn_arguments : Json{{"value", call.fn_arguments}};
              append_turn(messages, "content", "assistant",
                          Json{{"type", "tool_use"}, {"id", call.call_id}, {"name", call.fn_name}, {"input", input}});
            }
          }
          break;
      }
    }
    if (!system.empty()) body["system"] = system;
    body["messages"] = std::move(messages);
    // The protocol requires "max_tokens" in each request, hence a default when the caller sets
    // none.
    auto max_tokens = options.max_tokens.value_or(kDefaultMaxTokens);
    body["max_tokens"] = max_tokens;
    if (options.reasoning_effort) {
      auto budget = thinking_budget(*options.reasoning_effort);
      // The budget must stay below max_tokens, otherwise thinking is left out without an error.
      // With the default of 4096, Low (1024) enables it but Medium (4096) does not; High needs a
      // max_tokens above 16000.
      if (budget < max_tokens) body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", budget}};
    }
    // Extended thinking takes no temperature of its own.
    if (options.temperature && !body.contains("thinking")) body["temperature"] = *options.temperature;
    if (!request.tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : request.tools) {
        // "input_schema" is mandatory, so a tool without parameters gets the schema of a plain
        // object.
        Json tool{{"name", t.name}, {"input_schema", t.parameters.value_or(Json{{"type", "object"}})}};
        if (t.description) tool["description"] = *t.description;
        tools.push_back(std::move(tool));
      }
      body["tools"] = std::move(tools);
    }
    if (options.tool_choice) {
      switch (options.tool_choice->mode) {
        case ToolChoice::Mode::Auto: body["tool_choice"] = Json{{"type", "auto"}}; break;
        case ToolChoice::Mode::None: body["tool_choice"] = Json{{"type", "none"}}; break;
        // The protocol's word for "must call some tool" is "any".
        case ToolChoice::Mode::Required: body["tool_choice"] = Json{{"type", "any"}}; break;
        case ToolChoice::Mode::Named: body["tool_choice"] = Json{{"type", "tool"}, {"name", options.tool_choice->name}}; break;
      }
    }
    if (stream) body["stream"] = true;
    // The path is appended directly, so the endpoint has to end with a slash.
    return json_post(target, target.endpoint + "messages", body, anthropic_auth_headers(target));
  }

  // Reads a complete, unstreamed answer. Only a missing or non-array "content" is an error; blocks
  // of other types are passed over.
  Outcome<ChatResponse> read_response(const Json& body) const override {
    const Json* content = member(body, "content");
    if (!content || !content->is_array()) return std::unexpected(error("invalid response: no content"));
    ChatResponse response;
    response.model = text_of(body, "model");
    if (auto reason = text_of(body, "stop_reason"); !reason.empty()) response.stop_reason = reason;
    for (const auto& block : *content) {
      auto type = text_of(block, "type");
      if (type == "text") {
        response.texts.push_back(text_of(block, "text"));
      } else if (type == "thinking") {
        // Several thinking blocks are joined without a separator; with none, the field stays unset
        // rather than empty.
        response.reasoning_content = response.reasoning_content.value_or("") + text_of(block, "thinking");
      } else if (type == "tool_use") {
        // A call without input gets an empty object, so callers still find an object to read
        // arguments from.
        const Json* input = member(block, "input");
        response.tool_calls.push_back(
            ToolCall{text_of(block, "id"), text_of(block, "name"), input ? *input : Json::object()});
      }
    }
    if (const Json* u = member(body, "usage"); u && u->is_object()) response.usage = anthropic_usage(*u);
    return response;
  }

  std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<AnthropicDecoder>(); }

  Outcome<http::Request> models_request(const ServiceTarget& target) const override {
    // Asks for up to 1000 models in a single page, as no following page is requested.
    return get(target, target.endpoint + "models?limit=1000", anthropic_auth_headers(target));
  }

  Outcome<std::vector<std::string>> read_models(const Json& body) const override {
    return read_model_names(body, "data", "id");
  }
};

}  // namespace

// The format holds no state, so one shared instance serves all callers; state belonging to a
// stream lives in the decoder made for it.
const WireFormat& anthropic_format() {
  static const AnthropicFormat format;
  return format;
}

}  // namespace orvane::llm::chat_client
