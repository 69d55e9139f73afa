/*
 * Turns the unpacked marketplace repository into a sorted list of entries plus a refusal line for
 * each plugin that fails a check. The two marketplace files are joined into one flat list, names
 * already met are skipped, and each remaining plugin is checked against its own folder and
 * manifest. A failed check refuses that plugin alone, while a missing or malformed marketplace
 * file, or a list with no accepted plugin, fails the whole parse. Readiness is worked out last,
 * from the filled entry.
 */
#include "plugin_market/marketplace.hpp"

#include <algorithm>
#include <set>

#include "auth/unicode_text.hpp"
#include "http/github_endpoints.hpp"
#include "plugin_market/components.hpp"
#include "plugin_market/paths.hpp"

namespace orvane::plugin_market {

namespace {

// The order decides between two plugins of the same name: the one from the earlier file is kept.
// Both files must be present.
constexpr std::string_view kMarketplaceFiles[] = {".agents/plugins/marketplace.json",
                                                  ".agents/plugins/api_marketplace.json"};

constexpr std::string_view kVerified = "Codex manifest 已验证，可安装固定 Git commit。";
constexpr std::string_view kNoLicense = "上游 manifest 未声明许可证；来源和固定 Git commit 已保留供安装前核对。";
constexpr std::string_view kHostedApp =
    "此包依赖 OpenAI 托管 App；Orvane 尚未接入该 App 的授权与工具运行时，已阻止安装。";
constexpr std::string_view kMcpAuth = "MCP 认证将进入现有 OAuth/Keychain 状态机；未配置完成前状态为 needs_config。";
constexpr std::string_view kNoAuthBridge = "此包要求安装时认证，但当前 Bundle 安装器没有可验证的认证桥，已阻止安装。";

bool blank(std::string_view text) { return auth::is_blank(text); }

bool has_kind(const std::vector<PluginComponent>& components, PluginComponentKind kind) {
  return std::any_of(components.begin(), components.end(), [kind](const auto& c) { return c.kind == kind; });
}

// Kinds that justify listing a plugin by themselves. A bundle of only App, Script and Asset
// components is refused, while an App beside a skill is listed, though readiness_of then blocks
// it.
bool runnable(PluginComponentKind kind) {
  using K = PluginComponentKind;
  return kind != K::App && kind != K::Script && kind != K::Asset;
}

// Keeps the marketplace's name with each plugin, because the entry's id and source still need it
// after the two lists are joined.
struct Listed {
  std::string marketplace;
  MarketplacePlugin plugin;
};

Outcome<std::vector<Listed>> read_marketplaces(const ArchiveFiles& files) {
  std::vector<Listed> listed;
  for (auto path : kMarketplaceFiles) {
    auto it = files.find(std::string(path));
    if (it == files.end()) return failure("官方插件仓库缺少 " + std::string(path));
    auto file = parse_record<MarketplaceFile>(it->second);
    if (!file) return failure("解析 " + std::string(path) + " 失败: " + file.error());
    for (auto& plugin : file->plugins) listed.push_back({file->name, std::move(plugin)});
  }
  return listed;
}

// Collects each message that applies, then picks the gravest status: Blocked beats NeedsAction,
// which beats Ready. An undeclared licence together with a hosted App gives three messages and
// Blocked. `hosted_app` is a parameter because the entry's components no longer hold the App kind
// at this point.
PluginReadiness readiness_of(const PluginMarketEntry& entry, bool hosted_app) {
  PluginReadiness readiness;
  readiness.messages.emplace_back(kVerified);
  bool needs_action = false;
  bool blocked = false;
  if (entry.license == kUndeclaredLicense) {
    readiness.messages.emplace_back(kNoLicense);
    needs_action = true;
  }
  if (hosted_app) {
    readiness.messages.emplace_back(kHostedApp);
    blocked = true;
  }
  // Authentication at install time is a pending step when the bundle has an MCP component to carry
  // it; without one the plugin is blocked.
  if (entry.authentication_policy == "ON_INSTALL") {
    bool mcp = has_kind(entry.components, PluginComponentKind::Mcp);
    readiness.messages.emplace_back(mcp ? kMcpAuth : kNoAuthBridge);
    (mcp ? needs_action : blocked) = true;
  }
  readiness.status = blocked        ? PluginReadinessStatus::Blocked
                     : needs_action ? PluginReadinessStatus::NeedsAction
                                    : PluginReadinessStatus::Ready;
  return readiness;
}

// The entry of an accepted plugin, or the refusal's message.
Outcome<PluginMarketEntry> check_plugin(const ArchiveFiles& files, const Listed& listed, std::string_view commit,
                                        const std::string& web_url) {
  const MarketplacePlugin& plugin = listed.plugin;
  if (plugin.source.source != "local") return failure("官方 GitHub marketplace 条目不是 local source");
  if (plugin.policy.installation == "NOT_AVAILABLE") return failure("安装策略为 NOT_AVAILABLE");
  // Backslashes and a leading "./" are dealt with before the prefix test, so "./plugins/foo"
  // becomes "plugins/foo" and passes. The cleaned folder, not the listed text, serves the lookups
  // below and is stored in the source.
  auto folder = safe_slashed_path(plugin.source.path);
  if (!folder) return failure(std::move(folder.error()));
  if (!folder->starts_with("plugins/")) return failure("插件 source 必须位于 plugins/");
  std::string manifest_path = *folder + "/.codex-plugin/plugin.json";
  auto manifest_file = files.find(manifest_path);
  if (manifest_file == files.end()) return failure("缺少 " + manifest_path);
  auto parsed = parse_json_text(manifest_file->second);
  if (!parsed) return failure("manifest JSON 无效: " + parsed.error());
  PluginManifest manifest;
  if (auto read = read_json(*parsed, manifest); !read) return failure("manifest 字段无效: " + read.error().detail());
  // The id is built from the marketplace's name and entry.name from the manifest's. Installed
  // plugins are later matched by name, so the two must agree.
  if (manifest.name != plugin.name)
    return failure("manifest name " + manifest.name + " 与 marketplace " + plugin.name + " 不一致");
  if (blank(manifest.version) || blank(manifest.author.name)) return failure("manifest 缺少版本或作者");
  auto discovered = discover_components(files, *folder, manifest);
  // Also true for an empty list, so a plugin in which no component was found is refused here too.
  if (std::none_of(discovered.begin(), discovered.end(), [](const auto& c) { return runnable(c.kind); }))
    return failure("仅包含 OpenAI 托管 App 描述或静态资源，没有 Orvane 可执行的公开组件");

  const ManifestInterface& face = manifest.interface;
  PluginMarketEntry entry;
  entry.id = plugin.name + "@" + listed.marketplace;
  entry.name = manifest.name;
  entry.display_name = face.display_name;
  entry.version = manifest.version;
  entry.description = blank(face.short_description) ? manifest.description : face.short_description;
  entry.author = manifest.author.name;
  // An absent and a blank licence both become kUndeclaredLicense, the exact value readiness_of
  // compares with.
  entry.license = manifest.license && !blank(*manifest.license) ? *manifest.license : std::string(kUndeclaredLicense);
  entry.category = blank(plugin.category) ? face.category : plugin.category;
  entry.homepage = manifest.homepage;
  entry.repository = manifest.repository.value_or(web_url);
  entry.default_prompts = face.default_prompt.into_vec();
  if (entry.default_prompts.size() > 3) entry.default_prompts.resize(3);
  entry.logo = face.logo;
  // Must be asked before the loop below, which leaves App components out of the entry.
  bool hosted_app = has_kind(discovered, PluginComponentKind::App);
  for (auto& c : discovered)
    if (c.kind != PluginComponentKind::App) entry.components.push_back(std::move(c));
  entry.content_hash = plugin_content_hash(files, *folder);
  entry.source = PluginSource{listed.marketplace, std::string(kUpstreamRepository), web_url, std::string(commit),
                              *folder, true};
  entry.installation_policy = plugin.policy.installation;
  entry.authentication_policy = plugin.policy.authentication;
  // Reads the entry's licence, components and authentication policy, so those must be filled in
  // before this call.
  entry.readiness = readiness_of(entry, hosted_app);
  return entry;
}

}  // namespace

std::string repository_web_url() { return http::github_endpoints().web + "/" + std::string(kUpstreamRepository); }

Outcome<ParsedMarketplace> parse_marketplace_entries(const ArchiveFiles& files, std::string_view commit) {
  auto listed = read_marketplaces(files);
  if (!listed) return failure(std::move(listed.error()));
  const std::string web_url = repository_web_url();
  ParsedMarketplace out;
  std::set<std::string> seen;
  for (const auto& item : *listed) {
    // The first occurrence of a name wins, even when it is refused.
    if (!seen.insert(item.plugin.name).second) continue;
    auto entry = check_plugin(files, item, commit, web_url);
    if (entry) out.entries.push_back(std::move(*entry));
    else out.rejected.push_back(item.plugin.name + ": " + entry.error());
  }
  // Having nothing to offer is an error, not an empty market; the refusal lines are dropped with
  // it.
  if (out.entries.empty()) return failure("官方插件市场没有任何可安装条目");
  std::vector<std::pair<std::string, PluginMarketEntry>> keyed;
  // The key is complete before the entry is moved from, since std::move is only a cast and the
  // move happens inside emplace_back.
  for (auto& e : out.entries) keyed.emplace_back(lower_case(e.display_name), std::move(e));
  // Equal keys keep their marketplace order: "Beta", "alpha", "ALPHA" become "alpha", "ALPHA",
  // "Beta".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.entries.clear();
  for (auto& [key, e] : keyed) out.entries.push_back(std::move(e));
  return out;
}

// The commit comes from the caller, not from the archive, and is recorded in the source of each
// accepted entry.
Outcome<ParsedMarketplace> parse_repository_archive(std::string_view archive, std::string_view commit) {
  auto files = archive_files(archive);
  if (!files) return failure(std::move(files.error()));
  return parse_marketplace_entries(*files, commit);
}

}  // namespace orvane::plugin_market
