// The records of the multi-provider chat client: what a request holds (chat
// messages with typed content parts, tool definitions, options), what an
// answer and a stream yield, the client's own usage record, and its error.
// Provider wire formats map these records in both directions; nothing here
// knows a provider.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::llm::chat_client {

using Json = nlohmann::json;

// A failed call, shown only through its text. The text carries the HTTP status
// and the provider's message where there was one (error classification reads
// them); it has passed the diagnostic sanitiser.
struct Error {
  std::string text;
  const std::string& display() const { return text; }
};

template <typename T>
using Outcome = std::expected<T, Error>;

enum class Role : std::uint8_t { System, User, Assistant, Tool };

struct ToolCall {
  std::string call_id;
  std::string fn_name;
  Json fn_arguments = Json::object();
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct TextPart {
  std::string text;
};
struct ReasoningPart {
  std::string text;
};
using ContentPart = std::variant<TextPart, ReasoningPart, ToolCall>;

struct ChatMessage {
  Role role = Role::User;
  std::vector<ContentPart> parts;  // system and user: one text part
  std::string tool_call_id;        // tool responses only
  std::string tool_content;        // tool responses only

  static ChatMessage system(std::string text) { return {Role::System, {TextPart{std::move(text)}}, {}, {}}; }
  static ChatMessage user(std::string text) { return {Role::User, {TextPart{std::move(text)}}, {}, {}}; }
  static ChatMessage tool_response(std::string call_id, std::string content) {
    return {Role::Tool, {}, std::move(call_id), std::move(content)};
  }
  // The text parts joined (system and user messages have one).
  std::string text() const;
};

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> parameters;
  bool strict = false;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
};

struct ToolChoice {
  enum class Mode : std::uint8_t { Auto, None, Required, Named } mode = Mode::Auto;
  std::string name;  // Named only
};

enum class Effort : std::uint8_t { Low, Medium, High, Max };

struct ChatOptions {
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool capture_usage = false;
  bool capture_raw_body = false;
  bool json_mode = false;
  std::optional<ToolChoice> tool_choice;
  std::optional<Effort> reasoning_effort;
};

// Token counts as the provider reported them; every member optional.
struct CacheCreationDetails {
  std::optional<std::int64_t> ephemeral_5m_tokens{};
  std::optional<std::int64_t> ephemeral_1h_tokens{};
};
struct PromptTokensDetails {
  std::optional<std::int64_t> cache_creation_tokens{};
  std::optional<CacheCreationDetails> cache_creation_details{};  // set when one of its counts is
  std::optional<std::int64_t> cached_tokens{};
  std::optional<std::int64_t> audio_tokens{};
};
struct CompletionTokensDetails {
  std::optional<std::int64_t> accepted_prediction_tokens{};
  std::optional<std::int64_t> rejected_prediction_tokens{};
  std::optional<std::int64_t> reasoning_tokens{};
  std::optional<std::int64_t> audio_tokens{};
};
struct ClientUsage {
  std::optional<std::int64_t> prompt_tokens{};
  std::optional<PromptTokensDetails> prompt_tokens_details{};
  std::optional<std::int64_t> completion_tokens{};
  std::optional<CompletionTokensDetails> completion_tokens_details{};
  std::optional<std::int64_t> total_tokens{};
};

// Only the members present; keys in ascending order.
Json to_json(const ClientUsage& usage);

struct ChatResponse {
  std::vector<std::string> texts;
  std::optional<std::string> reasoning_content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> stop_reason;
  ClientUsage usage;
  std::string model;
  std::optional<std::string> raw_body;  // capture_raw_body only

  const std::string* first_text() const { return texts.empty() ? nullptr : &texts.front(); }
};

struct StreamStart {};
struct TextDelta {
  std::string text;
};
struct ReasoningDelta {
  std::string text;
};
struct ThoughtSignature {
  std::string signature;
};
struct ToolCallDelta {
  ToolCall call;  // complete: pieces of one call are joined by the client
};
struct StreamEnd {
  std::optional<ClientUsage> usage;
  std::optional<std::string> stop_reason;
};
using StreamEvent = std::variant<StreamStart, TextDelta, ReasoningDelta, ThoughtSignature, ToolCallDelta, StreamEnd>;

}  // namespace orvane::llm::chat_client
