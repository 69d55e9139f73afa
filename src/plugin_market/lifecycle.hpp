// Installing, checking, updating, switching and removing plugin bundles. One
// routine installs and updates: the archive of the entry's pinned commit,
// its plugin folder checked against the entry's content hash and unpacked
// into a staging folder beside the installed plugins, the lock written
// there, then one rename into place with the previous copy kept aside until
// it succeeded. The changing operations run with the plugin lifecycle lock
// held (the MCP runtime's own); the bundle MCP work inside them takes the MCP
// manager's mutex only, never that lock again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/market/services.hpp"
#include "platform/fwd.hpp"
#include "plugin_market/records.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace orvane::plugin_market {

using LifecycleGuard = runtime::AsyncMutex::Guard;

// What the bundle MCP bindings work with; `held` proves the lifecycle lock.
struct BundleMcpContext {
  const LifecycleGuard& held;
  runtime::Runtime& rt;
  const platform::Shell& shell;
  const mcp::market::McpServices& services;
};

runtime::Task<Outcome<PluginOperationResult>> install_entry(runtime::Runtime& rt, std::filesystem::path data_dir,
                                                            PluginMarketEntry entry, bool update);

runtime::Task<Outcome<void>> reconcile_installed_bundle_mcp(const BundleMcpContext& context,
                                                            std::filesystem::path data_dir, std::string plugin_id,
                                                            std::vector<std::string> previously_owned);

runtime::Task<Outcome<PluginOperationResult>> plugin_install_impl(const BundleMcpContext& context,
                                                                  std::filesystem::path data_dir,
                                                                  PluginInstallRequest request);
runtime::Task<Outcome<PluginReadiness>> plugin_preflight_impl(runtime::Runtime& rt, std::filesystem::path data_dir,
                                                              PluginPreflightRequest request);
runtime::Task<Outcome<PluginOperationResult>> plugin_update_impl(const BundleMcpContext& context,
                                                                 std::filesystem::path data_dir, std::string plugin_id);
runtime::Task<Outcome<PluginOperationResult>> plugin_uninstall_impl(const BundleMcpContext& context,
                                                                    std::filesystem::path data_dir,
                                                                    std::string plugin_id);
runtime::Task<Outcome<PluginOperationResult>> plugin_set_enabled_impl(const BundleMcpContext& context,
                                                                      std::filesystem::path data_dir,
                                                                      std::string plugin_id, bool enabled);
runtime::Task<Outcome<PluginOperationResult>> plugin_set_component_enabled_impl(const BundleMcpContext& context,
                                                                                std::filesystem::path data_dir,
                                                                                PluginComponentStateRequest request);
Outcome<std::vector<PluginInstallLock>> plugin_list_installed_impl(const std::filesystem::path& data_dir);

// At start, with the lifecycle lock held: a ".rollback-<name>-<uuid>" folder
// goes back to "<name>" when that folder is missing (a crash between the two
// renames of an update); ".installing-", ".uninstalling-" and spare
// ".rollback-" folders are deleted; ".corrupt-" ones stay.
void recover_plugin_folders(const std::filesystem::path& data_dir);
// Takes the lifecycle lock, then does the same on the blocking pool; a
// detached start-up task.
runtime::Task<void> lock_and_recover_plugin_folders(runtime::Runtime& rt, std::filesystem::path data_dir);

}  // namespace orvane::plugin_market
