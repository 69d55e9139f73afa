/*
 * Builds the runtime copy of an installed plugin, holding only the files of its enabled
 * components, and lists the skills that installed plugins provide. The copy's folder is named
 * after a digest of the lock, so a change to a component switch or an owned file leads to a new
 * folder instead of altering one in use. Files are verified, written to a staging folder and
 * renamed into place as a whole. The lock drives all of it: its component states decide what is
 * left out, and its recorded sizes and hashes decide whether a file is accepted.
 */
#include "plugin_market/projection.hpp"

#include <algorithm>
#include <set>

#include "plugin_market/archive.hpp"
#include "plugin_market/components.hpp"
#include "plugin_market/paths.hpp"
#include "plugin_market/store.hpp"
#include "skills/skill_entry.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"
#include "util/tar_gz_reader.hpp"
#include "util/uuid.hpp"

namespace orvane::plugin_market {

namespace {

namespace fs = std::filesystem;

// `path` equals `base` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& base) {
  // Comparing components keeps "skills2/x" out of "skills". A base written "skills/" ends in an
  // empty component, which the second test below accepts, so it covers "skills/a" just as "skills"
  // does.
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end() || (std::next(b) == base.end() && b->empty());
}

// Edits the staged copy only, so the installed manifest keeps the bytes its lock records. A plugin
// without this manifest is fine. The keys go because they would still point at files that were
// left out.
Outcome<void> trim_manifest(const fs::path& staging, const std::set<PluginComponentKind>& excluded_kinds) {
  const fs::path manifest = staging / kAgentManifest;
  if (!util::is_regular_file(manifest)) return {};
  auto text = util::read_whole_file(manifest);
  if (!text) return failure("读取运行时 manifest 失败: " + std::error_code(errno, std::generic_category()).message());
  auto parsed = parse_json_text(*text);
  if (!parsed) return failure("解析运行时 manifest 失败: " + parsed.error());
  auto document = ordered_json::parse(parsed->dump());
  if (document.is_object()) {
    if (excluded_kinds.contains(PluginComponentKind::Skill)) document.erase("skills");
    if (excluded_kinds.contains(PluginComponentKind::Mcp)) document.erase("mcpServers");
  }
  return write_json_atomic(manifest, document);
}

// The disabled components of a lock, as paths to leave out and as kinds to cut from the manifest.
// A kind is listed as soon as one component of it is off.
struct Exclusions {
  std::vector<fs::path> paths;
  std::set<PluginComponentKind> kinds;

  explicit Exclusions(const PluginInstallLock& lock) {
    for (const auto& component : lock.components) {
      if (component_is_enabled(lock, component)) continue;
      kinds.insert(component.kind);
      // Normalised in the same way as the file paths tested against it, since the comparison is
      // purely textual.
      if (auto path = safe_relative_path(component.path)) paths.push_back(fs::path(*path).lexically_normal());
    }
  }
  bool excludes(const fs::path& place) const {
    return std::ranges::any_of(paths, [&](const fs::path& base) { return within(place, base); });
  }
};

// The file's bytes when they are what the lock records.
Outcome<std::string> verified_bytes(const fs::path& source, const PluginOwnedFile& file) {
  auto bytes = util::read_whole_file(source);
  if (!bytes) return failure("读取插件完整性文件失败: " + std::error_code(errno, std::generic_category()).message());
  if (bytes->size() != file.bytes || util::sha256_hex(*bytes) != file.sha256)
    return failure("插件文件完整性校验失败: " + file.path);
  return std::move(*bytes);
}

// The kept owned files from their verified bytes, and the manifest trimmed.
Outcome<void> fill_projection(const fs::path& staging, const fs::path& plugin_dir, const PluginInstallLock& lock) {
  const Exclusions excluded(lock);
  std::error_code ec;
  for (const auto& file : lock.files) {
    auto relative = safe_relative_path(file.path);
    if (!relative) return failure(std::move(relative.error()));
    const fs::path place = fs::path(*relative).lexically_normal();
    if (excluded.excludes(place)) continue;
    // The bytes that were checked are the bytes written below. Copying the file after the check
    // would read it a second time, and it could have changed in between.
    auto bytes = verified_bytes(plugin_dir / place, file);
    if (!bytes) return failure(std::move(bytes.error()));
    fs::create_directories((staging / place).parent_path(), ec);
    if (ec) return failure("创建插件运行时目录失败: " + ec.message());
    if (auto written = util::write_new_file(staging / place, *bytes, 0644); !written)
      return failure("投影插件运行时文件失败: " + written.error());
  }
  return trim_manifest(staging, excluded.kinds);
}

}  // namespace

// ON_INSTALL authentication needs an MCP component to carry it, so without one even an enabled
// plugin is not loaded.
bool is_loadable(const PluginInstallLock& lock) {
  const bool has_mcp = std::ranges::any_of(lock.components, [](const auto& c) { return c.kind == PluginComponentKind::Mcp; });
  return lock.enabled && !(lock.authentication_policy == "ON_INSTALL" && !has_mcp);
}

// Identifies the content of a projection. The zero bytes keep neighbouring fields apart, so "ab"
// then "c" differs from "a" then "bc". Changing what is hashed, or its order, gives every plugin a
// new projection folder.
std::string projection_digest(const PluginInstallLock& lock) {
  util::Sha256 hash;
  const std::string zero(1, '\0');
  for (const std::string* part : {&lock.plugin_id, &lock.version, &lock.source.commit, &lock.content_hash}) {
    hash.update(*part);
    hash.update(zero);
  }
  for (const auto& [key, on] : lock.component_states) {
    hash.update(key);
    hash.update(std::string(1, on ? '\1' : '\0'));
  }
  auto files = lock.files;
  // Sorted on a copy, so the order in which the lock lists its files does not affect the digest.
  std::ranges::sort(files, {}, &PluginOwnedFile::path);
  for (const auto& file : files) {
    hash.update(file.path);
    hash.update(zero);
    hash.update(file.sha256);
    char size[8];
    // Low byte first on every machine: a size of 258 gives the bytes 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<char>((file.bytes >> (8 * i)) & 0xff);
    hash.update(std::string_view(size, 8));
  }
  return hash.finish_hex();
}

// Makes the same selection as fill_projection without touching the disk, and returns the paths as
// the lock spells them. A refused path is skipped here, whereas fill_projection fails on it.
std::vector<std::string> projected_file_paths(const PluginInstallLock& lock) {
  const Exclusions excluded(lock);
  std::vector<std::string> kept;
  for (const auto& file : lock.files) {
    auto relative = safe_relative_path(file.path);
    if (relative && !excluded.excludes(fs::path(*relative).lexically_normal())) kept.push_back(file.path);
  }
  return kept;
}

Outcome<fs::path> runtime_projection(const fs::path& data_dir, const fs::path& plugin_dir,
                                     const PluginInstallLock& lock) {
  if (auto checked = validate_installed_plugin_files(plugin_dir, lock.files); !checked)
    return failure(std::move(checked.error()));
  return runtime_projection_of_checked_files(data_dir, plugin_dir, lock);
}

// For callers that have already validated the installed files. An existing projection is returned
// as it is; files are read and verified again only when a new one is built.
Outcome<fs::path> runtime_projection_of_checked_files(const fs::path& data_dir, const fs::path& plugin_dir,
                                                      const PluginInstallLock& lock) {
  const std::string digest16 = projection_digest(lock).substr(0, 16);
  const fs::path target = data_dir / "plugin-runtime" / lock.name / digest16;
  // Only whole projections are ever renamed into place, so the folder's
  // presence marks one finished (a plugin need not ship a manifest).
  std::error_code present;
  if (fs::is_directory(target, present)) return target;

  // Staging lies beside the target, so the rename stays within one folder, and the fresh UUID
  // keeps two simultaneous builders from writing into each other's files.
  const fs::path staging = target.parent_path() / (digest16 + ".staging-" + util::new_uuid_v4());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return failure("创建插件运行时投影失败: " + ec.message());
  if (auto filled = fill_projection(staging, plugin_dir, lock); !filled) {
    remove_quietly(staging);
    return failure(std::move(filled.error()));
  }
  return commit_runtime_projection(staging, target);
}

// Takes over the staging folder: it is either renamed to the target or removed.
Outcome<fs::path> commit_runtime_projection(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  fs::rename(staging, target, ec);
  if (!ec) return target;
  // A separate error code, because `ec` must still hold the rename's error for the message at the
  // end.
  std::error_code present;
  const bool committed_meanwhile = fs::is_directory(target, present);
  remove_quietly(staging);
  // Another binding built the same projection and committed it first.
  if (committed_meanwhile) return target;
  return failure("提交插件运行时投影失败: " + ec.message());
}

std::vector<fs::path> installed_skill_roots(const fs::path& data_dir) {
  // The set gives a sorted result and drops a root that is named twice.
  std::set<fs::path> roots;
  for (const auto& [folder, lock] : installed_locks(data_dir)) {
    if (!is_loadable(lock)) continue;
    for (const auto& component : lock.components) {
      if (component.kind != PluginComponentKind::Skill || !component_is_enabled(lock, component)) continue;
      auto path = safe_relative_path(component.path);
      if (!path) continue;
      fs::path root = (folder / *path).lexically_normal();
      // A component written "skills/" leaves an empty file name; dropping it makes the root equal
      // to that of "skills".
      if (root.filename().empty()) root = root.parent_path();
      std::error_code ec;
      if (fs::is_directory(root, ec)) roots.insert(std::move(root));
    }
  }
  return {roots.begin(), roots.end()};
}

// Looks one level below each enabled skill component and takes the names from the skill entries
// themselves, not from their folders. A missing or unreadable folder adds nothing and is not an
// error.
std::vector<std::string> installed_plugin_skill_names(const fs::path& plugin_dir, const PluginInstallLock& lock) {
  if (lock.components.empty() || !lock.enabled) return {};
  std::set<std::string> names;
  for (const auto& component : lock.components) {
    if (component.kind != PluginComponentKind::Skill || !component_is_enabled(lock, component)) continue;
    auto path = safe_relative_path(component.path);
    if (!path) continue;
    std::error_code ec;
    for (fs::directory_iterator it(plugin_dir / *path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      if (auto entry = orvane::skills::read_skill_entry(it->path())) names.insert(entry->name);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace orvane::plugin_market
