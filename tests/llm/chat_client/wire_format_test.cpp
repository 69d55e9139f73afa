// Conformance of the chat client's wire formats: the request each adapter
// builds, the answer it reads back and the events it decodes from a stream
// (fed whole and byte by byte, so every cut of lines and characters is
// tried). Bedrock's binary event stream and SigV4 signing included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/fake_llm_provider.hpp"
#include "llm/chat_client/aws_sigv4.hpp"
#include "llm/chat_client/wire_format.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::llm::chat_client {
namespace {

using fakes::FakeLlmProvider;

// One conversation with all four roles. The tool response carries only the id call_1, which ties
// it to the assistant's call. The cases below address these messages by index, so adding or moving
// one here shifts their JSON pointers. The Chinese city name makes sure that text outside ASCII
// gets through the building of the body.
ChatRequest sample_request() {
  ChatRequest r;
  r.messages = {ChatMessage::system("be brief"), ChatMessage::user("weather?"),
                ChatMessage{Role::Assistant, {TextPart{"checking"}, ToolCall{"call_1", "get_weather", Json{{"city", "北京"}}}}, {}, {}},
                ChatMessage::tool_response("call_1", "sunny")};
  r.tools = {ToolDefinition{"get_weather", "Weather", Json{{"type", "object"}}, false}};
  return r;
}

// Required is chosen because the providers spell it differently: the cases expect "required",
// "any", "ANY", "REQUIRED" and, for Bedrock, an object under the key any. capture_usage is what
// makes the streamed OpenAI request ask for usage.
ChatOptions sample_options() {
  ChatOptions o;
  o.temperature = 0.5;
  o.max_tokens = 64;
  o.capture_usage = true;
  o.tool_choice = ToolChoice{ToolChoice::Mode::Required, {}};
  return o;
}

struct RequestCase {
  AdapterKind kind;
  AuthData auth;
  bool stream;
  std::string url;
  // Left empty when no header is to be checked, as for Ollama without a key.
  std::string auth_header;  // "Name: value"
  // JSON pointers into the request body, each with the value expected there. Parts of the body
  // that no pointer names are not compared.
  std::vector<std::pair<std::string, Json>> pointers;
};

TEST(WireFormatTest, EachAdapterBuildsItsProvidersRequest) {
  // Where the system message moves out of the list, the later indexes drop by one: the assistant's
  // call is in /messages/2 for OpenAI but in /messages/1 for Anthropic. OpenAI carries the
  // arguments as a string of JSON, Bedrock as an object. Gemini wants the function's name with the
  // result, and since the tool response has only call_1, the name has to be found elsewhere in the
  // request. Streaming changes Gemini's URL as well. The last case replaces both the URL and the
  // authentication header, so nothing is appended to the address.
  const RequestCase cases[] = {
      {AdapterKind::OpenAi, ApiKey{"k"}, true, "https://e/chat/completions", "Authorization: Bearer k",
       {{"/tool_choice", "required"}, {"/stream_options/include_usage", true}, {"/messages/2/tool_calls/0/function/arguments", R"({"city":"北京"})"},
        {"/messages/3/tool_call_id", "call_1"}, {"/tools/0/function/name", "get_weather"}, {"/max_tokens", 64}}},
      {AdapterKind::Ollama, NoAuth{}, false, "https://e/v1/chat/completions", "", {{"/model", "m"}}},
      {AdapterKind::Anthropic, ApiKey{"k"}, false, "https://e/messages", "x-api-key: k",
       {{"/system", "be brief"}, {"/messages/1/content/1/type", "tool_use"}, {"/messages/2/content/0/tool_use_id", "call_1"},
        {"/tool_choice/type", "any"}, {"/tools/0/input_schema/type", "object"}, {"/max_tokens", 64}}},
      {AdapterKind::Gemini, ApiKey{"k"}, true, "https://e/models/m:streamGenerateContent?alt=sse", "x-goog-api-key: k",
       {{"/systemInstruction/parts/0/text", "be brief"}, {"/contents/1/parts/1/functionCall/name", "get_weather"},
        {"/contents/2/parts/0/functionResponse/name", "get_weather"}, {"/toolConfig/functionCallingConfig/mode", "ANY"},
        {"/generationConfig/maxOutputTokens", 64}}},
      {AdapterKind::Vertex, ApiKey{"ya29.token"}, false, "https://e/publishers/google/models/m:generateContent",
       "Authorization: Bearer ya29.token", {{"/contents/0/role", "user"}}},
      {AdapterKind::Cohere, ApiKey{"k"}, false, "https://e/v2/chat", "Authorization: Bearer k",
       {{"/messages/2/tool_calls/0/function/name", "get_weather"}, {"/messages/3/role", "tool"}, {"/tool_choice", "REQUIRED"}}},
      {AdapterKind::BedrockApiKey, ApiKey{"k"}, false, "https://e/model/m/converse", "Authorization: Bearer k",
       {{"/system/0/text", "be brief"}, {"/messages/1/content/1/toolUse/input/city", "北京"},
        {"/messages/2/content/0/toolResult/toolUseId", "call_1"}, {"/toolConfig/toolChoice/any", Json::object()},
        {"/inferenceConfig/maxTokens", 64}}},
      {AdapterKind::OpenAi, RequestOverride{"https://az/openai/deployments/d/chat/completions?api-version=v", {{"api-key", "k"}}},
       false, "https://az/openai/deployments/d/chat/completions?api-version=v", "api-key: k", {}},
  };
  for (const auto& c : cases) {
    // The base address ends in a slash and the expected URLs have a single one after the host, so
    // the adapters must not add a second.
    ServiceTarget target{"https://e/", c.auth, c.kind, "m"};
    auto request = wire_format_for(c.kind).chat_request(target, sample_request(), sample_options(), c.stream);
    ASSERT_TRUE(request.has_value()) << adapter_kind_name(c.kind);
    EXPECT_EQ(request->url, c.url) << adapter_kind_name(c.kind);
    if (!c.auth_header.empty()) {
      // Splits at the first ": " into the name and the value. For "x-api-key: k" the colon is at
      // 9, so the value starts at 11.
      auto colon = c.auth_header.find(": ");
      EXPECT_EQ(http::find_header(request->headers, c.auth_header.substr(0, colon)).value_or("<none>"),
                c.auth_header.substr(colon + 2)) << adapter_kind_name(c.kind);
    }
    auto body = Json::parse(request->body);
    // A pointer that leads nowhere gives "<missing>", which equals no expected value, so an absent
    // field fails with a readable message.
    for (const auto& [pointer, value] : c.pointers)
      EXPECT_EQ(body.value(Json::json_pointer(pointer), Json("<missing>")), value) << adapter_kind_name(c.kind) << " " << pointer;
  }
}

TEST(WireFormatTest, UsageWritesOnlyTheCountsPresent) {
  // A count that is not set is left out, while a details object that is set but has no counts is
  // written as {}. The texts are compared exactly, so their keys stand in alphabetical order, the
  // order in which the JSON is dumped.
  const std::vector<std::pair<ClientUsage, std::string>> cases = {
      {ClientUsage{}, "{}"},
      {ClientUsage{.prompt_tokens = 3, .prompt_tokens_details = std::nullopt, .completion_tokens = std::nullopt,
                   .completion_tokens_details = std::nullopt, .total_tokens = 3},
       R"({"prompt_tokens":3,"total_tokens":3})"},
      {ClientUsage{.prompt_tokens = std::nullopt, .prompt_tokens_details = PromptTokensDetails{},
                   .completion_tokens = 1, .completion_tokens_details = CompletionTokensDetails{}, .total_tokens = std::nullopt},
       R"({"completion_tokens":1,"completion_tokens_details":{},"prompt_tokens_details":{}})"},
      {ClientUsage{.prompt_tokens = std::nullopt,
                   .prompt_tokens_details =
                       PromptTokensDetails{.cache_creation_tokens = 4,
                                           .cache_creation_details = CacheCreationDetails{.ephemeral_5m_tokens = std::nullopt,
                                                                                          .ephemeral_1h_tokens = 4},
                                           .cached_tokens = 2, .audio_tokens = std::nullopt},
                   .completion_tokens = std::nullopt,
                   .completion_tokens_details = CompletionTokensDetails{.accepted_prediction_tokens = std::nullopt,
                                                                        .rejected_prediction_tokens = std::nullopt,
                                                                        .reasoning_tokens = 5, .audio_tokens = 6},
                   .total_tokens = std::nullopt},
       R"({"completion_tokens_details":{"audio_tokens":6,"reasoning_tokens":5},"prompt_tokens_details":)"
       R"({"cache_creation_details":{"ephemeral_1h_tokens":4},"cache_creation_tokens":4,"cached_tokens":2}})"},
  };
  for (const auto& [usage, text] : cases) EXPECT_EQ(to_json(usage).dump(), text);
}

TEST(WireFormatTest, AnthropicCacheCreationCountsAreNestedWhenGiven) {
  // Anthropic counts cache tokens apart from the input, so the prompt is 1 + 3 = 4 and the total 4
  // + 2 = 6. An empty cache_creation object gives no cache_creation_details at all, not an empty
  // one.
  const std::pair<Json, Json> cases[] = {
      {{{"input_tokens", 1}, {"output_tokens", 2}, {"cache_creation_input_tokens", 3},
        {"cache_creation", {{"ephemeral_5m_input_tokens", 3}}}},
       {{"completion_tokens", 2}, {"prompt_tokens", 4}, {"total_tokens", 6},
        {"prompt_tokens_details", {{"cache_creation_tokens", 3}, {"cache_creation_details", {{"ephemeral_5m_tokens", 3}}}}}}},
      {{{"input_tokens", 1}, {"output_tokens", 2}, {"cache_creation_input_tokens", 3}, {"cache_creation", Json::object()}},
       {{"completion_tokens", 2}, {"prompt_tokens", 4}, {"total_tokens", 6},
        {"prompt_tokens_details", {{"cache_creation_tokens", 3}}}}},
  };
  for (const auto& [usage, expected] : cases) {
    // The usage is put into an otherwise complete answer, because it is read through the same
    // read_response that handles whole answers.
    Json body = {{"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}, {"stop_reason", "end_turn"}, {"usage", usage}};
    auto response = wire_format_for(AdapterKind::Anthropic).read_response(body);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(to_json(response->usage), expected) << usage.dump();
  }
}

struct ResponseCase {
  AdapterKind kind;
  Json body;
  std::string text;
  // Empty when the answer is to have no reasoning; the test reads an absent one as an empty
  // string.
  std::string reasoning;
  std::vector<ToolCall> calls;
  // The usage in the client's common form, whatever names the provider's body uses.
  Json usage;
};

TEST(WireFormatTest, EachAdapterReadsItsProvidersAnswer) {
  // Each body says nearly the same in its provider's own shape. DeepSeek's prompt count of 3
  // already includes the cached token and stays 3, while Anthropic's cached token is added: 3 + 1
  // = 4, total 6. Cohere sends no total, so 3 + 2 = 5 is worked out. Gemini's call has no id, and
  // the function's name takes its place. Arguments that come as a string, as with DeepSeek and
  // Cohere, must end up parsed like those that come as objects.
  const ResponseCase cases[] = {
      {AdapterKind::DeepSeek,
       FakeLlmProvider::completion({{"role", "assistant"}, {"content", "hi"}, {"reasoning_content", "think"},
                                    {"tool_calls", Json::array({{{"id", "c"}, {"function", {{"name", "f"}, {"arguments", R"({"a":1})"}}}}})}},
                                   {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}, {"prompt_cache_hit_tokens", 1}}),
       "hi", "think", {ToolCall{"c", "f", Json{{"a", 1}}}},
       {{"completion_tokens", 2}, {"prompt_tokens", 3}, {"prompt_tokens_details", {{"cached_tokens", 1}}}, {"total_tokens", 5}}},
      {AdapterKind::Anthropic,
       {{"content", Json::array({{{"type", "thinking"}, {"thinking", "t"}}, {{"type", "text"}, {"text", "hi"}},
                                 {{"type", "tool_use"}, {"id", "tu"}, {"name", "f"}, {"input", {{"a", 1}}}}})},
        {"stop_reason", "tool_use"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"cache_read_input_tokens", 1}}}},
       "hi", "t", {ToolCall{"tu", "f", Json{{"a", 1}}}},
       {{"completion_tokens", 2}, {"prompt_tokens", 4}, {"prompt_tokens_details", {{"cached_tokens", 1}}}, {"total_tokens", 6}}},
      {AdapterKind::Gemini,
       {{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", "t"}, {"thought", true}}, {{"text", "hi"}},
                                                                          {{"functionCall", {{"name", "f"}, {"args", {{"a", 1}}}}}}})}}},
                                     {"finishReason", "STOP"}}})},
        {"usageMetadata", {{"promptTokenCount", 3}, {"candidatesTokenCount", 2}, {"totalTokenCount", 5}}}},
       "hi", "t", {ToolCall{"f", "f", Json{{"a", 1}}}}, {{"completion_tokens", 2}, {"prompt_tokens", 3}, {"total_tokens", 5}}},
      {AdapterKind::Cohere,
       {{"message", {{"content", Json::array({{{"type", "text"}, {"text", "hi"}}})},
                     {"tool_calls", Json::array({{{"id", "c"}, {"function", {{"name", "f"}, {"arguments", R"({"a":1})"}}}}})}}},
        {"finish_reason", "COMPLETE"}, {"usage", {{"tokens", {{"input_tokens", 3}, {"output_tokens", 2}}}}}},
       "hi", "", {ToolCall{"c", "f", Json{{"a", 1}}}}, {{"completion_tokens", 2}, {"prompt_tokens", 3}, {"total_tokens", 5}}},
      {AdapterKind::BedrockSigV4,
       {{"output", {{"message", {{"content", Json::array({{{"text", "hi"}}, {{"toolUse", {{"toolUseId", "u"}, {"name", "f"}, {"input", {{"a", 1}}}}}}})}}}}},
        {"stopReason", "tool_use"}, {"usage", {{"inputTokens", 3}, {"outputTokens", 2}, {"totalTokens", 5}}}},
       "hi", "", {ToolCall{"u", "f", Json{{"a", 1}}}}, {{"completion_tokens", 2}, {"prompt_tokens", 3}, {"total_tokens", 5}}},
  };
  for (const auto& c : cases) {
    auto answer = wire_format_for(c.kind).read_response(c.body);
    ASSERT_TRUE(answer.has_value()) << adapter_kind_name(c.kind) << ": " << answer.error().display();
    // Stops here when there is no text, since the next line dereferences the pointer.
    ASSERT_NE(answer->first_text(), nullptr) << adapter_kind_name(c.kind);
    EXPECT_EQ(*answer->first_text(), c.text) << adapter_kind_name(c.kind);
    EXPECT_EQ(answer->reasoning_content.value_or(""), c.reasoning) << adapter_kind_name(c.kind);
    EXPECT_EQ(answer->tool_calls, c.calls) << adapter_kind_name(c.kind);
    EXPECT_EQ(to_json(answer->usage), c.usage) << adapter_kind_name(c.kind);
  }
}

// Turns an event into one line, so that whole streams can be compared as lists of strings and a
// mismatch prints readably. An end without usage reads "end:-". Whatever is none of the kinds
// tested here falls through to "start", so a new kind of event needs its own line.
std::string describe(const StreamEvent& e) {
  if (const auto* t = std::get_if<TextDelta>(&e)) return "text:" + t->text;
  if (const auto* r = std::get_if<ReasoningDelta>(&e)) return "reasoning:" + r->text;
  if (const auto* s = std::get_if<ThoughtSignature>(&e)) return "signature:" + s->signature;
  if (const auto* c = std::get_if<ToolCallDelta>(&e)) return "tool:" + c->call.call_id + "/" + c->call.fn_name + "/" + c->call.fn_arguments.dump();
  if (const auto* end = std::get_if<StreamEnd>(&e)) return "end:" + (end->usage ? to_json(*end->usage).dump() : std::string("-"));
  return "start";
}

// Decodes whole and byte by byte; both must give the same events.
std::vector<std::string> decode(AdapterKind kind, const std::string& body) {
  std::vector<std::string> results[2];
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass needs its own decoder, because a decoder holds unfinished input and open tool
    // calls from one feed to the next.
    auto decoder = wire_format_for(kind).stream_decoder();
    std::vector<StreamEvent> events;
    if (pass == 0) {
      EXPECT_TRUE(decoder->feed(body, events).has_value());
    } else {
      // The view points at the loop's own copy of the byte, which is gone after the iteration, so
      // the decoder has to copy what it still needs. A character such as 想 arrives here in three
      // feeds and must still come out whole.
      for (char c : body) EXPECT_TRUE(decoder->feed(std::string_view(&c, 1), events).has_value());
    }
    // Tells the decoder that no more input follows. It adds to the same list, so events given only
    // at the end are compared too.
    EXPECT_TRUE(decoder->finish(events).has_value());
    for (const auto& e : events) results[pass].push_back(describe(e));
  }
  // Equal lists mean that the cuts do not show in the events: a text delta fed byte by byte is
  // still one event and not several.
  EXPECT_EQ(results[0], results[1]) << adapter_kind_name(kind);
  return results[0];
}

TEST(WireFormatTest, EachAdapterDecodesItsStream) {
  using V = std::vector<std::string>;
  // Some records have no event line, so the type inside the data has to be enough. The tool's
  // arguments come as {"a": and 1}, neither of which is valid JSON alone, and are joined before
  // the call is given out. The usage is spread as well: 3 input tokens in the first record and 2
  // output tokens near the end, which makes a total of 5.
  const std::string anthropic =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"想\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"你好\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"f\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\":\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"1}\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":2}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  // The second piece of the tool call has no id or name, only index 0, which ties it to the first.
  // The usage comes in a record of its own with an empty list of choices, so such a record must
  // not be skipped or taken for an error.
  const std::string openai =
      FakeLlmProvider::delta_line({{"reasoning_content", "想"}}) + FakeLlmProvider::delta_line({{"content", "你好"}}) +
      FakeLlmProvider::delta_line({{"tool_calls", Json::array({{{"index", 0}, {"id", "t"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":"}}}}})}}) +
      FakeLlmProvider::delta_line({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", "1}"}}}}})}}) +
      FakeLlmProvider::sse_data({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}}) +
      "data: [DONE]\n\n";
  // The function call arrives in one piece and without an id, so its name is expected as the id
  // too. Finish reason and usage share the last record, and no closing marker follows.
  const std::string gemini =
      FakeLlmProvider::sse_data({{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", "你好"}}})}}}}})}}) +
      FakeLlmProvider::sse_data({{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"functionCall", {{"name", "f"}, {"args", {{"a", 1}}}}}}})}}}, {"finishReason", "STOP"}}})},
                                 {"usageMetadata", {{"promptTokenCount", 3}, {"candidatesTokenCount", 2}, {"totalTokenCount", 5}}}});
  // In this stream tool_calls is a single object and not an array. The call starts with empty
  // arguments that the delta then fills, and the total of 5 is again the sum of 3 and 2.
  const std::string cohere =
      "event: content-delta\ndata: {\"type\":\"content-delta\",\"delta\":{\"message\":{\"content\":{\"text\":\"你好\"}}}}\n\n"
      "data: {\"type\":\"tool-call-start\",\"delta\":{\"message\":{\"tool_calls\":{\"id\":\"t\",\"function\":{\"name\":\"f\",\"arguments\":\"\"}}}}}\n\n"
      "data: {\"type\":\"tool-call-delta\",\"delta\":{\"message\":{\"tool_calls\":{\"function\":{\"arguments\":\"{\\\"a\\\":1}\"}}}}}\n\n"
      "data: {\"type\":\"tool-call-end\"}\n\n"
      "data: {\"type\":\"message-end\",\"delta\":{\"finish_reason\":\"COMPLETE\",\"usage\":{\"tokens\":{\"input_tokens\":3,\"output_tokens\":2}}}}\n\n";
  // These are binary frames, not lines of text. The usage follows in the metadata frame after
  // messageStop, so an end event given at messageStop would lack it.
  const std::string bedrock =
      FakeLlmProvider::aws_event("messageStart", {{"role", "assistant"}}) +
      FakeLlmProvider::aws_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "你好"}}}}) +
      FakeLlmProvider::aws_event("contentBlockStart", {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "t"}, {"name", "f"}}}}}}) +
      FakeLlmProvider::aws_event("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"a\":1}"}}}}}}) +
      FakeLlmProvider::aws_event("contentBlockStop", {{"contentBlockIndex", 1}}) +
      FakeLlmProvider::aws_event("messageStop", {{"stopReason", "tool_use"}}) +
      FakeLlmProvider::aws_event("metadata", {{"usage", {{"inputTokens", 3}, {"outputTokens", 2}, {"totalTokens", 5}}}});
  // All five streams carry the same counts, so one text serves for every end event.
  const std::string usage = R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})";
  // The tool call is expected once, with its arguments complete, after the text and before the
  // end.
  EXPECT_EQ(decode(AdapterKind::Anthropic, anthropic), (V{"reasoning:想", "text:你好", R"(tool:t/f/{"a":1})", "end:" + usage}));
  EXPECT_EQ(decode(AdapterKind::OpenAi, openai), (V{"reasoning:想", "text:你好", R"(tool:t/f/{"a":1})", "end:" + usage}));
  EXPECT_EQ(decode(AdapterKind::Gemini, gemini), (V{"text:你好", R"(tool:f/f/{"a":1})", "end:" + usage}));
  EXPECT_EQ(decode(AdapterKind::Cohere, cohere), (V{"text:你好", R"(tool:t/f/{"a":1})", "end:" + usage}));
  EXPECT_EQ(decode(AdapterKind::BedrockApiKey, bedrock), (V{"text:你好", R"(tool:t/f/{"a":1})", "end:" + usage}));
  // Cut off before the protocol's end: no end event.
  EXPECT_EQ(decode(AdapterKind::Anthropic, anthropic.substr(0, anthropic.find("data: {\"type\":\"message_stop"))).back(), R"(tool:t/f/{"a":1})");
}

// Both decoders must return an error from feed: one for a damaged frame, the other for a sound
// frame that reports a failure on the provider's side.
TEST(WireFormatTest, ABrokenEventStreamOrAProviderExceptionIsAStreamError) {
  auto decoder = wire_format_for(AdapterKind::BedrockSigV4).stream_decoder();
  std::vector<StreamEvent> events;
  auto frame = FakeLlmProvider::aws_event("messageStart", {{"role", "assistant"}});
  // An event stream frame ends with a checksum over the message. Flipping one bit of its last byte
  // leaves the length and the content as they were, so only checking the sum can notice the
  // damage.
  frame[frame.size() - 1] ^= 1;
  EXPECT_FALSE(decoder->feed(frame, events).has_value());
  // A new decoder, so that the error of the damaged frame cannot be what makes the next feed fail.
  auto other = wire_format_for(AdapterKind::BedrockSigV4).stream_decoder();
  auto failed = other->feed(FakeLlmProvider::aws_exception("throttlingException", {{"message", "Too many requests"}}), events);
  ASSERT_FALSE(failed.has_value());
  // The exception's type and its message both have to reach the caller, joined by a colon.
  EXPECT_EQ(failed.error().display(), "throttlingException: Too many requests");
}

TEST(AwsSigV4Test, SignsTheReferenceRequest) {
  http::Request request{.method = "GET", .url = "https://example.amazonaws.com/"};
  aws::Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  // The time is passed in, so the signature comes out the same on every run. 30 August 2015, 12:36
  // UTC, shows up as 20150830 in the credential scope. Without a session token only the host and
  // the date are signed; a further signed header would change both the list and the signature.
  aws::sign_request(request, credentials, "us-east-1", "service",
                    std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + std::chrono::hours(12) + std::chrono::minutes(36));
  EXPECT_EQ(http::find_header(request.headers, "Authorization").value_or(""),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  // The path is already encoded once, and its percent sign is encoded again: %3A becomes %253A.
  // The slashes stay, since they separate the parts of the path.
  EXPECT_EQ(aws::uri_encode("/model/amazon.nova-pro-v1%3A0/converse", true), "/model/amazon.nova-pro-v1%253A0/converse");
  // The region is the part of the host name after the service's own.
  EXPECT_EQ(aws::region_for("https://bedrock-runtime.eu-west-1.amazonaws.com/"), "eu-west-1");
}

TEST(AwsSigV4Test, TheCredentialChainReadsTheEnvironmentThenTheProfileFiles) {
  storage::testing::TempDir dir;
  auto credentials_file = dir.path() / "credentials";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the chain reads it. One profile is written with spaces around the equals sign and one
  // without, and only work has a session token.
  std::ofstream(credentials_file) << "[default]\naws_access_key_id = AKID1\naws_secret_access_key = S1\n[work]\n"
                                     "aws_access_key_id=AKID2\naws_secret_access_key=S2\naws_session_token=T2\n";
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", credentials_file.c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", (dir.path() / "none").c_str(), 1);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::setenv("AWS_PROFILE", "work", 1);
  // With no access key in the environment the chain goes on to the files, where AWS_PROFILE
  // selects work and not default. The config file named above was not created, and that must not
  // stop the chain.
  auto work = aws::default_credential_chain();
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->access_key_id, "AKID2");
  EXPECT_EQ(work->session_token, "T2");
  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  // The profile and its file are still set, so ENVKEY here shows that the environment comes first.
  EXPECT_EQ(aws::default_credential_chain()->access_key_id, "ENVKEY");
  // Environment variables belong to the whole process, so they are removed again to keep later
  // tests from finding these credentials.
  for (const char* name : {"AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace orvane::llm::chat_client
