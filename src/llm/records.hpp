// The records that cross the LLM gateway: request messages, token usage, chat
// model settings, completion and stream parameters and stream chunks. Messages
// are only ever written (into request bodies); Usage is read from provider and
// proxy answers with the strict reader, so a missing count is an error rather
// than a silent zero.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::llm {

using Json = nlohmann::json;
using Metadata = std::map<std::string, std::string>;

inline constexpr std::string_view kManagedModel = "deepseek-v4-flash";

struct LlmMessage {
  std::string role;  // "system", "user", "assistant", "tool"
  std::optional<std::string> content{};
  std::optional<std::vector<Json>> tool_calls{};
  std::optional<std::string> tool_call_id{};
  std::optional<std::string> reasoning_content{};
};

Json to_json(const LlmMessage& message);

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> prompt_cache_hit_tokens;
  std::optional<std::uint32_t> prompt_cache_miss_tokens;

  friend bool operator==(const Usage&, const Usage&) = default;
};

Json to_json(const Usage& usage);
Result<Usage> read_usage(const Json& value);

enum class ThinkingType : std::uint8_t { Enabled, Disabled };
enum class ReasoningEffort : std::uint8_t { Low, Medium, High, Max };

std::string_view thinking_type_name(ThinkingType type);
std::string_view reasoning_effort_name(ReasoningEffort effort);
Result<ThinkingType> read_thinking_type(std::string_view text);
Result<ReasoningEffort> read_reasoning_effort(std::string_view text);

struct ChatModelSettings {
  std::string model{kManagedModel};
  ThinkingType thinking_type = ThinkingType::Disabled;
  std::optional<ReasoningEffort> reasoning_effort;

  static ChatModelSettings defaults() { return {}; }
};

struct CompletionParams {
  std::vector<LlmMessage> messages;
  float temperature = 0.7f;
  std::uint32_t max_tokens = 4096;
  std::optional<std::vector<Json>> tools;
  std::optional<Json> tool_choice;
  std::optional<Json> response_format;
  std::optional<ChatModelSettings> model_settings;
  std::optional<ReasoningEffort> reasoning_effort;
  bool strict_tools = false;
  std::optional<Metadata> metadata;
};

struct StreamParams {
  std::optional<Metadata> metadata;
  std::vector<LlmMessage> messages;
  std::optional<std::vector<Json>> tools;
  std::optional<ChatModelSettings> model_settings;
  std::optional<Json> tool_choice;
  float temperature = 0.7f;
  std::uint32_t max_tokens = 4096;
  bool strict_tools = false;
  std::optional<ReasoningEffort> reasoning_effort;
};

// The request's own effort wins over the one in the model settings.
std::optional<ReasoningEffort> effective_effort(const std::optional<ReasoningEffort>& request,
                                                const std::optional<ChatModelSettings>& settings);

struct StreamChunk {
  std::optional<std::string> content{};
  std::optional<std::string> reasoning_content{};
  std::optional<std::vector<Json>> tool_calls{};
  std::optional<Usage> usage{};
  bool done = false;
};

// The JSON number of a 32-bit temperature: widened, null when not finite.
Json temperature_json(float temperature);

}  // namespace orvane::llm
