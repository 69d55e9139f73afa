// The agent event envelope: every stdout frame of an agent that is not an
// answer becomes one, stamped by the output pump with identity, time, run and
// order. map_pi_event is pure: everything variable is passed in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::agent_runtime::event {

enum class AgentEventCategory { Agent, Message, Tool, Compaction, Retry, Queue, Session, Other };

struct AgentEventEnvelope {
  std::string event_id;
  std::string session_id;
  std::string run_id;
  std::string emitted_at;  // RFC 3339, "+00:00"
  std::string source;      // always "pi"
  std::string event_type;
  nlohmann::json payload;  // the whole frame
  std::uint64_t sequence = 0;
  std::uint32_t schema_version = 1;
  AgentEventCategory category = AgentEventCategory::Other;
};

// The family of an event type, by prefix; case-sensitive and untrimmed.
AgentEventCategory category_of(std::string_view event_type);

Result<AgentEventEnvelope> map_pi_event(nlohmann::json frame, std::string event_id, std::string session_id,
                                        std::string run_id, std::uint64_t sequence, std::string emitted_at);

}  // namespace orvane::agent_runtime::event
