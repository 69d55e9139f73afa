#include "memory/startup_phase.hpp"

#include "app/app_state.hpp"
#include "llm/llm_gateway.hpp"
#include "logging/logger.hpp"
#include "memory/core.hpp"
#include "platform/shell.hpp"
#include "skills/procedural/profile_scoped_skill_resolver.hpp"
#include "skills/roots.hpp"
#include "storage/engine.hpp"

namespace orvane::memory {

void place_memory_core(app::AppState& state, storage::StorageEngine& storage, std::shared_ptr<llm::LlmGateway> llm) {
  auto core = std::make_shared<MemoryCore>(MemoryCore(storage.pool(), storage.writer()).with_llm(std::move(llm)));
  state.manage(std::move(core));
  logging::info("orvane::startup", "对齐 Hermes 记忆布局的记忆核心已注入 AppState", {{"operation", kMemoryV2Operation}});
}

runtime::Task<void> place_skill_review_resolver(const platform::Shell& shell, app::AppState& state,
                                                storage::StorageEngine& storage, const config::ConfigService& settings) {
  // Only decides whether the phase goes on.
  auto context = co_await skills::active_skill_tool_context(shell, settings, storage);
  if (!context) {
    logging::warn("orvane::startup", "程序性记忆目录解析失败",
                  {{"operation", kProceduralMemoryToolsOperation}, {"source_kind", "pathResolution"}});
    co_return;
  }
  auto data_dir = shell.app_data_dir();
  if (!data_dir) {
    logging::warn("orvane::startup", "程序性记忆工具注册失败",
                  {{"operation", kProceduralMemoryToolsOperation}, {"error_category", "config"}});
    co_return;
  }
  auto resolver = std::make_shared<const skills::procedural::ProfileScopedSkillResolver>(
      skills::procedural::ProfileScopedSkillResolver{skills::skill_dirs(shell), *data_dir, storage.pool()});
  auto core = state.get<MemoryCore>();
  if (!core) co_return;
  auto placing = core->set_skill_review_resolver(std::move(resolver));
  co_await std::move(placing);
}

}  // namespace orvane::memory
