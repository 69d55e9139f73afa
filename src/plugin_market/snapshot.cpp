/*
 * Reads the stored market snapshot, judges its age and turns it into the answer of a sync. Reading
 * parses the file and then passes each entry through a readiness upgrade, which alters only the
 * copy in memory, not the file. The age test and the result builder work on a snapshot the caller
 * already holds. The mutex for syncs is handed out here but not taken, so callers lock it around
 * their own read and write.
 */
#include "plugin_market/snapshot.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "plugin_market/marketplace.hpp"
#include "util/file_read.hpp"
#include "util/time.hpp"

namespace orvane::plugin_market {

namespace {

constexpr std::array<std::string_view, 2> kRetiredMcpMessages = {
    "Bundle MCP 必须改走独立 MCP Connector 的配置、密钥和 OAuth 状态机。",
    "此包包含 MCP，但 Bundle 安装器未接入 Orvane 的 MCP 配置、密钥和 OAuth 状态机；请使用独立 MCP 条目。"};
constexpr std::string_view kCurrentMcpMessage =
    "此 Bundle 的 MCP 认证会导入现有 OAuth/Keychain 状态机，并保持 needs_config 直到用户完成配置。";
constexpr std::array<std::string_view, 4> kBlockingMarkers = {"托管 App", "Hosted App", "禁止安装", "已阻止安装"};

bool holds_blocking_marker(const std::vector<std::string>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return std::any_of(kBlockingMarkers.begin(), kBlockingMarkers.end(),
                       [&](std::string_view marker) { return m.find(marker) != std::string::npos; });
  });
}

// Drops retired messages, then corrects the status they went with. A blocked status is lifted only
// if a retired message was really removed, the policy is not ON_INSTALL and no blocking marker
// remains. For example, a blocked entry whose only message is retired becomes NeedsAction with an
// undeclared licence and Ready otherwise. A second run changes nothing more.
void upgrade_readiness(PluginMarketEntry& entry) {
  auto& readiness = entry.readiness;
  auto& messages = readiness.messages;
  auto retired = [](const std::string& m) {
    return std::find(kRetiredMcpMessages.begin(), kRetiredMcpMessages.end(), m) != kRetiredMcpMessages.end();
  };
  const auto before = messages.size();
  messages.erase(std::remove_if(messages.begin(), messages.end(), retired), messages.end());
  const bool on_install = entry.authentication_policy == "ON_INSTALL";
  if (messages.size() != before && readiness.status == PluginReadinessStatus::Blocked && !on_install &&
      !holds_blocking_marker(messages)) {
    readiness.status =
        entry.license == kUndeclaredLicense ? PluginReadinessStatus::NeedsAction : PluginReadinessStatus::Ready;
  }
  bool mcp = std::any_of(entry.components.begin(), entry.components.end(),
                         [](const auto& c) { return c.kind == PluginComponentKind::Mcp; });
  if (on_install && mcp) {
    // An entry the parser blocked for another reason stays blocked.
    if (!(readiness.status == PluginReadinessStatus::Blocked && holds_blocking_marker(messages)))
      readiness.status = PluginReadinessStatus::NeedsAction;
    if (std::find(messages.begin(), messages.end(), kCurrentMcpMessage) == messages.end())
      messages.emplace_back(kCurrentMcpMessage);
  }
}

}  // namespace

std::filesystem::path snapshot_path(const std::filesystem::path& data_dir) {
  return data_dir / "plugin-market" / "official-snapshot.json";
}

Outcome<PluginMarketSnapshot> read_snapshot(const std::filesystem::path& data_dir) {
  // Cleared so that a leftover value cannot be reported as the cause; a failed read that sets no
  // errno is reported as ENOENT.
  errno = 0;
  auto text = util::read_whole_file(snapshot_path(data_dir));
  if (!text) {
    int error = errno != 0 ? errno : ENOENT;
    return failure("插件市场尚未同步: " + std::error_code(error, std::system_category()).message());
  }
  auto snapshot = parse_record<PluginMarketSnapshot>(*text);
  if (!snapshot) return failure("插件市场快照无效: " + snapshot.error());
  for (auto& entry : snapshot->entries) upgrade_readiness(entry);
  return snapshot;
}

bool snapshot_is_fresh(const PluginMarketSnapshot& snapshot) {
  auto synced = util::parse_rfc3339(snapshot.synced_at);
  if (!synced) return false;
  // A clock set back gives a negative age, which counts as stale. At 86,399 s the snapshot is
  // fresh, at exactly 86,400 s it is not.
  auto age = std::chrono::system_clock::now() - *synced;
  return age >= std::chrono::system_clock::duration::zero() && age < std::chrono::seconds(86'400);
}

runtime::AsyncMutex& market_sync_lock() {
  static runtime::AsyncMutex* lock = new runtime::AsyncMutex();  // lives until the process ends
  return *lock;
}

PluginMarketSyncResult sync_result(bool changed, PluginMarketSnapshot snapshot, std::optional<std::string> warning) {
  PluginMarketSyncResult result;
  result.changed = changed;
  result.source = repository_web_url();
  result.commit = std::move(snapshot.commit);
  result.synced_at = std::move(snapshot.synced_at);
  // Must be read before the entries are moved out below.
  result.plugin_count = snapshot.entries.size();
  result.warning = std::move(warning);
  result.rejected = std::move(snapshot.rejected);
  result.entries = std::move(snapshot.entries);
  return result;
}

}  // namespace orvane::plugin_market
