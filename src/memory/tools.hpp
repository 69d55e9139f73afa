// The agent's memory tools, `memory` and `session_search`, registered once at
// start-up under the source tag "orvane.memory.v2". Both handlers take the
// account, memory profile and project from the chat session that the call's
// runtime context names, never from the model's arguments; a call without
// a context is refused.
#pragma once

#include <memory>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "tools/fwd.hpp"

namespace orvane::memory {

class MemoryCore;

inline constexpr std::string_view kMemoryToolSource = "orvane.memory.v2";

// `memory` first; when it is refused, `session_search` is not registered.
runtime::Task<Result<void>> register_memory_tools(std::shared_ptr<tools::registry::ToolRegistry> registry,
                                                  std::shared_ptr<MemoryCore> core);

}  // namespace orvane::memory
