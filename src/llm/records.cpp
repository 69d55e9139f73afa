#include "llm/records.hpp"

#include <cmath>

#include "util/json_reader.hpp"

namespace orvane::llm {

namespace {

constexpr util::EnumName<ThinkingType> kThinkingTypes[] = {{"enabled", ThinkingType::Enabled},
                                                           {"disabled", ThinkingType::Disabled}};
constexpr util::EnumName<ReasoningEffort> kEfforts[] = {{"low", ReasoningEffort::Low},
                                                        {"medium", ReasoningEffort::Medium},
                                                        {"high", ReasoningEffort::High},
                                                        {"max", ReasoningEffort::Max}};

Json optional_count(const std::optional<std::uint32_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json to_json(const LlmMessage& message) {
  Json out = Json::object();
  out["role"] = message.role;
  out["content"] = message.content ? Json(*message.content) : Json(nullptr);
  if (message.tool_calls) out["tool_calls"] = *message.tool_calls;
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  return out;
}

Json to_json(const Usage& usage) {
  return Json{{"prompt_tokens", usage.prompt_tokens},
              {"completion_tokens", usage.completion_tokens},
              {"total_tokens", usage.total_tokens},
              {"prompt_cache_hit_tokens", optional_count(usage.prompt_cache_hit_tokens)},
              {"prompt_cache_miss_tokens", optional_count(usage.prompt_cache_miss_tokens)}};
}

Result<Usage> read_usage(const Json& value) {
  auto reader = util::FieldReader::of(value, "struct Usage");
  if (!reader) return fail(reader.error());
  Usage usage;
  auto prompt = reader->required<std::uint32_t>("prompt_tokens");
  if (!prompt) return fail(prompt.error());
  auto completion = reader->required<std::uint32_t>("completion_tokens");
  if (!completion) return fail(completion.error());
  auto total = reader->required<std::uint32_t>("total_tokens");
  if (!total) return fail(total.error());
  auto hit = reader->optional<std::uint32_t>("prompt_cache_hit_tokens");
  if (!hit) return fail(hit.error());
  auto miss = reader->optional<std::uint32_t>("prompt_cache_miss_tokens");
  if (!miss) return fail(miss.error());
  usage.prompt_tokens = *prompt;
  usage.completion_tokens = *completion;
  usage.total_tokens = *total;
  usage.prompt_cache_hit_tokens = *hit;
  usage.prompt_cache_miss_tokens = *miss;
  return usage;
}

std::string_view thinking_type_name(ThinkingType type) { return type == ThinkingType::Enabled ? "enabled" : "disabled"; }

std::string_view reasoning_effort_name(ReasoningEffort effort) {
  for (const auto& e : kEfforts)
    if (e.value == effort) return e.name;
  return "high";
}

Result<ThinkingType> read_thinking_type(std::string_view text) { return util::read_enum(text, kThinkingTypes); }
Result<ReasoningEffort> read_reasoning_effort(std::string_view text) { return util::read_enum(text, kEfforts); }

std::optional<ReasoningEffort> effective_effort(const std::optional<ReasoningEffort>& request,
                                                const std::optional<ChatModelSettings>& settings) {
  if (request) return request;
  if (settings) return settings->reasoning_effort;
  return std::nullopt;
}

Json temperature_json(float temperature) {
  if (!std::isfinite(temperature)) return nullptr;
  return static_cast<double>(temperature);
}

}  // namespace orvane::llm
