/*
 * Turns a plugin's part of an archive listing into components, and applies an install lock's
 * switches to a market entry. Discovery works on the archive's path map alone and touches no disk.
 * The switch functions look a component up by the key of its kind and path, so the path text
 * stored at discovery must stay the same for a saved switch to be found.
 */
#include "plugin_market/components.hpp"

#include <algorithm>
#include <map>

#include "plugin_market/paths.hpp"

namespace orvane::plugin_market {

namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// An exact path counts as one file. Otherwise the sorted keys under the prefix form one run
// starting at lower_bound, and the added slash keeps "skills" from counting "skills-old/a".
std::uint64_t count_files(const ArchiveFiles& files, const std::string& probe) {
  if (files.contains(probe)) return 1;
  std::string prefix = without_trailing_slashes(probe) + "/";
  std::uint64_t count = 0;
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) ++count;
  return count;
}

}  // namespace

std::vector<PluginComponent> discover_components(const ArchiveFiles& files, std::string_view plugin_dir,
                                                 const PluginManifest& manifest) {
  using K = PluginComponentKind;
  const std::pair<K, std::string> candidates[] = {
      {K::Skill, manifest.skills.value_or("./skills/")},
      {K::Extension, "./extensions/"},
      {K::Prompt, "./prompts/"},
      {K::Theme, "./themes/"},
      {K::App, manifest.apps.value_or("./.app.json")},
      {K::Agent, "./agents/"},
      {K::Command, "./commands/"},
      {K::Hook, "./hooks.json"},
      {K::Script, "./scripts/"},
      {K::Asset, "./assets/"},
  };
  std::map<K, PluginComponent> found;
  const std::string base = without_trailing_slashes(plugin_dir) + "/";
  for (const auto& [kind, declared] : candidates) {
    auto normalised = safe_slashed_path(declared);
    if (!normalised) continue;
    std::uint64_t count = count_files(files, base + *normalised);
    if (count > 0) found[kind] = PluginComponent{kind, declared, count, false};
  }
  // A manifest declaration is enough here and for hooks below, with the count set to 1 even when
  // no file was seen.
  if (manifest.mcp_servers || files.contains(std::string(plugin_dir) + "/.mcp.json"))
    found[K::Mcp] = PluginComponent{K::Mcp, "./.mcp.json", 1, false};
  if (manifest.hooks && !found.contains(K::Hook)) found[K::Hook] = PluginComponent{K::Hook, "./hooks.json", 1, false};
  std::vector<PluginComponent> out;
  for (auto& [kind, component] : found) out.push_back(std::move(component));
  return out;
}

bool component_is_enabled(const PluginInstallLock& lock, const PluginComponent& component) {
  if (!lock.enabled) return false;
  // A key without an entry counts as on, once the plugin's own switch has passed.
  auto it = lock.component_states.find(component_key(component.kind, component.path));
  return it == lock.component_states.end() || it->second;
}

void apply_component_states(PluginMarketEntry& entry, const PluginInstallLock& lock) {
  for (auto& component : entry.components) component.enabled = component_is_enabled(lock, component);
}

}  // namespace orvane::plugin_market
