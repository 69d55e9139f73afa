// The start-up phase "desktop.startup.memory_v2" (never fatal): builds the one
// memory core from the storage engine's read pool and a new sender to its
// write actor, gives it the LLM gateway and places it in the shared state.
// The phase "desktop.startup.procedural_memory_tools" then gives that core
// the profile-scoped skill resolver; a failure is logged and start-up goes on
// without it.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/runtime.hpp"

namespace orvane::app {
class AppState;
}
namespace orvane::config {
class ConfigService;
}
namespace orvane::platform {
class Shell;
}
namespace orvane::llm {
class LlmGateway;
}
namespace orvane::storage {
class StorageEngine;
}

namespace orvane::memory {

inline constexpr std::string_view kMemoryV2Operation = "desktop.startup.memory_v2";

inline constexpr std::string_view kProceduralMemoryToolsOperation = "desktop.startup.procedural_memory_tools";

void place_memory_core(app::AppState& state, storage::StorageEngine& storage, std::shared_ptr<llm::LlmGateway> llm);

// Resolves the caller's skill scope, builds the resolver from the skill roots,
// the data folder and the read pool, and stores it in the state's memory core.
runtime::Task<void> place_skill_review_resolver(const platform::Shell& shell, app::AppState& state,
                                                storage::StorageEngine& storage, const config::ConfigService& settings);

}  // namespace orvane::memory
