// The pure rules of the run lifecycle: what the page is told about each agent
// event (product events, JSON objects whose members are built in ascending
// order of their names, so their text is that of a sorted-key object), how a run's error text,
// usage and fault are read, and the prompt text the agent receives. Nothing
// here waits, locks or fails on agent input: a missing or mistyped member
// takes its default or yields no event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/event.hpp"
#include "agent_runtime/product/records.hpp"
#include "agent_runtime/product/requests.hpp"
#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"

namespace orvane::agent_runtime::service {

inline constexpr std::string_view kPageEventVersion = "agent.event.v1";
inline constexpr std::string_view kAgentEvent = "agent:event";
inline constexpr std::size_t kToolDetailChars = 180;

// "start", "update" or "end" for a message update type.
std::string delta_phase(std::string_view update_type);
// A trimmed, non-empty string of at most `limit` characters (counted before
// collapsing), inner white space runs collapsed to one space when asked.
std::optional<std::string> bounded_plan_text(const nlohmann::json& value, std::size_t limit, bool collapse);
// White space collapsed, cut to its first 180 characters; none when empty.
std::optional<std::string> normalized_tool_activity_text(const nlohmann::json& value);
std::optional<std::string> tool_activity_detail(std::string_view event_type, const nlohmann::json& payload);
std::optional<std::string> tool_activity_error_code(const nlohmann::json& payload);
bool is_plan_activity_tool(const nlohmann::json& payload);
std::optional<nlohmann::ordered_json> plan_activity_event(std::string_view event_type, const nlohmann::json& payload);
std::optional<nlohmann::ordered_json> plan_event_from_details(std::string_view source_type,
                                                              const nlohmann::json& record);
std::optional<nlohmann::ordered_json> plan_entry_activity_event(const nlohmann::json& payload);
// The text of an agent message: a string content, or its text items joined.
std::string message_text(const nlohmann::json& message);

// A streaming update of an agent message (a text or thinking delta), as its
// product event reads it; the views point into the agent's payload.
struct StreamedDelta {
  std::string_view delta_type;
  std::string_view text;
  bool thinking = false;
};
// The delta of a "message_update" payload; none for an update the page is not told.
std::optional<StreamedDelta> streamed_delta(const nlohmann::json& payload);

// The product event of one agent event. `runtime_session_id` is the tracked
// run's, none when the run is not tracked ("agent_start"/"agent_end" then
// give nothing).
std::optional<nlohmann::ordered_json> project_event(std::string_view event_type, const nlohmann::json& payload,
                                                    const std::optional<std::string>& runtime_session_id);
// The page's "agent:event" payload of an envelope's product event, as the
// compact text of its sorted-key object; a delta's is written without a tree.
std::string page_event_text(const event::AgentEventEnvelope& envelope, const nlohmann::ordered_json& product_event);
std::string page_event_text(const event::AgentEventEnvelope& envelope, const StreamedDelta& delta);

// One of "authentication", "rate_limited", "context_length", "timeout",
// "model_unavailable", "network", "provider_error".
std::string classify_agent_error_message(std::string_view text);
std::optional<orvane::contracts::desktop_fault::ClientFaultV1> fault_for_error_category(
    const std::optional<std::string>& category);
std::optional<product::AgentUsageSummary> agent_usage_from_message(const nlohmann::json& message);
// Field by field, saturating at the largest count.
void add_usage(product::AgentUsageSummary& into, const product::AgentUsageSummary& more);

// The prompt followed by the attached-files list; a relative path fails.
Result<std::string> prompt_with_file_references(std::string_view prompt,
                                                const std::vector<product::AgentFileReference>& references);

}  // namespace orvane::agent_runtime::service
