#include "commands/mcp_market.hpp"

#include <array>

#include "commands/mcp_market/catalog.hpp"
#include "commands/mcp_market/persisted.hpp"
#include "commands/mcp_market/registry.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::mcp_market {

namespace {

using ipc::Answer;
using ipc::AnswerJson;
using ipc::Invocation;

Answer plugins_answer(const Text<std::vector<McpMarketPlugin>>& plugins) {
  if (!plugins) return Answer::reject(plugins.error());
  return Answer::resolve(to_json(*plugins));
}

runtime::Task<Answer> mcp_market_list(Invocation) { co_return plugins_answer(market_snapshot()); }

// The snapshot with the stored rows laid over it.
runtime::Task<Text<std::vector<McpMarketPlugin>>> overlaid_snapshot(storage::StorageEngine& storage) {
  auto snapshot = market_snapshot();
  if (!snapshot) co_return snapshot;
  auto overlaying = apply_persisted_statuses(storage.pool(), *snapshot);
  auto overlaid = co_await std::move(overlaying);
  if (!overlaid) co_return std::unexpected(std::move(overlaid.error()));
  co_return snapshot;
}

runtime::Task<Answer> mcp_market_list_configured(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto listing = overlaid_snapshot(**storage);
  co_return plugins_answer(co_await std::move(listing));
}

runtime::Task<Answer> mcp_plugin_list_installed(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto listing = overlaid_snapshot(**storage);
  auto plugins = co_await std::move(listing);
  if (plugins) std::erase_if(*plugins, [](const McpMarketPlugin& p) { return !is_installed_status(p.status); });
  co_return plugins_answer(plugins);
}

runtime::Task<Answer> mcp_plugin_list_configured(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto listing = configured_installed_mcp_plugins((*storage)->pool());
  co_return plugins_answer(co_await std::move(listing));
}

runtime::Task<Answer> mcp_market_list_events(Invocation inv) {
  auto limit = inv.opt_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  AnswerJson list = AnswerJson::array();
  for (const auto& event : market_events().recent(clamp_market_limit(*limit))) list.push_back(to_json(event));
  co_return Answer::resolve(std::move(list));
}

runtime::Task<Answer> mcp_market_sync_remote(Invocation inv) {
  auto limit = inv.opt_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  auto syncing = sync_remote_market(*limit);
  auto result = co_await std::move(syncing);
  if (!result) co_return Answer::reject(result.error());
  co_return Answer::resolve(to_json(*result));
}

runtime::Task<Answer> mcp_plugin_get_config_draft(Invocation inv) {
  auto plugin_id = inv.arg<std::string>("pluginId");
  if (!plugin_id) co_return plugin_id.error();
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto drafting = mcp_plugin_get_config_draft_impl((*storage)->pool(), std::move(*plugin_id));
  auto draft = co_await std::move(drafting);
  if (!draft) co_return Answer::reject(draft.error());
  co_return Answer::resolve(to_json(*draft));
}

constexpr std::array kEntries = {
    ipc::task_command("mcp_market_list", &mcp_market_list, "", "", false),
    ipc::task_command("mcp_market_list_configured", &mcp_market_list_configured, "", "StorageEngine(storage)", false),
    ipc::task_command("mcp_plugin_list_installed", &mcp_plugin_list_installed, "", "StorageEngine(storage)", false),
    ipc::task_command("mcp_plugin_list_configured", &mcp_plugin_list_configured, "", "StorageEngine(storage)", false),
    ipc::task_command("mcp_market_list_events", &mcp_market_list_events, "limit", "", false),
    ipc::task_command("mcp_market_sync_remote", &mcp_market_sync_remote, "limit", "", false),
    ipc::task_command("mcp_plugin_get_config_draft", &mcp_plugin_get_config_draft, "pluginId",
                      "StorageEngine(storage)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::mcp_market
