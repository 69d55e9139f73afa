/*
 * Changes the on and off state recorded in an installed plugin's lock file. Both operations find
 * the plugin by scanning the installed locks, edit the record in memory, stamp the time and
 * replace the file in one write. A failure before that write leaves the file as it was. Reading
 * and writing are separate steps, so the caller's lock must cover both, or one change could
 * overwrite another.
 */
#include "plugin_market/switches.hpp"

#include "logging/logger.hpp"
#include "plugin_market/projection.hpp"
#include "plugin_market/snapshot.hpp"
#include "plugin_market/store.hpp"
#include "util/time.hpp"

namespace orvane::plugin_market {

namespace {

// Accepts the plugin id or its name; with several matches the first folder in scan order wins. A
// plugin whose lock cannot be read is reported as not installed.
Outcome<InstalledLock> find_installed_lock(const std::filesystem::path& data_dir, std::string_view id) {
  for (auto& pair : installed_locks(data_dir))
    if (pair.second.plugin_id == id || pair.second.name == id) return std::move(pair);
  return failure("插件尚未安装: " + std::string(id));
}

PluginOperationResult switched(const PluginInstallLock& lock, std::string operation, std::string message) {
  return PluginOperationResult{lock.plugin_id, std::move(operation), true, std::move(message), std::nullopt};
}

}  // namespace

// Disabling leaves the component states as they are, while enabling sets each listed component to
// on and so replaces earlier choices for single components.
Outcome<PluginOperationResult> set_enabled(const std::filesystem::path& data_dir, std::string_view plugin_id,
                                           bool enabled) {
  auto found = find_installed_lock(data_dir, plugin_id);
  if (!found) return failure(std::move(found.error()));
  auto& [folder, lock] = *found;
  lock.enabled = enabled;
  if (enabled) {
    for (const auto& component : lock.components) lock.component_states[component_key(component.kind, component.path)] = true;
    // Built from the edited record before it is saved, so a failed projection leaves the plugin
    // recorded as it was.
    if (auto projected = runtime_projection(data_dir, folder, lock); !projected) return failure(std::move(projected.error()));
  }
  lock.updated_at = util::now_rfc3339_offset();
  if (auto written = write_json_atomic(folder / kLockFileName, ordered_json(lock)); !written)
    return failure(std::move(written.error()));
  logging::info("orvane::plugin_market", "plugin state changed",
                {{"operation", enabled ? "plugin.enable" : "plugin.disable"},
                 {"plugin_id", lock.plugin_id},
                 {"plugin_name", lock.name}});
  return switched(lock, enabled ? "enable" : "disable", enabled ? "插件已启用。" : "插件已停用。");
}

// Switching a component on also switches the plugin on; switching one off leaves the plugin's own
// flag alone.
Outcome<PluginOperationResult> set_component_enabled(const std::filesystem::path& data_dir,
                                                     const PluginComponentStateRequest& request) {
  auto found = find_installed_lock(data_dir, request.plugin_id);
  if (!found) return failure(std::move(found.error()));
  auto& [folder, lock] = *found;
  const PluginComponent* component = nullptr;
  for (const auto& c : lock.components)
    if (c.kind == request.kind && c.path == request.path) {
      component = &c;
      break;
    }
  if (component == nullptr) return failure("插件组件不存在或已在更新中移除。");
  lock.component_states[component_key(component->kind, component->path)] = request.enabled;
  if (request.enabled) lock.enabled = true;
  lock.schema_version = 2;
  lock.updated_at = util::now_rfc3339_offset();
  if (auto written = write_json_atomic(folder / kLockFileName, ordered_json(lock)); !written)
    return failure(std::move(written.error()));
  return switched(lock, "set_component_enabled", request.enabled ? "插件组件已启用。" : "插件组件已停用。");
}

}  // namespace orvane::plugin_market
