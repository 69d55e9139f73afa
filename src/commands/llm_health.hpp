// get_llm_health: whether model requests are expected to work right now, as
// {"status": "ok"|"warn"|"err", "latency_ms": n or null}. Never fails.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::llm_health {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::llm_health
