// The marketplace parser over file maps, the snapshot's reading (readiness
// upgrade, freshness) and the install-state merge over lock files written
// by the test.
#include <gtest/gtest.h>

#include <chrono>

#include "plugin_market/components.hpp"
#include "plugin_market/market_support.hpp"
#include "plugin_market/marketplace.hpp"
#include "plugin_market/merge.hpp"
#include "plugin_market/snapshot.hpp"
#include "storage/storage_test_support.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = orvane::plugin_market;
using namespace pm::testing;
using MarketStatus = pm::PluginReadinessStatus;

// A failed parse is recorded without ending the test, and an empty result is returned in its
// place, so callers check the entry count or use at() before they index.
pm::ParsedMarketplace parse_market(const RepoFiles& files) {
  auto out = pm::parse_marketplace_entries(files, kHeadSha);
  EXPECT_TRUE(out) << out.error();
  return out.value_or(pm::ParsedMarketplace{});
}

// Three inputs for which the parser returns an error instead of a partial result. `files` is
// reused, so each step builds on the map left by the one before.
TEST(MarketplaceParser, WholeCallFailures) {
  RepoFiles files = market_repo({market_plugin("a")});
  files.erase(".agents/plugins/api_marketplace.json");
  EXPECT_EQ(pm::parse_marketplace_entries(files, kHeadSha).error(), "官方插件仓库缺少 .agents/plugins/api_marketplace.json");
  // The patch changes only the inner "source" member and keeps the path. The one listed plugin is
  // refused and the second marketplace is empty, so no entry is left and the whole call fails.
  files = market_repo({market_plugin("a", {{"source", {{"source", "git"}}}})});
  EXPECT_EQ(pm::parse_marketplace_entries(files, kHeadSha).error(), "官方插件市场没有任何可安装条目");
  files[".agents/plugins/marketplace.json"] = R"({"plugins":[]})";
  EXPECT_EQ(pm::parse_marketplace_entries(files, kHeadSha).error(),
            "解析 .agents/plugins/marketplace.json 失败: missing field `name`");
}

// One refused plugin must not stop the others: a refusal becomes a "name: reason" line in
// `rejected`, while accepted entries are filled from the marketplace element, the manifest and the
// file map together.
TEST(MarketplaceParser, RefusalsAreLinesAndAcceptedEntriesAreFilled) {
  // The version key is present but holds just a space, which has to count as missing.
  json no_version = codex_manifest("nover", {{"version", " "}});
  RepoFiles files = market_repo({market_plugin("good"), market_plugin("git", {{"source", {{"source", "git"}}}}),
                        market_plugin("climb", {{"source", {{"path", "plugins/../x"}}}}),
                        market_plugin("tools", {{"source", {{"path", "tools/x"}}}}),
                        market_plugin("closed", {{"policy", {{"installation", "NOT_AVAILABLE"}}}}), market_plugin("nover"),
                        market_plugin("good", {{"source", {{"source", "git"}}}})},
                       {market_plugin("api")}, {{"nover", no_version}});
  auto out = parse_market(files);
  // Seven listings in the first file give five lines, in listing order. The second "good" has a
  // git source yet adds neither a line nor an entry, because its name was already taken.
  EXPECT_EQ(out.rejected, (std::vector<std::string>{"git: 官方 GitHub marketplace 条目不是 local source",
                                                     "climb: 插件路径越界: plugins/../x",
                                                     "tools: 插件 source 必须位于 plugins/",
                                                     "closed: 安装策略为 NOT_AVAILABLE",
                                                     "nover: manifest 缺少版本或作者"}));
  // "api" comes from the second file but sorts before "good". The part of the id after the @ is
  // the name written inside the marketplace file that listed the plugin.
  ASSERT_EQ(out.entries.size(), 2u);
  const auto& api = out.entries[0];
  EXPECT_EQ(api.id, "api@openai-api");
  const auto& good = out.entries[1];
  EXPECT_EQ(good.id, "good@openai-curated");
  EXPECT_EQ(good.source.plugin_path, "plugins/good");
  EXPECT_EQ(good.source.commit, kHeadSha);
  EXPECT_EQ(good.source.repository, "openai/plugins");
  // The text is the manifest's shortDescription, not its description "The good plugin". The
  // category goes the other way: the marketplace's "Coding" wins over the manifest's "Tools".
  EXPECT_EQ(good.description, "Short good");
  EXPECT_EQ(good.category, "Coding");
  EXPECT_EQ(good.content_hash, pm::plugin_content_hash(files, "plugins/good"));
  ASSERT_EQ(good.components.size(), 1u);
  // The count is 1 for the single SKILL.md that market_repo writes, and the component is not
  // enabled because parsing knows nothing of installs.
  EXPECT_EQ(good.components[0], (pm::PluginComponent{pm::PluginComponentKind::Skill, "./skills/", 1, false}));
  EXPECT_EQ(good.readiness.status, MarketStatus::Ready);
  EXPECT_EQ(good.readiness.messages, std::vector<std::string>{"Codex manifest 已验证，可安装固定 Git commit。"});
}

// Four plugins that each differ in what decides readiness: a hosted app, a blank license, and the
// ON_INSTALL policy with and without an MCP server.
TEST(MarketplaceParser, ReadinessAndOrder) {
  json app = codex_manifest("app", {{"apps", "./app.json"}});
  json unlicensed = codex_manifest("free", {{"license", "  "}, {"interface", {{"displayName", "beta"}}}});
  json mcp = codex_manifest("mcp", {{"mcpServers", {{"x", {{"command", "x"}}}}}, {"interface", {{"displayName", "Alpha"}}}});
  json auth = codex_manifest("auth", {{"interface", {{"displayName", "alpha"}}}});
  RepoFiles files = market_repo({market_plugin("mcp", {{"policy", {{"authentication", "ON_INSTALL"}}}}), market_plugin("free"),
                        market_plugin("auth", {{"policy", {{"authentication", "ON_INSTALL"}}}}), market_plugin("app")},
                       {}, {{"app", app}, {"free", unlicensed}, {"mcp", mcp}, {"auth", auth}});
  // "./app.json" in the manifest is relative to the plugin's folder. market_repo doesn't create
  // that file, so it is added before parsing.
  files["plugins/app/app.json"] = "{}";
  auto out = parse_market(files);
  std::vector<std::string> names;
  for (const auto& e : out.entries) names.push_back(e.display_name);
  // Entries are ordered by display name, not by name or listing: the plugins behind these are mcp,
  // auth, app and free.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "app", "beta"}));

  // Looks up by name, since the positions follow the display names. It returns a copy and
  // dereferences the iterator directly, so `name` must be one of the four.
  auto find = [&](const std::string& name) {
    return *std::find_if(out.entries.begin(), out.entries.end(), [&](const auto& e) { return e.name == name; });
  };
  auto hosted = find("app");
  EXPECT_EQ(hosted.readiness.status, MarketStatus::Blocked);
  EXPECT_EQ(hosted.readiness.messages.size(), 2u);
  EXPECT_NE(hosted.readiness.messages[1].find("已阻止安装"), std::string::npos);
  EXPECT_EQ(hosted.components.size(), 1u);  // the app dropped
  auto free = find("free");
  // A license of blanks is replaced by this marker text, and that alone lowers the plugin from
  // Ready to NeedsAction.
  EXPECT_EQ(free.license, "未声明");
  EXPECT_EQ(free.readiness.status, MarketStatus::NeedsAction);
  // Both plugins have the ON_INSTALL policy. "auth" has no MCP component and is blocked; "mcp"
  // declares a server and just needs action from the user.
  EXPECT_EQ(find("auth").readiness.status, MarketStatus::Blocked);
  EXPECT_EQ(find("mcp").readiness.status, MarketStatus::NeedsAction);
  EXPECT_EQ(find("mcp").components.back().kind, pm::PluginComponentKind::Mcp);
}

// Gives each test its own temporary data directory, with helpers that build entries through the
// real parser and store them as the snapshot file.
class SnapshotTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data"; }

  // Writes the snapshot to disk and returns the value as it was written. Readiness changes made on
  // reading therefore show up in read_snapshot, not in this return value.
  pm::PluginMarketSnapshot stored(std::vector<pm::PluginMarketEntry> entries,
                                  std::string synced_at = orvane::util::now_rfc3339_offset()) {
    pm::PluginMarketSnapshot snapshot;
    snapshot.repository = "openai/plugins";
    snapshot.commit = kHeadSha;
    snapshot.synced_at = std::move(synced_at);
    snapshot.entries = std::move(entries);
    EXPECT_TRUE(pm::write_json_atomic(pm::snapshot_path(data()), pm::ordered_json(snapshot)));
    return snapshot;
  }

  // An entry with the parser's own content hash and readiness. at(0) throws if the parse failed
  // and left the list empty.
  pm::PluginMarketEntry entry(const std::string& name) {
    auto out = parse_market(market_repo({market_plugin(name)}));
    return out.entries.at(0);
  }

  orvane::storage::testing::TempDir dir;
};

// Stored readiness may be outdated, so reading works it out again from the stored entry. The five
// entries are checked by position, which relies on reading to keep their order.
TEST_F(SnapshotTest, ReadingUpgradesReadiness) {
  EXPECT_TRUE(pm::read_snapshot(data()).error().starts_with("插件市场尚未同步: "));
  const std::string retired = "Bundle MCP 必须改走独立 MCP Connector 的配置、密钥和 OAuth 状态机。";
  const std::string current =
      "此 Bundle 的 MCP 认证会导入现有 OAuth/Keychain 状态机，并保持 needs_config 直到用户完成配置。";
  // Blocked for the retired reason alone, so reading drops that message and the entry becomes
  // Ready. The copies below add one further condition each: an undeclared license leads to
  // NeedsAction, a second blocking message keeps it Blocked.
  auto lifted = entry("lifted");
  lifted.readiness = {MarketStatus::Blocked, {"Codex manifest 已验证，可安装固定 Git commit。", retired}};
  auto unlicensed = lifted;
  unlicensed.name = "unlicensed";
  unlicensed.license = "未声明";
  auto kept = lifted;
  kept.name = "kept";
  kept.readiness.messages.push_back("此包依赖 OpenAI 托管 App；已阻止安装。");
  // The parser made this entry Ready under ON_USE. Policy and MCP component are changed
  // afterwards, so the stored readiness no longer fits them and reading has to correct it.
  auto on_install = entry("oninstall");
  on_install.authentication_policy = "ON_INSTALL";
  on_install.components.push_back({pm::PluginComponentKind::Mcp, "./.mcp.json", 1, false});
  auto hosted = on_install;
  hosted.name = "hosted";
  hosted.readiness = {MarketStatus::Blocked, {"此包依赖 OpenAI 托管 App；Orvane 尚未接入该 App 的授权与工具运行时，已阻止安装。"}};
  stored({lifted, unlicensed, kept, on_install, hosted});

  // The second pass must give the same result as the first, so an upgrade may not pile up
  // messages.
  for (int read = 0; read < 2; ++read) {
    auto snapshot = pm::read_snapshot(data());
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto& e = snapshot->entries;
    EXPECT_EQ(e[0].readiness.status, MarketStatus::Ready);
    EXPECT_EQ(e[0].readiness.messages.size(), 1u);
    EXPECT_EQ(e[1].readiness.status, MarketStatus::NeedsAction);
    EXPECT_EQ(e[2].readiness.status, MarketStatus::Blocked);
    EXPECT_EQ(e[3].readiness.status, MarketStatus::NeedsAction);
    EXPECT_EQ(std::count(e[3].readiness.messages.begin(), e[3].readiness.messages.end(), current), 1);
    // A plugin the parser blocked stays blocked.
    EXPECT_EQ(e[4].readiness.status, MarketStatus::Blocked);
  }
  // Valid JSON without the required keys is reported as an invalid snapshot, unlike the absent
  // file above, which counts as not yet synced.
  write_market_file(pm::snapshot_path(data()), "{}");
  EXPECT_EQ(pm::read_snapshot(data()).error(), "插件市场快照无效: missing field `schemaVersion`");
}

TEST_F(SnapshotTest, FreshnessAndTimestamps) {
  using namespace std::chrono;
  // A negative `ago` gives a time in the future.
  auto at = [](seconds ago) { return orvane::util::to_rfc3339_offset(system_clock::now() - ago); };
  pm::PluginMarketSnapshot snapshot;
  struct Case {
    std::string synced_at;
    bool fresh;
  };
  // The limit is 24 hours, or 86,400 seconds, and is exclusive: 86,399 is fresh, 86,400 is not. A
  // future time or unreadable text counts as stale. The edge cases leave about a second between
  // building this list and the check.
  const Case cases[] = {{at(seconds(86'399)), true},
                        {at(seconds(86'400)), false},
                        {at(seconds(-1)), false},
                        {"yesterday", false}};
  for (const auto& c : cases) {
    snapshot.synced_at = c.synced_at;
    EXPECT_EQ(pm::snapshot_is_fresh(snapshot), c.fresh) << c.synced_at;
  }
  EXPECT_TRUE(orvane::util::now_rfc3339_offset().ends_with("+00:00"));
}

// Three listed plugins have locks, and a fourth lock has no listing. The merge must update the
// first three in place and append the fourth.
TEST_F(SnapshotTest, MergeOverlaysLocksAndAppendsRemovedPlugins) {
  auto upgrade = entry("upgrade");
  auto same = entry("same");
  auto blocked = entry("blocked");
  blocked.readiness.status = MarketStatus::Blocked;
  auto snapshot = stored({upgrade, same, blocked});

  install_market_lock(data(), market_lock("upgrade", "0.9.0"));
  // Version and commit differ from the listing but the content hash matches, so no update may be
  // offered.
  auto same_lock = market_lock("same", "0.1.0", same.content_hash);
  install_market_lock(data(), same_lock);
  // The lock says enabled, yet the Blocked readiness must win for both the entry and its
  // component.
  install_market_lock(data(), market_lock("blocked", "1.0.0", blocked.content_hash));
  auto gone = market_lock("gone", "2.0.0");
  gone.enabled = false;
  install_market_lock(data(), gone);

  // Merging changes the list in place, so it works on a copy.
  auto entries = snapshot.entries;
  pm::merge_installed(data(), entries);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].installed && entries[0].update_available);
  EXPECT_EQ(entries[0].update_notes,
            (std::vector<std::string>{"版本：0.9.0 → 1.0.0", "源码：222222222222… → 111111111111…"}));
  EXPECT_EQ(entries[0].installed_version, "0.9.0");
  EXPECT_FALSE(entries[1].update_available);
  EXPECT_TRUE(entries[1].update_notes.empty());
  EXPECT_TRUE(entries[1].enabled);
  EXPECT_TRUE(entries[1].components[0].enabled);
  EXPECT_FALSE(entries[2].enabled);
  EXPECT_FALSE(entries[2].components[0].enabled);

  // Built from the lock alone. A lock holds no author, license or category, hence the fixed
  // substitutes.
  const auto& removed = entries[3];
  EXPECT_EQ(removed.id, "gone@openai-curated");
  EXPECT_TRUE(removed.removed_upstream && removed.installed);
  EXPECT_EQ(removed.author, "Unknown");
  EXPECT_EQ(removed.license, "UNKNOWN");
  EXPECT_EQ(removed.category, "Removed");
  EXPECT_EQ(removed.installation_policy, "NOT_AVAILABLE");
  EXPECT_EQ(removed.authentication_policy, "ON_USE");
  EXPECT_EQ(removed.readiness.status, MarketStatus::NeedsAction);
  EXPECT_EQ(removed.readiness.messages, std::vector<std::string>{"上游市场已移除此插件；不会自动卸载本机版本。"});
  pm::PluginMarketSnapshot merged;
  merged.entries = entries;
  // The count includes the removed plugin: three listed plus one.
  EXPECT_EQ(pm::sync_result(false, std::move(merged), std::nullopt).plugin_count, 4u);

  // A bare name and a full id both work. "gone" is not in the stored snapshot, so the lookup has
  // to take in the locks as well.
  EXPECT_EQ(pm::find_market_entry(data(), "same").value().id, "same@openai-curated");
  EXPECT_EQ(pm::find_market_entry(data(), "gone@openai-curated").value().name, "gone");
  EXPECT_EQ(pm::find_market_entry(data(), "nope").error(), "插件市场没有找到 nope");
}

TEST(PluginComponents, DiscoveryAndEffectiveState) {
  pm::PluginManifest m;
  // Hooks given inline in the manifest yield a Hook component even though no hooks.json is in the
  // file map.
  m.hooks = json::object();
  RepoFiles files = {{"plugins/p/skills/a/SKILL.md", "1"}, {"plugins/p/skills/a/ref.md", "2"},
                 {"plugins/p/skills/b/SKILL.md", "3"}, {"plugins/p/.mcp.json", "{}"},
                 {"plugins/p/assets/logo.png", "4"},   {"plugins/p2/prompts/x.md", "5"}};
  auto found = pm::discover_components(files, "plugins/p", m);
  using K = pm::PluginComponentKind;
  // The skill count is 3 because it covers every file under skills/, ref.md included. The prompt
  // in plugins/p2 must not appear, although its path also begins with "plugins/p".
  EXPECT_EQ(found, (std::vector<pm::PluginComponent>{{K::Skill, "./skills/", 3, false},
                                                      {K::Mcp, "./.mcp.json", 1, false},
                                                      {K::Hook, "./hooks.json", 1, false},
                                                      {K::Asset, "./assets/", 1, false}}));
  m.skills = "";
  EXPECT_EQ(pm::discover_components(files, "plugins/p", m).front().kind, K::Mcp);

  auto lock = market_lock("p", "1");
  // States are keyed by "kind:path". A component without a state follows the lock, whatever its
  // own `enabled` says, and a disabled lock turns off every component.
  lock.component_states = {{"skill:./skills/", false}};
  EXPECT_FALSE(pm::component_is_enabled(lock, found[0]));
  EXPECT_TRUE(pm::component_is_enabled(lock, found[1]));
  lock.enabled = false;
  EXPECT_FALSE(pm::component_is_enabled(lock, found[1]));
}

}  // namespace
