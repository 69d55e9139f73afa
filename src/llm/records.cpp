/*
 * Turns the gateway records into JSON and reads a few of them back. Field lists described at
 * compile time drive the shared record reader and writer with snake-case keys, while one table per
 * enum drives the parsing of its names. The small helpers at the end settle the reasoning effort
 * and the temperature value for a request.
 */
#include "llm/records.hpp"

#include <cmath>

#include "util/json_record.hpp"

namespace orvane::llm {

namespace {

constexpr util::EnumName<ThinkingType> kThinkingTypes[] = {{"enabled", ThinkingType::Enabled},
                                                           {"disabled", ThinkingType::Disabled}};
// Serves both directions, reading and naming, so a new effort is added here once.
constexpr util::EnumName<ReasoningEffort> kEfforts[] = {{"low", ReasoningEffort::Low},
                                                        {"medium", ReasoningEffort::Medium},
                                                        {"high", ReasoningEffort::High},
                                                        {"max", ReasoningEffort::Max}};

}  // namespace

// Content is null when absent; the other optional members are left out.
BOOST_DESCRIBE_STRUCT(LlmMessage, (), (role, content, tool_calls, tool_call_id, reasoning_content))
ORVANE_JSON_FIELDS(LlmMessage, {.omitted = true}, {.member = "content"})

Json to_json(const LlmMessage& message) {
  Json out;
  util::write_record(out, message, util::JsonKeys::Snake);
  return out;
}

BOOST_DESCRIBE_STRUCT(Usage, (),
                      (prompt_tokens, completion_tokens, total_tokens, prompt_cache_hit_tokens,
                       prompt_cache_miss_tokens))

Json to_json(const Usage& usage) {
  Json out;
  util::write_record(out, usage, util::JsonKeys::Snake);
  return out;
}

Result<Usage> read_usage(const Json& value) {
  return util::read_record<Usage>(value, {.expected = "struct Usage", .keys = util::JsonKeys::Snake});
}

std::string_view thinking_type_name(ThinkingType type) { return type == ThinkingType::Enabled ? "enabled" : "disabled"; }

std::string_view reasoning_effort_name(ReasoningEffort effort) {
  for (const auto& e : kEfforts)
    if (e.value == effort) return e.name;
  // Reached only by a value outside the table, such as one cast from an integer.
  return "high";
}

Result<ThinkingType> read_thinking_type(std::string_view text) { return util::read_enum(text, kThinkingTypes); }
Result<ReasoningEffort> read_reasoning_effort(std::string_view text) { return util::read_enum(text, kEfforts); }

std::optional<ReasoningEffort> effective_effort(const std::optional<ReasoningEffort>& request,
                                                const std::optional<ChatModelSettings>& settings) {
  if (request) return request;
  // Settings without an effort also give nullopt, so "not given" stays distinct from every real
  // effort.
  if (settings) return settings->reasoning_effort;
  return std::nullopt;
}

Json temperature_json(float temperature) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(temperature)) return nullptr;
  // Widening keeps the float's exact value: 0.7f becomes about 0.699999988, not 0.7.
  return static_cast<double>(temperature);
}

}  // namespace orvane::llm
