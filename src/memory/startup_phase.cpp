#include "memory/startup_phase.hpp"

#include "app/app_state.hpp"
#include "llm/llm_gateway.hpp"
#include "logging/logger.hpp"
#include "memory/core.hpp"
#include "storage/engine.hpp"

namespace orvane::memory {

void place_memory_core(app::AppState& state, storage::StorageEngine& storage, std::shared_ptr<llm::LlmGateway> llm) {
  auto core = std::make_shared<MemoryCore>(MemoryCore(storage.pool(), storage.writer()).with_llm(std::move(llm)));
  state.manage(std::move(core));
  logging::info("orvane::startup", "对齐 Hermes 记忆布局的记忆核心已注入 AppState", {{"operation", kMemoryV2Operation}});
}

}  // namespace orvane::memory
