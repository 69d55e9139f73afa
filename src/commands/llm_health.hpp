// The page's probe of whether LLM requests are expected to work right now.
#pragma once

#include <span>

#include "ipc/command_table.hpp"
#include "llm/gateway.hpp"

namespace orvane::commands::llm_health {

std::span<const ipc::CommandEntry> entries();

// {"status": "ok"|"warn"|"err", "latency_ms": number or null}, in that order.
ipc::AnswerJson health_json(const llm::LlmHealth& health);

}  // namespace orvane::commands::llm_health
