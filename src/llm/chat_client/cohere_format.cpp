// Cohere's v2 chat protocol: chat-completions-like messages and tools, text
// and thinking as typed content items, usage under "usage.tokens", and a
// typed SSE stream ("content-delta", "tool-call-start/delta/end",
// "message-end"). Models are listed by the v1 API.
#include "llm/chat_client/wire_format.hpp"

namespace orvane::llm::chat_client {

namespace {

using namespace wire;

// Adds the bearer header only for a key that is present and non-empty, so a target without a key
// sends no Authorization header at all rather than a bare "Bearer ". Both chat_request and
// models_request use it.
http::Headers cohere_auth_headers(const ServiceTarget& target) {
  http::Headers headers;
  if (const auto* key = api_key(target.auth); key && !key->empty()) headers.push_back({"Authorization", "Bearer " + *key});
  return headers;
}

// Reads "tokens" first and turns to "billed_units" only when "tokens" is missing or not an object.
// The total is derived here: 12 input and 30 output tokens give 42, but if either count is missing
// the total stays unset instead of passing off a partial sum.
ClientUsage cohere_usage(const Json& u) {
  ClientUsage usage;
  const Json* tokens = member(u, "tokens");
  if (!tokens || !tokens->is_object()) tokens = member(u, "billed_units");
  if (!tokens) return usage;
  usage.prompt_tokens = count(*tokens, "input_tokens");
  usage.completion_tokens = count(*tokens, "output_tokens");
  if (usage.prompt_tokens && usage.completion_tokens) usage.total_tokens = *usage.prompt_tokens + *usage.completion_tokens;
  return usage;
}

// Serves complete answers only; the decoder builds its calls from stream events. A call without
// "function" is kept, with an empty name and empty argument text.
ToolCall read_call(const Json& c) {
  const Json* fn = member(c, "function");
  std::string name = fn ? text_of(*fn, "name") : std::string();
  std::string args = fn ? text_of(*fn, "arguments") : std::string();
  return ToolCall{text_of(c, "id"), std::move(name), arguments_value(args)};
}

class CohereDecoder final : public SseDecoder {
 public:
  // Adds nothing, because the StreamEnd comes from the "message-end" event in on_data. A body that
  // stops before that event yields no StreamEnd from this decoder.
  Outcome<void> finish(std::vector<StreamEvent>&) override { return {}; }

 protected:
  // Handles one event per payload, chosen by its type. Text and reasoning go out at once, while a
  // tool call is gathered in pending_ from its start event to its end event. Types not named here
  // succeed without output.
  Outcome<void> on_data(std::string_view payload, std::vector<StreamEvent>& out) override {
    if (ended_) return {};
    // The false argument turns parse exceptions off, so a malformed payload comes back as a
    // discarded value and is skipped while the stream goes on.
    Json event = Json::parse(payload, nullptr, false);
    if (event.is_discarded()) return {};
    auto type = text_of(event, "type");
    const Json* delta = member(event, "delta");
    // Stays null when the event has no delta or no message. The branches that read the message
    // test for it; "tool-call-end" and "message-end" do their work without one.
    const Json* message = delta ? member(*delta, "message") : nullptr;
    if (type == "content-delta" && message) {
      const Json* content = member(*message, "content");
      if (!content) return {};
      if (auto t = text_of(*content, "text"); !t.empty()) out.push_back(TextDelta{t});
      if (auto t = text_of(*content, "thinking"); !t.empty()) out.push_back(ReasoningDelta{t});
    } else if (type == "tool-plan-delta" && message) {
      if (auto t = text_of(*message, "tool_plan"); !t.empty()) out.push_back(ReasoningDelta{t});
    } else if (type == "tool-call-start" && message) {
      if (const Json* c = member(*message, "tool_calls")) {
        const Json* fn = member(*c, "function");
        // Replaces the whole record, so nothing of an earlier call can leak into this one. There
        // is one slot and no index is read, so calls must arrive one after another.
        pending_ = Pending{text_of(*c, "id"), fn ? text_of(*fn, "name") : "", fn ? text_of(*fn, "arguments") : ""};
      }
    } else if (type == "tool-call-delta" && message) {
      if (const Json* c = member(*message, "tool_calls"))
        if (const Json* fn = member(*c, "function")) pending_.arguments += text_of(*fn, "arguments");
    } else if (type == "tool-call-end") {
      // A fragment of the arguments is not valid JSON by itself, so the text is converted only
      // here, once joined: {"n": followed by 1} becomes {"n":1}.
      out.push_back(ToolCallDelta{ToolCall{pending_.id, pending_.name, arguments_value(pending_.arguments)}});
      pending_ = {};
    } else if (type == "message-end") {
      StreamEnd end;
      if (delta) {
        if (const Json* u = member(*delta, "usage"); u && u->is_object()) end.usage = cohere_usage(*u);
        if (auto reason = text_of(*delta, "finish_reason"); !reason.empty()) end.stop_reason = reason;
      }
      // The end is sent even when the event has no delta; usage and stop reason are then simply
      // unset.
      out.push_back(std::move(end));
      // From here on_data ignores further payloads, so one decoder gives at most one StreamEnd and
      // cannot be reused for a second stream.
      ended_ = true;
    }
    return {};
  }

 private:
  struct Pending {
    std::string id, name, arguments;
  } pending_;
  bool ended_ = false;
};

// Holds no state of its own, which lets one const instance serve all requests; what a stream must
// remember lives in the CohereDecoder made for it.
class CohereFormat final : public WireFormat {
 public:
  Outcome<http::Request> chat_request(const ServiceTarget& target, const ChatRequest& request,
                                      const ChatOptions& options, bool stream) const override {
    Json body{{"model", target.model}, {"stream", stream}};
    Json messages = Json::array();
    for (const auto& m : request.messages) {
      switch (m.role) {
        case Role::System: messages.push_back(Json{{"role", "system"}, {"content", m.text()}}); break;
        case Role::User: messages.push_back(Json{{"role", "user"}, {"content", m.text()}}); break;
        case Role::Tool:
          messages.push_back(Json{{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.tool_content}});
          break;
        case Role::Assistant: {
          Json out{{"role", "assistant"}};
          std::string text;
          Json calls = Json::array();
          // Text parts are joined into one string and tool calls gathered into one array, so their
          // order relative to each other is not kept. Any other part, such as reasoning, matches
          // neither test and is not sent back.
          for (const auto& part : m.parts) {
            if (const auto* t = std::get_if<TextPart>(&part)) text += t->text;
            else if (const auto* c = std::get_if<ToolCall>(&part))
              calls.push_back(Json{{"id", c->call_id},
                                   {"type", "function"},
                                   {"function", {{"name", c->fn_name}, {"arguments", arguments_text(c->fn_arguments)}}}});
          }
          if (!text.empty()) out["content"] = text;
          if (!calls.empty()) out["tool_calls"] = std::move(calls);
          messages.push_back(std::move(out));
          break;
        }
      }
    }
    body["messages"] = std::move(messages);
    if (options.temperature) body["temperature"] = *options.temperature;
    if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
    if (options.json_mode) body["response_format"] = Json{{"type", "json_object"}};
    if (!request.tools.empty()) {
      Json tools = Json::array();
      for (const auto& t : request.tools) {
        // A tool without parameters still gets a schema, a bare object type, so "parameters" is
        // present for each tool.
        Json fn{{"name", t.name}, {"parameters", t.parameters.value_or(Json{{"type", "object"}})}};
        if (t.description) fn["description"] = *t.description;
        tools.push_back(Json{{"type", "function"}, {"function", std::move(fn)}});
      }
      body["tools"] = std::move(tools);
      // The flag covers the whole request here, not a single tool, and the first tool decides it.
      // The front() call relies on the check above that the list is not empty.
      if (request.tools.front().strict) body["strict_tools"] = true;
    }
    if (options.tool_choice) {
      // Auto is expressed by leaving the field out. Required and Named both become "REQUIRED", so
      // the name in a Named choice is not sent.
      if (options.tool_choice->mode == ToolChoice::Mode::None) body["tool_choice"] = "NONE";
      else if (options.tool_choice->mode != ToolChoice::Mode::Auto) body["tool_choice"] = "REQUIRED";
    }
    // Any effort level just turns thinking on; the level itself is not passed along.
    if (options.reasoning_effort) body["thinking"] = Json{{"type", "enabled"}};
    return json_post(target, target.endpoint + "v2/chat", body, cohere_auth_headers(target));
  }

  // Only a missing "message" object is an error. Content, tool calls, finish reason and usage are
  // each optional and leave their field unset or empty.
  Outcome<ChatResponse> read_response(const Json& body) const override {
    const Json* message = member(body, "message");
    if (!message || !message->is_object()) return std::unexpected(error("invalid response: no message"));
    ChatResponse response;
    if (auto reason = text_of(body, "finish_reason"); !reason.empty()) response.stop_reason = reason;
    if (const Json* content = member(*message, "content"); content && content->is_array()) {
      for (const auto& item : *content) {
        auto type = text_of(item, "type");
        if (type == "text") response.texts.push_back(text_of(item, "text"));
        else if (type == "thinking") response.reasoning_content = response.reasoning_content.value_or("") + text_of(item, "thinking");
      }
    }
    // The plan stands in as reasoning only when no thinking item was read above, so this must come
    // after the content loop.
    if (auto plan = text_of(*message, "tool_plan"); !plan.empty() && !response.reasoning_content) response.reasoning_content = plan;
    if (const Json* calls = member(*message, "tool_calls"); calls && calls->is_array())
      for (const auto& c : *calls) response.tool_calls.push_back(read_call(c));
    if (const Json* u = member(body, "usage"); u && u->is_object()) response.usage = cohere_usage(*u);
    return response;
  }

  std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<CohereDecoder>(); }

  Outcome<http::Request> models_request(const ServiceTarget& target) const override {
    return get(target, target.endpoint + "v1/models?page_size=1000&endpoint=chat", cohere_auth_headers(target));
  }

  Outcome<std::vector<std::string>> read_models(const Json& body) const override {
    return read_model_names(body, "models", "name");
  }
};

}  // namespace

const WireFormat& cohere_format() {
  static const CohereFormat format;
  return format;
}

}  // namespace orvane::llm::chat_client
