/*
 * Installs, updates, removes and switches plugins on disk, and brings their MCP server bindings
 * into line afterwards. An install unpacks the archive into a staging folder beside the installed
 * plugins, writes the lock file there and swaps the folder in by rename, so a plugin's own folder
 * is not filled piece by piece. install_entry does the disk work for both install and update; the
 * functions ending in _impl add the market lookup and the MCP step. Unfinished work is
 * recognisable by folder prefixes, which recover_plugin_folders uses to restore or delete what an
 * interrupted run left behind.
 */
#include "plugin_market/lifecycle.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "http/client.hpp"
#include "logging/logger.hpp"
#include "mcp/market/bundle.hpp"
#include "plugin_market/archive.hpp"
#include "plugin_market/bundle_mcp.hpp"
#include "plugin_market/components.hpp"
#include "plugin_market/merge.hpp"
#include "plugin_market/paths.hpp"
#include "plugin_market/snapshot.hpp"
#include "plugin_market/store.hpp"
#include "plugin_market/switches.hpp"
#include "plugin_market/sync.hpp"
#include "runtime/blocking.hpp"
#include "util/uuid.hpp"
#include "util/time.hpp"

namespace orvane::plugin_market {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "orvane::plugin_market";
constexpr auto kInstallTimeout = std::chrono::seconds(90);
constexpr std::string_view kContentMismatch = "插件归档内容与市场记录的 contentHash 不一致，已拒绝安装。";

// Does not follow links, so a dangling symbolic link still counts as present. An entry whose
// status cannot be read counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// The plugin's files from the archive, after its folder's content hash was
// compared with the entry's (when the entry records one).
Outcome<std::vector<PluginOwnedFile>> checked_extract(const std::string& archive, const PluginMarketEntry& entry,
                                                      const fs::path& destination) {
  // The comparison comes before extract_plugin, so a mismatch is refused with nothing unpacked. An
  // empty recorded hash skips it.
  if (!entry.content_hash.empty()) {
    auto files = archive_files(archive);
    if (!files) return failure(std::move(files.error()));
    auto folder = safe_slashed_path(entry.source.plugin_path);
    if (!folder) return failure(std::move(folder.error()));
    if (plugin_content_hash(*files, *folder) != entry.content_hash) return failure(std::string(kContentMismatch));
  }
  return extract_plugin(archive, entry, destination);
}

// The client lives in this coroutine's frame, so the download has to be awaited here; handing its
// task to the caller would leave it with a destroyed client. The entry is held by reference and
// must outlive the await.
runtime::Task<Outcome<std::string>> download_archive(const PluginMarketEntry& entry) {
  http::Client client;
  auto downloading = download_repository_archive(client, entry.source.commit, kInstallTimeout);
  co_return co_await std::move(downloading);
}

runtime::Task<Outcome<std::vector<PluginOwnedFile>>> extract_on_blocking(runtime::Runtime& rt, std::string archive,
                                                                         PluginMarketEntry entry, fs::path destination) {
  // The job owns its archive, entry and destination, because it runs outside this coroutine and
  // must not depend on the caller's objects.
  auto work = [archive = std::move(archive), entry = std::move(entry), destination = std::move(destination)]() {
    return checked_extract(archive, entry, destination);
  };
  auto extracting = runtime::on_blocking(rt, std::move(work));
  co_return co_await std::move(extracting);
}

// Files of components whose code runs: a changed one keeps the plugin off.
std::set<std::pair<std::string, std::string>> code_files(const std::vector<PluginComponent>& components,
                                                         const std::vector<PluginOwnedFile>& files) {
  std::vector<std::string> bases;
  for (const auto& c : components) {
    using K = PluginComponentKind;
    if (c.kind != K::Extension && c.kind != K::Hook && c.kind != K::Script) continue;
    auto path = safe_relative_path(c.path);
    if (!path) continue;
    // Trailing slashes go so that one base serves both tests below: "scripts" matches a file of
    // that name and "scripts/run.sh", but not "scripts-old/run.sh".
    std::string base = *path;
    while (base.ends_with('/')) base.pop_back();
    bases.push_back(std::move(base));
  }
  // Pairing path with hash makes an added, removed, renamed or edited file change the set. A file
  // lying under two bases is kept once.
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& file : files)
    for (const auto& base : bases)
      if (file.path == base || file.path.starts_with(base + "/")) out.emplace(file.path, file.sha256);
  return out;
}

// Kind, path and file count: the switches are the user's, not the plugin's.
std::vector<std::tuple<PluginComponentKind, std::string, std::uint64_t>> component_shapes(
    const std::vector<PluginComponent>& components) {
  std::vector<std::tuple<PluginComponentKind, std::string, std::uint64_t>> out;
  for (const auto& c : components) out.emplace_back(c.kind, c.path, c.count);
  return out;
}

// Decides whether an update may keep the user's switches. It reads the previous copy from
// previous_dir, so it has to run before switch_in moves that folder away.
bool plugin_changed(const PluginInstallLock& previous, const fs::path& previous_dir, const PluginInstallLock& next,
                    const std::vector<BundleMcpServerSpec>& next_specs) {
  if (component_shapes(previous.components) != component_shapes(next.components)) return true;
  // An empty policy in the old lock means none was recorded, and is not treated as a change.
  if (!previous.authentication_policy.empty() && previous.authentication_policy != next.authentication_policy)
    return true;
  auto previous_specs = bundle_mcp_declared_specs(previous_dir, previous);
  // Old specs that cannot be read count as a change, so the doubtful case ends with the plugin
  // switched off.
  if (!previous_specs || *previous_specs != next_specs) return true;
  return code_files(previous.components, previous.files) != code_files(next.components, next.files);
}

// Fills in what the market entry knows. The files, switches and MCP server ids are left for
// stage_lock, which needs the unpacked folder for them.
PluginInstallLock assemble_lock(const PluginMarketEntry& entry, const std::string& now) {
  PluginInstallLock lock;
  lock.schema_version = 2;
  lock.plugin_id = entry.id;
  lock.name = entry.name;
  lock.version = entry.version;
  lock.installed_at = now;
  lock.updated_at = now;
  lock.source = entry.source;
  lock.installation_policy = entry.installation_policy;
  lock.authentication_policy = entry.authentication_policy;
  lock.components = entry.components;
  lock.content_hash = entry.content_hash;
  return lock;
}

// Writes a state for each component, because component_is_enabled takes a missing key as on.
// States of components that no longer exist are dropped. With no previous lock, or after a change,
// every component and the plugin itself end up off.
void carry_states(PluginInstallLock& lock, const std::optional<PluginInstallLock>& previous, bool changed) {
  lock.component_states.clear();
  for (const auto& c : lock.components) {
    const std::string key = component_key(c.kind, c.path);
    bool on = false;
    if (previous && !changed) {
      auto it = previous->component_states.find(key);
      // A saved state wins; a component without one follows the plugin. If the old plugin was on
      // and its lock held only "a" as off, then "a" stays off and "b" is written as on.
      on = it != previous->component_states.end() ? it->second : previous->enabled;
    }
    lock.component_states[key] = on;
  }
  lock.enabled = previous && !changed && previous->enabled;
}

void log_installed(const PluginMarketEntry& entry, bool update, bool enabled) {
  logging::info(kTarget, "plugin bundle operation completed",
                {{"operation", update ? "plugin.update" : "plugin.install"},
                 {"plugin_id", entry.id},
                 {"plugin_name", entry.name},
                 {"commit", entry.source.commit},
                 {"enabled", enabled}});
}

void log_quarantined(const std::string& name, const fs::path& quarantine) {
  logging::warn(kTarget, "corrupt plugin install quarantined before clean reinstall",
                {{"plugin_name", name}, {"quarantine", quarantine.string()}});
}

void log_uninstalled(const PluginInstallLock& lock) {
  logging::info(kTarget, "plugin bundle uninstalled",
                {{"operation", "plugin.uninstall"}, {"plugin_id", lock.plugin_id}, {"plugin_name", lock.name}});
}

PluginOperationResult install_result(const PluginMarketEntry& entry, const PluginInstallLock& lock, bool update,
                                     bool changed) {
  // A copy of the entry is brought into line with the new lock, so the answer shows the installed
  // state rather than the one the market entry had before the operation.
  PluginMarketEntry answered = entry;
  answered.installed = true;
  answered.enabled = lock.enabled;
  answered.installed_version = lock.version;
  answered.update_available = false;
  apply_component_states(answered, lock);
  std::string message = !update   ? "插件已安装；确认来源和权限后可启用。"
                        : changed ? "插件已更新；检测到组件或认证范围变化，已保持停用，需重新确认后启用。"
                                  : "插件已更新并固定到新的 Git commit。";
  return PluginOperationResult{entry.id, update ? "update" : "install", true, std::move(message), std::move(answered)};
}

// Everything of an install between the download and the switch, on the
// staging folder; the staging folder is the caller's to remove on failure.
Outcome<std::pair<PluginInstallLock, bool>> stage_lock(const PluginMarketEntry& entry, const fs::path& staging,
                                                       std::vector<PluginOwnedFile> files,
                                                       const std::optional<PluginInstallLock>& previous,
                                                       const fs::path& plugin_dir) {
  PluginInstallLock lock = assemble_lock(entry, util::now_rfc3339_offset());
  // An update keeps the time of the first install; updated_at stays at the present time.
  if (previous) lock.installed_at = previous->installed_at;
  // Sorting by path makes the recorded list independent of the order in which files were unpacked.
  std::ranges::sort(files, {}, &PluginOwnedFile::path);
  lock.files = std::move(files);
  // Read from staging, since the plugin's own folder still holds the previous copy, or nothing, at
  // this point.
  auto specs = bundle_mcp_declared_specs(staging, lock);
  if (!specs) return failure(std::move(specs.error()));
  const bool changed = previous && plugin_changed(*previous, plugin_dir, lock, *specs);
  // Has to follow plugin_changed, whose verdict decides whether the old switches survive.
  carry_states(lock, previous, changed);
  for (const auto& spec : *specs) lock.mcp_server_ids[spec.name] = spec.id;
  // The lock is written into the staging folder so that the files and their record arrive together
  // in a single rename.
  if (auto written = write_json_atomic(staging / kLockFileName, ordered_json(lock)); !written)
    return failure(std::move(written.error()));
  return std::pair{std::move(lock), changed};
}

// The previous copy aside, the staging folder in, the previous copy gone.
Outcome<void> switch_in(const fs::path& root, const std::string& name, const fs::path& staging) {
  const fs::path plugin_dir = root / name;
  // The name carries the plugin's name and a UUID, so recover_plugin_folders can tell which plugin
  // to restore if the process stops between the two renames.
  const fs::path rollback = root / (".rollback-" + name + "-" + util::new_uuid_v4());
  std::error_code ec;
  const bool had_previous = present(plugin_dir);
  if (had_previous) {
    fs::rename(plugin_dir, rollback, ec);
    if (ec) {
      // On failure this function removes the staging folder itself; the caller has no cleanup left
      // to do.
      remove_quietly(staging);
      return failure("准备插件升级回滚点失败: " + ec.message());
    }
  }
  fs::rename(staging, plugin_dir, ec);
  if (ec) {
    // A separate error code keeps the reason for the failed commit in ec. Should moving the old
    // copy back fail too, it stays under its rollback name for the recovery step.
    std::error_code ignored;
    if (had_previous) fs::rename(rollback, plugin_dir, ignored);
    remove_quietly(staging);
    return failure("提交插件安装失败: " + ec.message());
  }
  // Deleted last, once the new folder is in place. A run interrupted before this leaves both
  // copies, and recovery then drops the rollback.
  if (had_previous) remove_quietly(rollback);
  return {};
}

// Gives the old lock for an update, nothing when the name is free for a first install, or a
// failure. An update needs a readable lock, and a first install refuses a folder that already has
// one.
Outcome<std::optional<PluginInstallLock>> previous_install(const fs::path& root, const PluginMarketEntry& entry,
                                                           bool update) {
  const fs::path plugin_dir = root / entry.name;
  if (!present(plugin_dir)) {
    if (update) return failure("插件尚未安装: " + entry.name);
    return std::optional<PluginInstallLock>{};
  }
  auto lock = read_install_lock(plugin_dir);
  if (!lock) {
    if (update) return failure(std::move(lock.error()));
    // A folder with an unreadable lock is moved aside instead of deleted, which frees the name and
    // keeps its content. The recovery step does not touch the ".corrupt-" prefix, so the folder
    // remains.
    const fs::path quarantine = root / (".corrupt-" + entry.name + "-" + util::new_uuid_v4());
    std::error_code ec;
    fs::rename(plugin_dir, quarantine, ec);
    if (ec) return failure("插件安装记录已损坏（" + lock.error() + "），且无法隔离旧目录: " + ec.message());
    log_quarantined(entry.name, quarantine);
    return std::optional<PluginInstallLock>{};
  }
  if (!update) return failure("插件已安装: " + entry.name);
  // An update must come from the same repository and path, as carry_states would otherwise hand
  // the user's old switches to a plugin from somewhere else.
  if (lock->source.repository != entry.source.repository || lock->source.plugin_path != entry.source.plugin_path)
    return failure("插件供应链来源或路径发生变化；为避免沿用旧信任，请先卸载并重新安装。");
  return std::optional<PluginInstallLock>(std::move(*lock));
}

PluginOperationResult uninstall_result(const PluginInstallLock& lock) {
  return PluginOperationResult{lock.plugin_id, "uninstall", true, "插件已卸载。", std::nullopt};
}

std::string readiness_text(const PluginReadiness& readiness) { return join(readiness.messages, " "); }

runtime::Task<Outcome<void>> remove_owned(const BundleMcpContext& context, std::vector<std::string> ids) {
  auto removing = mcp::market::remove_bundle_mcp_bindings_locked(context.services, std::move(ids));
  co_return co_await std::move(removing);
}

}  // namespace

// Does the disk part of an install or update and leaves the MCP bindings to its callers. The
// checks that need no network run first, so a blocked entry, or a folder state that does not fit
// the operation, is refused before the download.
runtime::Task<Outcome<PluginOperationResult>> install_entry(runtime::Runtime& rt, fs::path data_dir,
                                                            PluginMarketEntry entry, bool update) {
  const fs::path root = installed_plugins_root(data_dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) co_return failure("创建插件安装目录失败: " + ec.message());
  // Checked before the name is joined to root, because previous_install may rename the folder that
  // results.
  if (auto name = safe_plugin_directory_name(entry.name); !name) co_return failure(std::move(name.error()));
  if (entry.readiness.status == PluginReadinessStatus::Blocked) co_return failure(readiness_text(entry.readiness));
  auto previous = previous_install(root, entry, update);
  if (!previous) co_return failure(std::move(previous.error()));

  auto downloading = download_archive(entry);
  auto archive = co_await std::move(downloading);
  if (!archive) co_return failure(std::move(archive.error()));

  const fs::path staging = root / (".installing-" + entry.name + "-" + util::new_uuid_v4());
  auto extracting = extract_on_blocking(rt, std::move(*archive), entry, staging);
  auto files = co_await std::move(extracting);
  if (!files) {
    // A failed extraction can leave part of the files behind. The same cleanup follows a failure
    // in stage_lock.
    remove_quietly(staging);
    co_return failure(std::move(files.error()));
  }
  auto staged = stage_lock(entry, staging, std::move(*files), *previous, root / entry.name);
  if (!staged) {
    remove_quietly(staging);
    co_return failure(std::move(staged.error()));
  }
  if (auto switched = switch_in(root, entry.name, staging); !switched) co_return failure(std::move(switched.error()));
  // These names refer into staged, which therefore has to stay alive until the result is built.
  const auto& [lock, changed] = *staged;
  log_installed(entry, update, lock.enabled);
  co_return install_result(entry, lock, update, changed);
}

// Reads the specs from disk as they are now, so it has to run after the new folder or switch has
// been written. The caller must have gathered previously_owned before that change.
runtime::Task<Outcome<void>> reconcile_installed_bundle_mcp(const BundleMcpContext& context, fs::path data_dir,
                                                            std::string plugin_id,
                                                            std::vector<std::string> previously_owned) {
  auto specs = bundle_mcp_specs_for_plugin(data_dir, plugin_id);
  if (!specs) co_return failure(std::move(specs.error()));
  auto reconciling = mcp::market::reconcile_bundle_mcp_bindings_locked(context.rt, context.shell, context.services,
                                                                       std::move(*specs), std::move(previously_owned));
  co_return co_await std::move(reconciling);
}

runtime::Task<Outcome<PluginOperationResult>> plugin_install_impl(const BundleMcpContext& context, fs::path data_dir,
                                                                  PluginInstallRequest request) {
  auto entry = find_market_entry(data_dir, request.plugin_id);
  if (!entry) co_return failure(std::move(entry.error()));
  // A Blocked entry passes this test and is refused inside install_entry; acknowledging the risks
  // does not lift a block.
  if (entry->readiness.status == PluginReadinessStatus::NeedsAction && !request.acknowledge_risks)
    co_return failure("安装前必须明确确认 readiness 提示。");
  auto installing = install_entry(context.rt, data_dir, *entry, false);
  auto installed = co_await std::move(installing);
  if (!installed) co_return installed;
  // A first install has no earlier lock, so there are no earlier server ids to hand over.
  std::vector<std::string> none;
  auto reconciling = reconcile_installed_bundle_mcp(context, data_dir, installed->plugin_id, std::move(none));
  // The folder is already in place here, so a failure means the plugin is installed but its MCP
  // servers were not reconciled.
  if (auto reconciled = co_await std::move(reconciling); !reconciled) co_return failure(std::move(reconciled.error()));
  co_return installed;
}

// Goes through the same download, hash comparison and extraction as an install, but in the
// system's temporary folder, so the installed plugins are not touched.
runtime::Task<Outcome<PluginReadiness>> plugin_preflight_impl(runtime::Runtime& rt, fs::path data_dir,
                                                              PluginPreflightRequest request) {
  auto entry = find_market_entry(data_dir, request.plugin_id);
  if (!entry) co_return failure(std::move(entry.error()));
  // A forbidden plugin is a successful answer with the status Blocked, not a failure, so the
  // caller gets a readiness to show. Returning here also spares the download.
  if (entry->installation_policy == "NOT_AVAILABLE") {
    PluginReadiness blocked;
    blocked.status = PluginReadinessStatus::Blocked;
    blocked.messages.emplace_back("上游市场禁止安装此插件。");
    co_return blocked;
  }
  if (entry->readiness.status == PluginReadinessStatus::Blocked) co_return entry->readiness;
  auto downloading = download_archive(*entry);
  auto archive = co_await std::move(downloading);
  if (!archive) co_return failure(std::move(archive.error()));
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) co_return failure("创建插件预检目录失败: " + ec.message());
  // The unpacker creates the folder itself.
  const fs::path folder = temp / ("orvane-plugin-preflight-" + util::new_uuid_v4());
  auto extracting = extract_on_blocking(rt, std::move(*archive), *entry, folder);
  auto files = co_await std::move(extracting);
  // Removed before the outcome is looked at, so a failed extraction leaves no folder either.
  remove_quietly(folder);
  if (!files) co_return failure(std::move(files.error()));
  // The entry's own status is kept: a passed preflight adds a message but does not turn
  // NeedsAction into something milder.
  PluginReadiness readiness = entry->readiness;
  const std::string& commit = entry->source.commit;
  readiness.messages.push_back("已验证 " + std::to_string(files->size()) + " 个文件，来源固定到 " +
                               commit.substr(0, std::min<std::size_t>(12, commit.size())) + "。");
  co_return readiness;
}

runtime::Task<Outcome<PluginOperationResult>> plugin_update_impl(const BundleMcpContext& context, fs::path data_dir,
                                                                 std::string plugin_id) {
  // Read first because install_entry replaces the folder and its lock, after which the ids of the
  // old version could no longer be looked up there.
  auto owned = bundle_mcp_owned_server_ids_for_plugin(data_dir, plugin_id);
  if (!owned) co_return failure(std::move(owned.error()));
  auto entry = find_market_entry(data_dir, plugin_id);
  if (!entry) co_return failure(std::move(entry.error()));
  auto installing = install_entry(context.rt, data_dir, *entry, true);
  auto updated = co_await std::move(installing);
  if (!updated) co_return updated;
  auto reconciling = reconcile_installed_bundle_mcp(context, data_dir, plugin_id, std::move(*owned));
  if (auto reconciled = co_await std::move(reconciling); !reconciled) co_return failure(std::move(reconciled.error()));
  co_return updated;
}

runtime::Task<Outcome<PluginOperationResult>> plugin_uninstall_impl(const BundleMcpContext& context, fs::path data_dir,
                                                                    std::string plugin_id) {
  // Accepts the plugin's id or its name and takes the first match. The pair is moved out because
  // the list it comes from ends with the loop.
  std::optional<InstalledLock> found;
  for (auto& pair : installed_locks(data_dir))
    if (pair.second.plugin_id == plugin_id || pair.second.name == plugin_id) {
      found = std::move(pair);
      break;
    }
  if (!found) co_return failure("插件尚未安装: " + plugin_id);
  const auto& [folder, lock] = *found;
  auto owned = bundle_mcp_owned_server_ids(folder, lock);
  if (!owned) co_return failure(std::move(owned.error()));
  // The bindings go before the files. If removing them fails, the folder and lock are still there
  // and the uninstall can be run again.
  auto removing = remove_owned(context, std::move(*owned));
  if (auto removed = co_await std::move(removing); !removed) co_return failure(std::move(removed.error()));

  const fs::path parked = installed_plugins_root(data_dir) / (".uninstalling-" + lock.name + "-" + util::new_uuid_v4());
  std::error_code ec;
  // One rename takes the plugin out of its place and frees the name, before the slower deletion
  // that may stop halfway.
  fs::rename(folder, parked, ec);
  if (ec) co_return failure("暂存待卸载插件失败: " + ec.message());
  // A half-deleted folder stays parked (never listed again with missing
  // files); the start-up step finishes the deletion.
  fs::remove_all(parked, ec);
  if (ec) co_return failure("卸载插件失败: " + ec.message());
  log_uninstalled(lock);
  co_return uninstall_result(lock);
}

runtime::Task<Outcome<PluginOperationResult>> plugin_set_enabled_impl(const BundleMcpContext& context,
                                                                      fs::path data_dir, std::string plugin_id,
                                                                      bool enabled) {
  // Looked up before the switch is written, so both branches below work with the servers owned
  // under the old state.
  auto owned = bundle_mcp_owned_server_ids_for_plugin(data_dir, plugin_id);
  if (!owned) co_return failure(std::move(owned.error()));
  auto switched = set_enabled(data_dir, plugin_id, enabled);
  if (!switched) co_return switched;
  if (enabled) {
    auto reconciling = reconcile_installed_bundle_mcp(context, data_dir, plugin_id, std::move(*owned));
    if (auto reconciled = co_await std::move(reconciling); !reconciled) co_return failure(std::move(reconciled.error()));
  } else {
    // Switching off removes the owned bindings directly; there is no need to read the specs again.
    auto removing = remove_owned(context, std::move(*owned));
    if (auto removed = co_await std::move(removing); !removed) co_return failure(std::move(removed.error()));
  }
  co_return switched;
}

runtime::Task<Outcome<PluginOperationResult>> plugin_set_component_enabled_impl(const BundleMcpContext& context,
                                                                                fs::path data_dir,
                                                                                PluginComponentStateRequest request) {
  auto owned = bundle_mcp_owned_server_ids_for_plugin(data_dir, request.plugin_id);
  if (!owned) co_return failure(std::move(owned.error()));
  auto switched = set_component_enabled(data_dir, request);
  if (!switched) co_return switched;
  // Reconciles in both directions, unlike the switch for the whole plugin, because turning one
  // component off can leave others on.
  auto reconciling = reconcile_installed_bundle_mcp(context, data_dir, request.plugin_id, std::move(*owned));
  if (auto reconciled = co_await std::move(reconciling); !reconciled) co_return failure(std::move(reconciled.error()));
  co_return switched;
}

// One damaged lock fails the whole list, with every issue joined into the message, rather than
// leaving that plugin out unnoticed.
Outcome<std::vector<PluginInstallLock>> plugin_list_installed_impl(const fs::path& data_dir) {
  if (auto issues = installed_lock_issues(data_dir); !issues.empty())
    return failure("检测到损坏的插件安装记录，已停止隐藏式降级: " + join(issues, "; "));
  std::vector<PluginInstallLock> locks;
  for (auto& [folder, lock] : installed_locks(data_dir)) locks.push_back(std::move(lock));
  // Stable, so locks with equal names keep the order in which they were read.
  std::ranges::stable_sort(locks, {}, &PluginInstallLock::name);
  return locks;
}

// Must not run beside an install, update or uninstall, whose working folders carry the very
// prefixes deleted here; lock_and_recover_plugin_folders takes the lifecycle lock for that reason.
void recover_plugin_folders(const fs::path& data_dir) {
  const fs::path root = installed_plugins_root(data_dir);
  constexpr std::size_t kUuidTail = 37;  // "-" and a UUID
  // The scan only collects paths and the changes come afterwards, because a directory iterator
  // need not reflect entries renamed or removed while it runs. A root that cannot be opened sets
  // ec and yields no entries.
  std::vector<fs::path> doomed;
  std::vector<std::pair<fs::path, std::string>> rollbacks;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".installing-") || name.starts_with(".uninstalling-")) {
      doomed.push_back(it->path());
    } else if (name.starts_with(".rollback-") && name.size() > std::string_view(".rollback-").size() + kUuidTail &&
               util::is_uuid_v4(std::string_view(name).substr(name.size() - 36))) {
      // Cuts from both ends, so a plugin name may itself contain dashes. ".rollback-foo-" plus a
      // UUID has 50 characters: 10 for the prefix and 37 for the tail leave 3, "foo".
      rollbacks.emplace_back(it->path(), name.substr(10, name.size() - 10 - kUuidTail));
    }
  }
  // Gives a repeatable order when a plugin has several rollbacks: the first one restored makes the
  // folder present, and the others are then deleted.
  std::ranges::sort(rollbacks);
  for (const auto& [path, plugin] : rollbacks) {
    std::error_code move_ec;
    // No folder under the plugin's name means the update stopped between its two renames, so the
    // old copy goes back. If the folder exists, the rollback is a leftover. The name is checked
    // because it was read from disk.
    if (safe_plugin_directory_name(plugin) && !present(root / plugin)) {
      fs::rename(path, root / plugin, move_ec);
      if (!move_ec) {
        logging::warn(kTarget, "interrupted plugin update restored", {{"plugin_name", plugin}});
        continue;
      }
    }
    doomed.push_back(path);
  }
  for (const auto& path : doomed) remove_quietly(path);
}

runtime::Task<void> lock_and_recover_plugin_folders(runtime::Runtime& rt, fs::path data_dir) {
  // The guard stays in this coroutine's frame until the recovery has finished, so operations that
  // take the same lock wait for it. The file work runs on a blocking worker meanwhile.
  auto guard = co_await plugin_lifecycle_lock().lock();
  auto recovering = runtime::on_blocking(rt, [data_dir = std::move(data_dir)] { recover_plugin_folders(data_dir); });
  co_await std::move(recovering);
}

}  // namespace orvane::plugin_market
