/*
 * Joins what is installed on this machine to the market's entries. A lock whose name matches an
 * entry overlays it with the installed version, enabled state, component states and update notes;
 * a lock without a match becomes an entry built from the lock alone. The overlay has to run before
 * the appending. The lookup reads the stored snapshot and runs both merges before it searches, so
 * it also finds installed plugins the market has dropped.
 */
#include "plugin_market/merge.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "plugin_market/bundle_mcp.hpp"
#include "plugin_market/components.hpp"
#include "plugin_market/projection.hpp"
#include "plugin_market/snapshot.hpp"
#include "plugin_market/store.hpp"

namespace orvane::plugin_market {

namespace {

std::string first_12(const std::string& commit) { return commit.substr(0, std::min<std::size_t>(12, commit.size())); }

bool has_mcp(const std::vector<PluginComponent>& components) {
  return std::any_of(components.begin(), components.end(),
                     [](const auto& c) { return c.kind == PluginComponentKind::Mcp; });
}

void overlay(PluginMarketEntry& entry, const std::filesystem::path& folder, const PluginInstallLock& lock) {
  entry.installed = true;
  // Whatever the lock's switch says, the plugin shows as off when its market entry is Blocked, or
  // when it was installed under ON_INSTALL without an MCP component. Policy and components come
  // from the lock here because they describe the installed copy.
  bool may_enable = entry.readiness.status != PluginReadinessStatus::Blocked &&
                    (lock.authentication_policy != "ON_INSTALL" || has_mcp(lock.components));
  entry.enabled = lock.enabled && may_enable;
  entry.skill_names = installed_plugin_skill_names(folder, lock);
  entry.mcp_names = installed_plugin_mcp_names(folder, lock);
  entry.installed_version = lock.version;
  entry.installed_commit = lock.source.commit;
  // A lock with a content hash is judged by the hash alone, so changed files under an unchanged
  // version still count as an update. A lock without one falls back to the version, where any
  // difference counts.
  entry.update_available =
      lock.content_hash.empty() ? lock.version != entry.version : lock.content_hash != entry.content_hash;
  if (entry.update_available) {
    if (lock.version != entry.version) entry.update_notes.push_back("版本：" + lock.version + " → " + entry.version);
    if (lock.components != entry.components) entry.update_notes.emplace_back("插件组件集合发生变化，更新后需要重新启用。");
    // With no policy recorded in the lock there is nothing to compare, so no note is added.
    if (!lock.authentication_policy.empty() && lock.authentication_policy != entry.authentication_policy)
      entry.update_notes.emplace_back("认证策略发生变化，旧授权不会自动沿用。");
    entry.update_notes.push_back("源码：" + first_12(lock.source.commit) + "… → " + first_12(entry.source.commit) +
                                 "…");
  }
  apply_component_states(entry, lock);
  // Comes after the lock's component states, so that none of them can leave a component on in a
  // plugin that has to stay off.
  if (!may_enable)
    for (auto& c : entry.components) c.enabled = false;
}

// Version, commit and content hash all come from the lock, so the entry describes the installed
// copy and nothing newer. Author, licence and category get fixed texts.
PluginMarketEntry removed_entry(const std::filesystem::path& folder, const PluginInstallLock& lock) {
  PluginMarketEntry entry;
  entry.id = lock.plugin_id;
  entry.name = lock.name;
  entry.display_name = lock.name;
  entry.version = lock.version;
  entry.description = "该插件已从上游市场移除；本机固定版本仍可使用。";
  entry.author = "Unknown";
  entry.license = "UNKNOWN";
  entry.category = "Removed";
  entry.repository = lock.source.repository_url;
  entry.components = lock.components;
  for (auto& c : entry.components) c.enabled = component_is_enabled(lock, c);
  entry.skill_names = installed_plugin_skill_names(folder, lock);
  entry.mcp_names = installed_plugin_mcp_names(folder, lock);
  entry.content_hash = lock.content_hash;
  entry.source = lock.source;
  entry.installation_policy = "NOT_AVAILABLE";
  entry.authentication_policy = "ON_USE";
  entry.installed = true;
  entry.enabled = lock.enabled;
  entry.removed_upstream = true;
  entry.installed_version = lock.version;
  entry.installed_commit = lock.source.commit;
  entry.readiness = {PluginReadinessStatus::NeedsAction, {"上游市场已移除此插件；不会自动卸载本机版本。"}};
  return entry;
}

}  // namespace

void merge_install_state(const std::filesystem::path& data_dir, std::vector<PluginMarketEntry>& entries) {
  auto locks = installed_locks(data_dir);
  if (locks.empty() || entries.empty()) return;
  std::map<std::string, const InstalledLock*> by_name;
  // The map points into `locks`, which must stay unchanged until the loop below ends. If two locks
  // carry one name, the later one wins.
  for (const auto& pair : locks) by_name[pair.second.name] = &pair;
  for (auto& entry : entries) {
    auto it = by_name.find(entry.name);
    if (it != by_name.end()) overlay(entry, it->second->first, it->second->second);
  }
}

void merge_removed_installed_entries(const std::filesystem::path& data_dir, std::vector<PluginMarketEntry>& entries) {
  std::set<std::string> names;
  // Gathered before anything is appended, so two locks sharing an unlisted name both become
  // entries.
  for (const auto& e : entries) names.insert(e.name);
  for (const auto& [folder, lock] : installed_locks(data_dir))
    if (!names.contains(lock.name)) entries.push_back(removed_entry(folder, lock));
}

void merge_installed(const std::filesystem::path& data_dir, std::vector<PluginMarketEntry>& entries) {
  // In the other order the entries appended for dropped plugins would be matched by name and
  // overlaid as well.
  merge_install_state(data_dir, entries);
  merge_removed_installed_entries(data_dir, entries);
}

Outcome<PluginMarketEntry> find_market_entry(const std::filesystem::path& data_dir, std::string_view text) {
  auto snapshot = read_snapshot(data_dir);
  if (!snapshot) return failure(std::move(snapshot.error()));
  merge_installed(data_dir, snapshot->entries);
  for (auto& entry : snapshot->entries)
    if (entry.id == text || entry.name == text) return std::move(entry);
  return failure("插件市场没有找到 " + std::string(text));
}

}  // namespace orvane::plugin_market
