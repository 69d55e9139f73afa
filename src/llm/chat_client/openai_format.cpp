// The OpenAI chat-completions protocol, spoken by OpenAI and by DeepSeek,
// OpenRouter, Groq, xAI, Together, Fireworks, Ollama, LM Studio, Mistral,
// Azure OpenAI (through a request override) and any compatible endpoint.
// Reasoning comes back as "reasoning_content" (DeepSeek) or "reasoning"
// (OpenRouter, Groq, Ollama); streamed tool-call pieces are joined per index
// and handed out whole when the answer finishes.
#include <map>

#include "llm/chat_client/wire_format.hpp"

namespace orvane::llm::chat_client {

namespace {

using namespace wire;

// Ollama's server speaks this protocol under "/v1/"; its usual base URL has
// no path.
std::string chat_base(const ServiceTarget& target) {
  std::string base = target.endpoint;
  // The test keeps the path from being added twice: a base that ends in "/v1/" stays as it is, one
  // that ends in the bare host and a slash gains "v1/". The final slash matters, because callers
  // append their path directly.
  if (target.kind == AdapterKind::Ollama && !base.ends_with("/v1/")) base += "v1/";
  return base;
}

// An empty key counts as no key, so local servers that need none get a request without an
// Authorization header.
http::Headers openai_auth_headers(const ServiceTarget& target) {
  http::Headers headers;
  if (const auto* key = api_key(target.auth); key && !key->empty())
    headers.push_back({"Authorization", "Bearer " + *key});
  return headers;
}

// The protocol carries arguments as a string of JSON, not as a nested object, hence
// arguments_text; arguments_value is its counterpart when answers are read.
Json tool_call_json(const ToolCall& call) {
  return Json{{"id", call.call_id},
              {"type", "function"},
              {"function", {{"name", call.fn_name}, {"arguments", arguments_text(call.fn_arguments)}}}};
}

// Three roles map to one object each and return from the switch. An assistant message leaves the
// switch and is put together from its parts below.
Json message_json(const ChatMessage& m) {
  switch (m.role) {
    case Role::System: return Json{{"role", "system"}, {"content", m.text()}};
    case Role::User: return Json{{"role", "user"}, {"content", m.text()}};
    case Role::Tool: return Json{{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.tool_content}};
    case Role::Assistant: break;
  }
  Json out{{"role", "assistant"}};
  std::string text;
  // Tells a message without any text part from one whose text is empty: the first is sent with
  // null content, the second with "".
  bool has_text = false;
  Json calls = Json::array();
  for (const auto& part : m.parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      text += t->text;
      has_text = true;
    } else if (const auto* r = std::get_if<ReasoningPart>(&part)) {
      out["reasoning_content"] = r->text;
    } else {
      // The remaining alternative must be a ToolCall; std::get throws on anything else, so a new
      // part type needs a branch of its own.
      calls.push_back(tool_call_json(std::get<ToolCall>(part)));
    }
  }
  out["content"] = has_text ? Json(text) : Json(nullptr);
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

// High and Max both become "high", so the two cannot be told apart in the request.
std::string_view effort_text(Effort effort) {
  switch (effort) {
    case Effort::Low: return "low";
    case Effort::Medium: return "medium";
    default: return "high";  // the protocol's highest
  }
}

// Counts are taken as reported and nothing is summed; a count the server leaves out stays unset.
ClientUsage openai_usage(const Json& u) {
  ClientUsage usage;
  usage.prompt_tokens = count(u, "prompt_tokens");
  usage.completion_tokens = count(u, "completion_tokens");
  usage.total_tokens = count(u, "total_tokens");
  // The nested details win. The flat cache count is looked at only when no details object is
  // there.
  if (const Json* d = member(u, "prompt_tokens_details"); d && d->is_object()) {
    usage.prompt_tokens_details = PromptTokensDetails{.cached_tokens = count(*d, "cached_tokens"),
                                                      .audio_tokens = count(*d, "audio_tokens")};
  } else if (auto hit = count(u, "prompt_cache_hit_tokens")) {
    usage.prompt_tokens_details = PromptTokensDetails{.cached_tokens = hit};  // DeepSeek
  }
  if (const Json* d = member(u, "completion_tokens_details"); d && d->is_object()) {
    usage.completion_tokens_details =
        CompletionTokensDetails{.accepted_prediction_tokens = count(*d, "accepted_prediction_tokens"),
                                .rejected_prediction_tokens = count(*d, "rejected_prediction_tokens"),
                                .reasoning_tokens = count(*d, "reasoning_tokens"),
                                .audio_tokens = count(*d, "audio_tokens")};
  }
  return usage;
}

// The first key that holds a string wins, so a server that sends both does not have its reasoning
// doubled. A null under the first key falls through to the second, but an empty string ends the
// search.
std::optional<std::string> reasoning_of(const Json& message) {
  for (auto key : {"reasoning_content", "reasoning"}) {
    if (const Json* r = member(message, key); r && r->is_string()) return r->get<std::string>();
  }
  return std::nullopt;
}

// Sends text and reasoning as they come and holds tool calls, usage and finish reason back until
// end(). That runs once, either on the [DONE] line or from finish().
class OpenAiDecoder final : public SseDecoder {
 public:
  // With no finish reason seen nothing is sent, so half-received tool calls of a broken-off answer
  // are not handed out as whole ones.
  Outcome<void> finish(std::vector<StreamEvent>& out) override {
    // Some compatible servers end the body after the finish reason without
    // the [DONE] line; that is still a finished answer.
    if (!ended_ && finish_reason_) end(out);
    return {};
  }

 protected:
  Outcome<void> on_data(std::string_view payload, std::vector<StreamEvent>& out) override {
    if (ended_) return {};
    // Must be tested before the parse: the marker is not valid JSON and would be skipped as a
    // malformed chunk.
    if (payload == "[DONE]") {
      end(out);
      return {};
    }
    Json chunk = Json::parse(payload, nullptr, false);
    if (chunk.is_discarded()) return {};
    if (const Json* e = member(chunk, "error")) {
      std::string message = e->is_object() ? text_of(*e, "message") : e->dump();
      return std::unexpected(error("stream error: " + message));
    }
    // Read before the check on "choices", because the usage chunk requested through
    // "include_usage" has an empty choices list and would otherwise be dropped by the return
    // below.
    if (const Json* u = member(chunk, "usage"); u && u->is_object()) usage_ = openai_usage(*u);
    const Json* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return {};
    const Json& choice = (*choices)[0];
    // Only remembered, not treated as the end, since the usage chunk can still follow. It is read
    // before the delta check so that a last chunk without a delta counts too.
    if (const Json* f = member(choice, "finish_reason"); f && f->is_string()) finish_reason_ = f->get<std::string>();
    const Json* delta = member(choice, "delta");
    if (!delta || !delta->is_object()) return {};
    if (auto r = reasoning_of(*delta); r && !r->empty()) out.push_back(ReasoningDelta{*r});
    if (const Json* c = member(*delta, "content"); c && c->is_string() && !c->get_ref<const std::string&>().empty())
      out.push_back(TextDelta{c->get<std::string>()});
    if (const Json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& piece : *calls) {
        // A piece without an index goes to call 0, so a server that leaves the index out has its
        // pieces joined into a single call.
        auto index = count(piece, "index").value_or(0);
        auto& call = calls_[index];
        // The id is replaced while name and arguments are appended. Pieces {"x": and 1} for the
        // same index join to {"x":1}, and later pieces without an id keep the first one.
        if (auto id = text_of(piece, "id"); !id.empty()) call.id = id;
        if (const Json* fn = member(piece, "function")) {
          call.name += text_of(*fn, "name");
          call.arguments += text_of(*fn, "arguments");
        }
      }
    }
    return {};
  }

 private:
  struct PendingCall {
    std::string id, name, arguments;
  };

  // The calls go out before the StreamEnd, and only now are their arguments converted, since
  // earlier the text may be incomplete. Setting ended_ stops both on_data and finish() from
  // sending a second end.
  void end(std::vector<StreamEvent>& out) {
    for (auto& [index, call] : calls_)
      out.push_back(ToolCallDelta{ToolCall{call.id, call.name, arguments_value(call.arguments)}});
    calls_.clear();
    out.push_back(StreamEnd{usage_, finish_reason_});
    ended_ = true;
  }

  // An ordered map, so calls are handed out by rising index whatever order their pieces arrived
  // in.
  std::map<std::int64_t, PendingCall> calls_;
  std::optional<ClientUsage> usage_;
  std::optional<std::string> finish_reason_;
  bool ended_ = false;
};

class OpenAiFormat final : public WireFormat {
 public:
  Outcome<http::Request> chat_request(const ServiceTarget& target, const ChatRequest& request,
                                      const ChatOptions& options, bool stream) const override {
    Json body{{"model", target.model}};
    Json messages = Json::array();
    for (const auto& m : request.messages) messages.push_back(message_json(m));
    body["messages"] = std::move(messages);
    if (options.temperature) body["temperature"] = *options.temperature;
    if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
    if (!request.tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : request.tools) {
        Json fn{{"name", t.name}};
        if (t.description) fn["description"] = *t.description;
        // A tool without parameters is declared as taking an object with no properties, so the
        // field is present for each tool.
        fn["parameters"] = t.parameters.value_or(Json{{"type", "object"}, {"properties", Json::object()}});
        if (t.strict) fn["strict"] = true;
        tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
      }
      body["tools"] = std::move(tools);
    }
    if (options.tool_choice) {
      switch (options.tool_choice->mode) {
        case ToolChoice::Mode::Auto: body["tool_choice"] = "auto"; break;
        case ToolChoice::Mode::None: body["tool_choice"] = "none"; break;
        case ToolChoice::Mode::Required: body["tool_choice"] = "required"; break;
        case ToolChoice::Mode::Named:
          // A single tool is forced with an object naming it, where the other modes are plain
          // strings.
          body["tool_choice"] = Json{{"type", "function"}, {"function", {{"name", options.tool_choice->name}}}};
          break;
      }
    }
    if (options.json_mode) body["response_format"] = Json{{"type", "json_object"}};
    if (options.reasoning_effort) body["reasoning_effort"] = effort_text(*options.reasoning_effort);
    // A request for a whole answer leaves "stream" out. Usage is asked for explicitly only when
    // streaming and only if the caller wants it; without it the StreamEnd may have no usage.
    if (stream) {
      body["stream"] = true;
      if (options.capture_usage) body["stream_options"] = Json{{"include_usage", true}};
    }
    return json_post(target, chat_base(target) + "chat/completions", body, openai_auth_headers(target));
  }

  // Needs at least one choice and reads only the first. A choice without a message object still
  // succeeds, with no texts or calls.
  Outcome<ChatResponse> read_response(const Json& body) const override {
    const Json* choices = member(body, "choices");
    if (!choices || !choices->is_array() || choices->empty())
      return std::unexpected(error("invalid response: no choices"));
    const Json& choice = (*choices)[0];
    ChatResponse response;
    response.model = text_of(body, "model");
    if (const Json* f = member(choice, "finish_reason"); f && f->is_string()) response.stop_reason = f->get<std::string>();
    if (const Json* message = member(choice, "message"); message && message->is_object()) {
      // Content is null when the answer consists of tool calls alone; texts then stays empty
      // instead of gaining an empty entry.
      if (const Json* c = member(*message, "content"); c && c->is_string()) response.texts.push_back(c->get<std::string>());
      response.reasoning_content = reasoning_of(*message);
      if (const Json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& c : *calls) {
          const Json* fn = member(c, "function");
          if (!fn) continue;
          const Json* args = member(*fn, "arguments");
          // Accepts three forms: missing arguments become an empty object, a string goes through
          // arguments_value, and arguments already sent as JSON are taken unchanged.
          Json value = !args ? Json::object() : args->is_string() ? arguments_value(args->get<std::string>()) : *args;
          response.tool_calls.push_back(ToolCall{text_of(c, "id"), text_of(*fn, "name"), std::move(value)});
        }
      }
    }
    if (const Json* u = member(body, "usage"); u && u->is_object()) response.usage = openai_usage(*u);
    return response;
  }

  std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<OpenAiDecoder>(); }

  Outcome<http::Request> models_request(const ServiceTarget& target) const override {
    return get(target, chat_base(target) + "models", openai_auth_headers(target));
  }

  Outcome<std::vector<std::string>> read_models(const Json& body) const override {
    return read_model_names(body, "data", "id");
  }
};

}  // namespace

// The instance is built on the first call, which the language makes thread-safe, and then shared;
// that works because the class has no data members.
const WireFormat& openai_format() {
  static const OpenAiFormat format;
  return format;
}

}  // namespace orvane::llm::chat_client
