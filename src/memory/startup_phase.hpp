// The start-up phase "desktop.startup.memory_v2" (never fatal): builds the one
// memory core from the storage engine's read pool and a new sender to its
// write actor, gives it the LLM gateway and places it in the shared state.
#pragma once

#include <memory>
#include <string_view>

namespace orvane::app {
class AppState;
}
namespace orvane::llm {
class LlmGateway;
}
namespace orvane::storage {
class StorageEngine;
}

namespace orvane::memory {

inline constexpr std::string_view kMemoryV2Operation = "desktop.startup.memory_v2";

void place_memory_core(app::AppState& state, storage::StorageEngine& storage, std::shared_ptr<llm::LlmGateway> llm);

}  // namespace orvane::memory
