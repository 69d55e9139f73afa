// The Google generateContent protocol, for Gemini (an API key in
// "x-goog-api-key") and Vertex AI (the project's regional or global endpoint;
// an OAuth access token as bearer, any other key as API key). Function
// responses name the function, not the call, so tool results look the name
// up among the request's earlier tool calls. A stream is SSE ("alt=sse")
// without an end marker: the body's end after a finish reason is the end.
#include <map>

#include "llm/chat_client/wire_format.hpp"

namespace orvane::llm::chat_client {

namespace {

using namespace wire;

// The prefix test applies to Vertex alone: a Gemini key goes into "x-goog-api-key" whatever it
// starts with. Exactly one of the two headers is set, or none when the key is missing or empty.
http::Headers gemini_auth_headers(const ServiceTarget& target) {
  http::Headers headers;
  const auto* key = api_key(target.auth);
  if (!key || key->empty()) return headers;
  // Google's OAuth access tokens start "ya29."; everything else is an API key.
  if (target.kind == AdapterKind::Vertex && key->starts_with("ya29.")) headers.push_back({"Authorization", "Bearer " + *key});
  else headers.push_back({"x-goog-api-key", *key});
  return headers;
}

// The endpoint must end in a slash, since the path is appended as it is. For model "m1" Vertex
// gets "publishers/google/models/m1" and Gemini "models/m1" after the endpoint; chat_request then
// adds the method after a colon.
std::string model_path(const ServiceTarget& target) {
  if (target.kind == AdapterKind::Vertex) return target.endpoint + "publishers/google/models/" + target.model;
  return target.endpoint + "models/" + target.model;
}

// Turns the effort level into the token budget sent as "thinkingBudget". The return after the
// switch covers a value outside the enum and treats it like Max.
std::int64_t thinking_budget(Effort effort) {
  switch (effort) {
    case Effort::Low: return 1024;
    case Effort::Medium: return 8192;
    case Effort::High: return 24576;
    case Effort::Max: return -1;  // dynamic: as much as the model wants
  }
  return -1;
}

// The service counts thoughts apart from the answer, so they are added up: 100 candidate and 40
// thought tokens give 140 completion tokens, of which 40 are reasoning. With both counts missing
// the sum stays unset rather than 0. The total is taken as reported.
ClientUsage gemini_usage(const Json& u) {
  ClientUsage usage;
  usage.prompt_tokens = count(u, "promptTokenCount");
  auto candidates = count(u, "candidatesTokenCount");
  auto thoughts = count(u, "thoughtsTokenCount");
  if (candidates || thoughts) usage.completion_tokens = candidates.value_or(0) + thoughts.value_or(0);
  usage.total_tokens = count(u, "totalTokenCount");
  if (auto cached = count(u, "cachedContentTokenCount")) usage.prompt_tokens_details = PromptTokensDetails{.cached_tokens = cached};
  if (thoughts) usage.completion_tokens_details = CompletionTokensDetails{.reasoning_tokens = thoughts};
  return usage;
}

// What one body holds, whether a complete answer or a single stream chunk. Both read_response and
// the decoder get their data through it, so a change in part handling reaches both.
struct CandidateParts {
  std::vector<std::string> texts;
  std::string reasoning;
  std::vector<ToolCall> calls;
  std::vector<std::string> signatures;
  std::optional<std::string> finish_reason;
};

// Looks at the first candidate only. Missing or empty lists give back what was read so far instead
// of an error, since a stream chunk may carry usage alone.
CandidateParts read_candidate(const Json& body) {
  CandidateParts out;
  const Json* candidates = member(body, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return out;
  const Json& c = (*candidates)[0];
  // Read before the content checks, so a last chunk that has a finish reason but no parts still
  // reports it.
  if (auto reason = text_of(c, "finishReason"); !reason.empty()) out.finish_reason = reason;
  const Json* content = member(c, "content");
  const Json* parts = content ? member(*content, "parts") : nullptr;
  if (!parts || !parts->is_array()) return out;
  for (const auto& p : *parts) {
    // Tested apart from the branches below because a signature can sit on the same part as a
    // function call or a text.
    if (auto sig = text_of(p, "thoughtSignature"); !sig.empty()) out.signatures.push_back(sig);
    if (const Json* fc = member(p, "functionCall")) {
      const Json* args = member(*fc, "args");
      auto name = text_of(*fc, "name");
      auto id = text_of(*fc, "id");
      // Without an id the function name takes its place, so a tool result has something to refer
      // to. Two calls of the same function without ids therefore share one id. Missing arguments
      // become an empty object.
      out.calls.push_back(ToolCall{id.empty() ? name : id, name, args ? *args : Json::object()});
    } else if (const Json* t = member(p, "text"); t && t->is_string()) {
      const Json* thought = member(p, "thought");
      // Only a boolean true marks a thought. Thoughts are joined into one string, while answer
      // texts stay one entry per part.
      if (thought && thought->is_boolean() && thought->get<bool>()) out.reasoning += t->get<std::string>();
      else out.texts.push_back(t->get<std::string>());
    }
  }
  return out;
}

// Passes on text, reasoning, signatures and calls as each chunk arrives, but holds usage and
// finish reason until finish(), because only the end of the body shows that no more chunks follow.
class GeminiDecoder final : public SseDecoder {
 public:
  Outcome<void> finish(std::vector<StreamEvent>& out) override {
    // Without a finish reason no StreamEnd is sent, so a body that broke off does not look like a
    // finished answer.
    if (finish_reason_) out.push_back(StreamEnd{usage_, finish_reason_});
    return {};
  }

 protected:
  Outcome<void> on_data(std::string_view payload, std::vector<StreamEvent>& out) override {
    Json chunk = Json::parse(payload, nullptr, false);
    if (chunk.is_discarded()) return {};
    // An error inside the stream fails the decoding, unlike a malformed chunk, which is skipped.
    // An error that is not an object is reported as its raw JSON text.
    if (const Json* e = member(chunk, "error"))
      return std::unexpected(error("stream error: " + (e->is_object() ? text_of(*e, "message") : e->dump())));
    auto parts = read_candidate(chunk);
    // Within a chunk the events go out in a fixed order, reasoning, text, signatures, calls,
    // whatever the order of the parts was.
    if (!parts.reasoning.empty()) out.push_back(ReasoningDelta{parts.reasoning});
    for (auto& t : parts.texts)
      if (!t.empty()) out.push_back(TextDelta{std::move(t)});
    for (auto& s : parts.signatures) out.push_back(ThoughtSignature{std::move(s)});
    for (auto& c : parts.calls) out.push_back(ToolCallDelta{std::move(c)});
    // Overwritten only when the chunk has a reason, so a later chunk without one does not erase
    // it.
    if (parts.finish_reason) finish_reason_ = parts.finish_reason;
    // The newest counts replace the older ones and are not added up.
    if (const Json* u = member(chunk, "usageMetadata"); u && u->is_object()) usage_ = gemini_usage(*u);
    return {};
  }

 private:
  std::optional<ClientUsage> usage_;
  std::optional<std::string> finish_reason_;
};

class GeminiFormat final : public WireFormat {
 public:
  Outcome<http::Request> chat_request(const ServiceTarget& target, const ChatRequest& request,
                                      const ChatOptions& options, bool stream) const override {
    Json body = Json::object();
    std::string system;
    Json contents = Json::array();
    // Maps call id to function name. It fills up as the loop passes the assistant messages, so a
    // tool result finds its name only if its call comes earlier in the request.
    std::map<std::string, std::string> call_names;
    for (const auto& m : request.messages) {
      switch (m.role) {
        // System messages do not become turns; their text is gathered and sent apart as
        // "systemInstruction".
        case Role::System: append_system_text(system, m.text()); break;
        case Role::User: append_turn(contents, "parts", "user", Json{{"text", m.text()}}); break;
        case Role::Tool: {
          auto it = call_names.find(m.tool_call_id);
          // An unknown id is itself used as the name. That fits the calls from read_candidate that
          // had no id, where id and name are the same.
          std::string name = it != call_names.end() ? it->second : m.tool_call_id;
          append_turn(contents, "parts", "user",
                      Json{{"functionResponse", {{"name", name}, {"response", {{"content", m.tool_content}}}}}});
          break;
        }
        case Role::Assistant:
          for (const auto& part : m.parts) {
            if (const auto* t = std::get_if<TextPart>(&part)) {
              append_turn(contents, "parts", "model", Json{{"text", t->text}});
            } else if (const auto* r = std::get_if<ReasoningPart>(&part)) {
              if (!r->text.empty()) append_turn(contents, "parts", "model", Json{{"text", r->text}, {"thought", true}});
            } else {
              // What is neither text nor reasoning must be a ToolCall here. std::get throws on any
              // other alternative, so a new part type needs its own branch above.
              const auto& call = std::get<ToolCall>(part);
              call_names[call.call_id] = call.fn_name;
              // "args" has to be an object, so any other value is wrapped: 5 is sent as {"value":
              // 5}.
              Json args = call.fn_arguments.is_object() ? call.fn_arguments : Json{{"value", call.fn_arguments}};
              append_turn(contents, "parts", "model", Json{{"functionCall", {{"name", call.fn_name}, {"args", args}}}});
            }
          }
          break;
      }
    }
    body["contents"] = std::move(contents);
    if (!system.empty()) body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", system}}})}};
    Json generation = Json::object();
    if (options.temperature) generation["temperature"] = *options.temperature;
    if (options.max_tokens) generation["maxOutputTokens"] = *options.max_tokens;
    if (options.json_mode) generation["responseMimeType"] = "application/json";
    // Asking for thoughts makes them come back as parts flagged "thought", which read_candidate
    // sorts into the reasoning.
    if (options.reasoning_effort)
      generation["thinkingConfig"] = Json{{"includeThoughts", true}, {"thinkingBudget", thinking_budget(*options.reasoning_effort)}};
    if (!generation.empty()) body["generationConfig"] = std::move(generation);
    if (!request.tools.empty()) {
      Json declarations = Json::array();
      for (const auto& t : request.tools) {
        Json d{{"name", t.name}};
        if (t.description) d["description"] = *t.description;
        if (t.parameters) d["parameters"] = *t.parameters;
        declarations.push_back(std::move(d));
      }
      body["tools"] = Json::array({Json{{"functionDeclarations", std::move(declarations)}}});
    }
    if (options.tool_choice) {
      // The protocol has no mode for one named tool, so Named is sent as "ANY" with an allowed
      // list of just that name.
      Json config;
      switch (options.tool_choice->mode) {
        case ToolChoice::Mode::Auto: config = {{"mode", "AUTO"}}; break;
        case ToolChoice::Mode::None: config = {{"mode", "NONE"}}; break;
        case ToolChoice::Mode::Required: config = {{"mode", "ANY"}}; break;
        case ToolChoice::Mode::Named:
          config = {{"mode", "ANY"}, {"allowedFunctionNames", Json::array({options.tool_choice->name})}};
          break;
      }
      body["toolConfig"] = Json{{"functionCallingConfig", std::move(config)}};
    }
    // Streaming is chosen by the method in the URL, not by a body field. Without "alt=sse" the
    // streaming method answers with a JSON array, which the SSE decoder could not read.
    std::string url = model_path(target) + (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
    return json_post(target, std::move(url), body, gemini_auth_headers(target));
  }

  // Fails only when "candidates" is missing or not an array. An empty array passes and gives a
  // response without texts or calls.
  Outcome<ChatResponse> read_response(const Json& body) const override {
    const Json* candidates = member(body, "candidates");
    if (!candidates || !candidates->is_array()) return std::unexpected(error("invalid response: no candidates"));
    auto parts = read_candidate(body);
    ChatResponse response;
    response.model = text_of(body, "modelVersion");
    response.texts = std::move(parts.texts);
    if (!parts.reasoning.empty()) response.reasoning_content = std::move(parts.reasoning);
    response.tool_calls = std::move(parts.calls);
    response.stop_reason = parts.finish_reason;
    if (const Json* u = member(body, "usageMetadata"); u && u->is_object()) response.usage = gemini_usage(*u);
    return response;
  }

  std::unique_ptr<StreamDecoder> stream_decoder() const override { return std::make_unique<GeminiDecoder>(); }

  Outcome<http::Request> models_request(const ServiceTarget& target) const override {
    // Refused before a request is built, so the caller gets the error without any network traffic.
    if (target.kind == AdapterKind::Vertex) return std::unexpected(error("model listing is not offered for vertex"));
    return get(target, target.endpoint + "models?pageSize=1000", gemini_auth_headers(target));
  }

  Outcome<std::vector<std::string>> read_models(const Json& body) const override {
    // Listed names carry the "models/" prefix that model_path also adds, hence the extra argument.
    return read_model_names(body, "models", "name", "models/");
  }
};

}  // namespace

const WireFormat& gemini_format() {
  static const GeminiFormat format;
  return format;
}

}  // namespace orvane::llm::chat_client
