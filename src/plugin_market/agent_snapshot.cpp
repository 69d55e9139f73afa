/*
 * Turns a set of plugin ids into one snapshot of what an agent may load: plugin records, resource
 * paths, MCP ids and a hash. selected_agent_plugin_snapshot does the work and fails as a whole at
 * the first plugin that does not pass; enabled_agent_plugin_snapshot feeds it the ids of the
 * loadable plugins. Installed files are checked before they are projected or searched for MCP
 * specs. Lists are sorted and freed of duplicates before hashing, so the order of the request does
 * not change the hash.
 */
#include "plugin_market/agent_snapshot.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "plugin_market/archive.hpp"
#include "plugin_market/bundle_mcp.hpp"
#include "plugin_market/paths.hpp"
#include "plugin_market/projection.hpp"
#include "plugin_market/resources.hpp"
#include "plugin_market/store.hpp"
#include "util/sha256.hpp"

namespace orvane::plugin_market {

namespace {

namespace fs = std::filesystem;

// Compares whole components, so /data/plugins-old is not within /data/plugins although the text
// begins the same. The root itself counts as within. Both paths must be canonical, since a ".." or
// a link is not resolved here.
bool is_within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

void sort_unique(std::vector<fs::path>& paths) {
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

std::vector<fs::path>& paths_of(AgentPluginSnapshot& snapshot, AgentPluginResourceKind kind) {
  switch (kind) {
    case AgentPluginResourceKind::Skills: return snapshot.skills;
    case AgentPluginResourceKind::Extensions: return snapshot.extensions;
    case AgentPluginResourceKind::Prompts: return snapshot.prompts;
    case AgentPluginResourceKind::Themes: break;
  }
  return snapshot.themes;
}

// The key order of the maps and the sorted lists make the JSON text, and so the hash, repeatable.
// The projection folder is left out, so the hash does not depend on where it lies. Strict dumping
// throws on invalid UTF-8, which becomes a failure here.
Outcome<std::string> snapshot_hash(const AgentPluginSnapshot& snapshot,
                                   const std::map<std::string, std::vector<std::string>>& resources,
                                   const std::map<std::string, std::vector<PluginOwnedFile>>& files) {
  ordered_json plugins = ordered_json::array();
  for (const auto& p : snapshot.plugins) plugins.push_back({p.id, p.name, p.version, p.commit, p.content_hash});
  ordered_json table = ordered_json::object();
  for (const auto& [kind, keys] : resources) table[kind] = keys;
  ordered_json owned = ordered_json::object();
  for (const auto& [id, list] : files) {
    ordered_json entries = ordered_json::array();
    for (const auto& f : list) entries.push_back(ordered_json{{"path", f.path}, {"sha256", f.sha256}, {"bytes", f.bytes}});
    owned[id] = std::move(entries);
  }
  ordered_json all = ordered_json::array({plugins, table, owned, ordered_json(snapshot.mcp_plugin_ids)});
  try {
    return util::sha256_hex(all.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict));
  } catch (const nlohmann::json::exception& e) {
    return failure("序列化 Agent 插件快照失败: " + std::string(e.what()));
  }
}

}  // namespace

Outcome<AgentPluginSnapshot> selected_agent_plugin_snapshot(const fs::path& data_dir,
                                                            const std::vector<std::string>& plugin_ids) {
  // The set drops duplicates and fixes the order: b, a, b is handled as a, b.
  const std::set<std::string> ids(plugin_ids.begin(), plugin_ids.end());
  fs::path root;
  // An empty selection needs no install folder: it skips this step and still gets a hash.
  if (!ids.empty()) {
    std::error_code ec;
    root = fs::canonical(installed_plugins_root(data_dir), ec);
    if (ec) return failure("插件安装根目录不可用: " + ec.message());
  }
  std::map<std::string, InstalledLock> index;
  for (auto& pair : installed_locks(data_dir)) index[pair.second.plugin_id] = std::move(pair);

  AgentPluginSnapshot snapshot;
  std::map<std::string, std::vector<std::string>> resources;
  std::map<std::string, std::vector<PluginOwnedFile>> files;
  std::set<std::string> mcp_ids;
  for (const auto& id : ids) {
    auto found = index.find(id);
    if (found == index.end()) return failure("Agent 选择了未安装的插件: " + id);
    const auto& [folder, lock] = found->second;
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) return failure("插件安装目录不可用: " + ec.message());
    // canonical has resolved links, so an install folder that links out of the root is refused.
    if (!is_within(canonical, root)) return failure("插件安装目录逃逸: " + id);
    if (!lock.enabled) return failure("Agent 选择了未启用的插件: " + id);
    if (!is_loadable(lock)) return failure("插件尚未完成安装时认证: " + id);
    // Must come before the projection and the MCP specs below, whose functions take the files as
    // already checked.
    if (auto checked = validate_installed_plugin_files(folder, lock.files); !checked)
      return failure(std::move(checked.error()));
    auto projection = runtime_projection_of_checked_files(data_dir, folder, lock);
    if (!projection) return failure(std::move(projection.error()));

    std::vector<std::pair<AgentPluginResourceKind, std::vector<std::string>>> selected;
    for (auto kind : kResourceKinds) {
      auto paths = selected_resource_relative_paths(folder, lock, kind);
      if (!paths) return failure(std::move(paths.error()));
      selected.emplace_back(kind, std::move(*paths));
    }
    for (const auto& [kind, paths] : selected) {
      for (const auto& relative : paths) {
        fs::path place = *projection;
        if (!relative.empty()) {
          auto safe = safe_relative_path(relative);
          if (!safe) return failure(std::move(safe.error()));
          place /= *safe;
        }
        if (!fs::exists(place, ec)) return failure("插件运行时资源投影缺失: " + id + "/" + relative);
        // The zero byte keeps id and path apart: without it, "a" with "bc" and "ab" with "c" would
        // give the same key. It is appended as a char because the literal "\0" would add nothing.
        std::string key = id;
        key += '\0';
        key += relative;
        resources[std::string(resource_kind_name(kind))].push_back(std::move(key));
        paths_of(snapshot, kind).push_back(place.lexically_normal());
      }
    }

    auto specs = bundle_mcp_specs_of_checked_files(folder, lock);
    if (!specs) return failure(std::move(specs.error()));
    for (const auto& spec : *specs) {
      // A server name the lock does not record passes; a recorded one must carry the same id.
      auto recorded = lock.mcp_server_ids.find(spec.name);
      if (recorded != lock.mcp_server_ids.end() && recorded->second != spec.id)
        return failure("Bundle MCP source ID 与安装锁不一致: " + id + "/" + spec.name);
      mcp_ids.insert("mcp:" + spec.id);
    }
    auto owned = lock.files;
    std::ranges::sort(owned, {}, &PluginOwnedFile::path);
    files[id] = std::move(owned);
    snapshot.plugins.push_back({id, lock.name, lock.version, lock.source.commit, lock.content_hash, *projection});
  }
  for (auto kind : kResourceKinds) sort_unique(paths_of(snapshot, kind));
  for (auto& [kind, keys] : resources) {
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  snapshot.mcp_plugin_ids.assign(mcp_ids.begin(), mcp_ids.end());
  // Comes last because the hash reads the plugins and MCP ids filled in above.
  auto hash = snapshot_hash(snapshot, resources, files);
  if (!hash) return failure(std::move(hash.error()));
  snapshot.hash = std::move(*hash);
  return snapshot;
}

// A loadable plugin that fails a later check fails the whole call; it is not left out.
Outcome<AgentPluginSnapshot> enabled_agent_plugin_snapshot(const fs::path& data_dir) {
  std::vector<std::string> ids;
  for (const auto& [folder, lock] : installed_locks(data_dir))
    if (is_loadable(lock)) ids.push_back(lock.plugin_id);
  return selected_agent_plugin_snapshot(data_dir, ids);
}

std::vector<std::pair<std::string, std::string>> disabled_agent_plugin_catalog(const fs::path& data_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [folder, lock] : installed_locks(data_dir))
    if (!lock.enabled) out.emplace_back(lock.plugin_id, lock.name);
  std::ranges::sort(out);
  // Entries fall together only when both id and name are equal.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvane::plugin_market
