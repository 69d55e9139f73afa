/*
 * Turns one agent frame into an event envelope. The frame is screened for secret fields before
 * anything else is read from it, then its type is checked and sorted into a category, and the
 * frame itself becomes the payload. A frame that fails either check yields an error and no
 * envelope.
 */
#include "agent_runtime/event.hpp"

#include "agent_runtime/bridge.hpp"
#include "chat/text.hpp"

namespace orvane::agent_runtime::event {

AgentEventCategory category_of(std::string_view type) {
  if (type.starts_with("agent_")) return AgentEventCategory::Agent;
  if (type.starts_with("message_")) return AgentEventCategory::Message;
  if (type.starts_with("tool_")) return AgentEventCategory::Tool;
  if (type.starts_with("compaction_")) return AgentEventCategory::Compaction;
  // "auto_retry_start" does not begin with "retry_", so each of the three prefixes needs its own
  // test.
  if (type.starts_with("retry_") || type.starts_with("auto_retry_") || type.starts_with("summarization_retry_"))
    return AgentEventCategory::Retry;
  if (type.starts_with("queue_")) return AgentEventCategory::Queue;
  if (type.starts_with("session_") || type == "thinking_level_changed" || type == "entry_appended")
    return AgentEventCategory::Session;
  return AgentEventCategory::Other;
}

Result<AgentEventEnvelope> map_pi_event(nlohmann::json frame, std::string event_id, std::string session_id,
                                        std::string run_id, std::uint64_t sequence, std::string emitted_at) {
  if (auto screened = bridge::reject_secret_fields(frame); !screened) return fail(screened.error());
  const nlohmann::json* type = nullptr;
  if (frame.is_object()) {
    auto it = frame.find("type");
    // A type that trims to nothing counts as missing, but an accepted one is kept untrimmed, so "
    // tool_x" lands in Other.
    if (it != frame.end() && it->is_string() && !chat::trim(it->get_ref<const std::string&>()).empty()) type = &*it;
  }
  if (!type) return fail(OrvaneError::validation("agent runtime event is missing string type"));
  // A copy, because `type` points into `frame`, which is moved into the payload below.
  std::string event_type = type->get<std::string>();
  AgentEventEnvelope envelope;
  envelope.category = category_of(event_type);
  envelope.event_id = std::move(event_id);
  envelope.session_id = std::move(session_id);
  envelope.run_id = std::move(run_id);
  envelope.emitted_at = std::move(emitted_at);
  envelope.source = "pi";
  envelope.event_type = std::move(event_type);
  envelope.payload = std::move(frame);
  envelope.sequence = sequence;
  return envelope;
}

}  // namespace orvane::agent_runtime::event
