// The start-up phase "desktop.startup.memory_v2" (never fatal): builds the one
// memory core from the storage engine's read pool and a new sender to its
// write actor, gives it the LLM gateway and places it in the shared state.
// The phase "desktop.startup.procedural_memory_tools" then registers the
// profile-scoped skill tools and, only when that succeeded, gives that core
// the skill resolver; "desktop.startup.memory_tools" registers `memory` and
// `session_search`. A failure is logged and start-up goes on without them.
#pragma once

#include <memory>
#include <string_view>

#include "app/fwd.hpp"
#include "config/fwd.hpp"
#include "llm/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "tools/fwd.hpp"

namespace orvane::memory {

inline constexpr std::string_view kMemoryV2Operation = "desktop.startup.memory_v2";

inline constexpr std::string_view kProceduralMemoryToolsOperation = "desktop.startup.procedural_memory_tools";
inline constexpr std::string_view kMemoryToolsOperation = "desktop.startup.memory_tools";

void place_memory_core(app::AppState& state, storage::StorageEngine& storage, std::shared_ptr<llm::LlmGateway> llm);

// Checks the signed-in account's skill scope, builds the resolver from the
// skill roots, the data folder and the read pool, registers the skill tools
// with a copy and then stores it in the state's memory core.
runtime::Task<void> register_procedural_memory_tools(const platform::Shell& shell, app::AppState& state,
                                                     storage::StorageEngine& storage,
                                                     const config::ConfigService& settings,
                                                     std::shared_ptr<tools::registry::ToolRegistry> registry);

// `memory` and `session_search` over the state's memory core.
runtime::Task<void> register_memory_tools_phase(app::AppState& state,
                                                std::shared_ptr<tools::registry::ToolRegistry> registry);

}  // namespace orvane::memory
