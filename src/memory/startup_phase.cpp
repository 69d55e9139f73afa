/*
 * Puts the memory core into the shared state at start-up and connects the skill and memory tools
 * to it. The core is found again by type in the AppState, so place_memory_core has to run before
 * the two registration phases. Without a core the skill tools are still registered but their
 * resolver is not stored, and the memory tools phase ends at once. Neither registration phase
 * returns an error: a failed step ends in a warning with its operation name, and the caller goes
 * on.
 */
#include "memory/startup_phase.hpp"

#include "app/app_state.hpp"
#include "llm/llm_gateway.hpp"
#include "logging/logger.hpp"
#include "memory/core.hpp"
#include "memory/tools.hpp"
#include "platform/shell.hpp"
#include "skills/procedural/skill_tools.hpp"
#include "skills/roots.hpp"
#include "storage/engine.hpp"

namespace orvane::memory {

namespace {

constexpr std::string_view kTarget = "orvane::startup";

// The resolver that the skill tools were registered with.
runtime::Task<Result<skills::procedural::ProfileScopedSkillResolver>> register_skill_tools(
    const platform::Shell& shell, storage::StorageEngine& storage,
    std::shared_ptr<tools::registry::ToolRegistry> registry) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return fail(OrvaneError::config("技能目录不可用: " + data_dir.error()));
  skills::procedural::ProfileScopedSkillResolver resolver{skills::skill_dirs(shell), *data_dir, storage.pool()};
  // The resolver is passed without a move because the same object is returned below and later
  // stored in the core.
  auto done = co_await skills::procedural::register_profile_scoped_skill_tools(std::move(registry), resolver);
  if (!done) co_return fail(std::move(done.error()));
  co_return resolver;
}

}  // namespace

void place_memory_core(app::AppState& state, storage::StorageEngine& storage, std::shared_ptr<llm::LlmGateway> llm) {
  auto core = std::make_shared<MemoryCore>(MemoryCore(storage.pool(), storage.writer()).with_llm(std::move(llm)));
  state.manage(std::move(core));
  logging::info(kTarget, "对齐 Hermes 记忆布局的记忆核心已注入 AppState", {{"operation", kMemoryV2Operation}});
}

runtime::Task<void> register_procedural_memory_tools(const platform::Shell& shell, app::AppState& state,
                                                     storage::StorageEngine& storage,
                                                     const config::ConfigService& settings,
                                                     std::shared_ptr<tools::registry::ToolRegistry> registry) {
  // Only decides whether the phase goes on.
  auto context = co_await skills::active_skill_tool_context(shell, settings, storage);
  if (!context) {
    logging::warn(kTarget, "程序性记忆目录解析失败",
                  {{"operation", kProceduralMemoryToolsOperation}, {"source_kind", "pathResolution"}});
    co_return;
  }
  auto registered = register_skill_tools(shell, storage, std::move(registry));
  auto resolver = co_await std::move(registered);
  if (!resolver) {
    logging::warn(kTarget, "程序性记忆工具注册失败",
                  {{"operation", kProceduralMemoryToolsOperation},
                   {"error_category", resolver.error().diagnostic_category()}});
    co_return;
  }
  // A missing core is no failure here: the tools are registered already, so just the hand-over is
  // skipped and the success line below is still logged.
  if (auto core = state.get<MemoryCore>()) {
    auto placing = core->set_skill_review_resolver(
        std::make_shared<const skills::procedural::ProfileScopedSkillResolver>(std::move(*resolver)));
    // The local shared pointer holds the core until this await has ended, so the core outlives the
    // task that changes it.
    co_await std::move(placing);
  }
  logging::info(kTarget, "程序性记忆工具已注册（skills_list + skill_view + skill_manage）");
}

runtime::Task<void> register_memory_tools_phase(app::AppState& state,
                                                std::shared_ptr<tools::registry::ToolRegistry> registry) {
  auto core = state.get<MemoryCore>();
  // Ends without a warning, unlike a failed registration below: with no core there is nothing for
  // the tools to work on.
  if (!core) co_return;
  auto registered = co_await register_memory_tools(std::move(registry), std::move(core));
  if (!registered)
    logging::warn(kTarget, "memory/session_search 工具注册失败",
                  {{"operation", kMemoryToolsOperation}, {"error_category", registered.error().diagnostic_category()}});
}

}  // namespace orvane::memory
