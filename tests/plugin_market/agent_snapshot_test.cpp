// Bundle MCP specs, resource selection and the agent plugin snapshot over
// installed plugin folders written by the test with their lock files.
#include <gtest/gtest.h>

#include "plugin_market/agent_snapshot.hpp"
#include "plugin_market/bundle_mcp.hpp"
#include "plugin_market/market_support.hpp"
#include "plugin_market/resources.hpp"
#include "storage/storage_test_support.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = orvane::plugin_market;
using nlohmann::json;
using Kind = pm::BundleMcpResolution::Kind;
using pm::PluginComponentKind;

// A plugin folder with these files and a lock that owns them.
pm::PluginInstallLock write_snapshot_plugin(const fs::path& data, const std::string& name,
                                            const std::map<std::string, std::string>& files,
                                            std::vector<pm::PluginComponent> components, bool enabled = true) {
  auto lock = pm::testing::market_lock(name, "1.0.0");
  // Tests select a plugin by this id, while its folder on disk carries the bare name.
  lock.plugin_id = name + "@m";
  lock.enabled = enabled;
  lock.components = std::move(components);
  const fs::path dir = pm::installed_plugins_root(data) / name;
  for (const auto& [path, text] : files) {
    pm::testing::write_market_file(dir / path, text);
    // Hash and size come from the very text written above, so the lock agrees with the files on
    // disk.
    lock.files.push_back({path, orvane::util::sha256_hex(text), text.size()});
  }
  // Comes last because the lock must already list its files and components. The caller gets the
  // same lock back and can change it and install it again.
  pm::testing::install_market_lock(data, lock);
  return lock;
}

pm::BundleMcpServerSpec one_spec(const json& definition, const std::string& name = "srv") {
  std::map<std::string, pm::BundleMcpServerSpec> specs;
  // Merges into an empty map under a fixed plugin id, so no other declaration can clash with this
  // one.
  auto merged = pm::merge_bundle_mcp_value("good@m", json{{"mcpServers", {{name, definition}}}}, specs);
  EXPECT_TRUE(merged) << merged.error();
  // at() throws when the merge left no server of this name, so a test cannot go on with an empty
  // spec.
  return specs.at(name);
}

TEST(BundleMcpSpecs, DeclarationsTurnIntoVerdictsCredentialsAndStableIds) {
  // The id is written out in full so that any change in how ids are derived shows up here;
  // installed locks record these ids.
  EXPECT_EQ(one_spec({{"command", "npx"}}, "github").id, "bundle-a750f59806cfd901fd59cbada78c13b9");

  // The package among the arguments decides the verdict: neither the version suffix nor the header
  // with a number as its value gets in the way.
  auto playwright = one_spec({{"command", "npx"}, {"args", {"@playwright/mcp@0.0.75"}}, {"headers", {{"X", 1}}}});
  EXPECT_EQ(playwright.id, "playwright");
  EXPECT_EQ(playwright.resolution.kind, Kind::Playwright);

  struct Case {
    // Written as nested braces: a list becomes an object only when each element is a pair starting
    // with a string, so {"a", "${TOKEN}"} stays an array of two arguments.
    json definition;
    Kind kind;
    std::vector<std::string> inputs;
    std::string message;
  };
  // An argument is named by its index from zero, so a placeholder in the second one asks for
  // args[1]; an env value or header is named by its key. $API_KEY alone is a placeholder, but
  // $API_KEY/x is taken literally and needs nothing. The type is compared without regard to case.
  // With OAuth only "oauth" is asked for, although env holds ${A} as well.
  const std::vector<Case> cases = {
      {{{"command", "x"}, {"args", {"a", "${TOKEN}"}}}, Kind::NeedsInputs, {"args[1]"}, ""},
      {{{"command", "x"}, {"env", {{"API_KEY", "$API_KEY"}}}}, Kind::NeedsInputs, {"API_KEY"}, ""},
      {{{"command", "x"}, {"env", {{"API_KEY", "$API_KEY/x"}}}}, Kind::Ready, {}, ""},
      {{{"command", "x"}, {"env", {{"DIR", "<dir>"}}}}, Kind::NeedsInputs, {"DIR"}, ""},
      {{{"url", "https://h/mcp"}, {"headers", {{"X-Key", "v"}}}},
       Kind::Invalid, {}, "当前 MCP 状态机不能安全表达自定义 HTTP header: X-Key"},
      {{{"url", "https://h/sse"}, {"type", "SSE"}},
       Kind::Invalid, {}, "Bundle MCP 声明了 SSE；当前托管连接器只接受 stdio 或 Streamable HTTP。"},
      {{{"url", "https://h/x"}, {"type", "websocket"}}, Kind::Invalid, {}, "Bundle MCP 缺少可用的 command 或 Streamable HTTP url。"},
      {{{"url", "https://h/mcp"}, {"type", "Streamable-HTTP"}}, Kind::Ready, {}, ""},
      {{{"url", "https://h/mcp"}, {"auth", {{"type", "OAuth"}}}, {"env", {{"A", "${A}"}}}}, Kind::NeedsInputs, {"oauth"}, ""},
      {{{"command", "x"}, {"args", "a"}}, Kind::Invalid, {}, "MCP args 必须是字符串数组。"},
      {{{"url", "https://h/mcp"}, {"headers", {{"Authorization", "Bearer ${T}"}}}}, Kind::NeedsInputs, {"Authorization"}, ""},
  };
  // All three fields are compared for every row, so an empty list or message is an expectation
  // too.
  for (const auto& c : cases) {
    auto spec = one_spec(c.definition);
    EXPECT_EQ(spec.resolution.kind, c.kind) << c.definition.dump();
    EXPECT_EQ(spec.resolution.inputs, c.inputs) << c.definition.dump();
    EXPECT_EQ(spec.resolution.message, c.message) << c.definition.dump();
  }

  auto bearer = one_spec({{"url", "https://h/mcp"}, {"headers", {{"Authorization", "Bearer abc"}}}});
  EXPECT_EQ(bearer.bearer_token.value_or(""), "abc");
  EXPECT_EQ(bearer.credential_kind, pm::BundleMcpAuthKind::Secrets);
  EXPECT_TRUE(bearer.is_http);
  // The header name matches in any case, but the "Bearer " prefix is cut only in that exact
  // spelling; otherwise the whole value is kept as the token.
  EXPECT_EQ(one_spec({{"url", "https://h/mcp"}, {"headers", {{"authorization", "BEARER abc"}}}}).bearer_token.value_or(""),
            "BEARER abc");
  // With both a command and a url the server counts as a command, and its sse type is not refused.
  // The placeholder in the url still has to be filled in.
  auto both = one_spec({{"command", "x"}, {"url", "https://h/${P}"}, {"type", "sse"}});
  EXPECT_FALSE(both.is_http);
  EXPECT_EQ(both.resolution.inputs, (std::vector<std::string>{"remote_url"}));
}

TEST(BundleMcpSpecs, ManifestAndMcpFileMustAgreeAndTheManifestFormIsChecked) {
  orvane::storage::testing::TempDir dir;
  const std::vector<pm::PluginComponent> mcp = {{PluginComponentKind::Mcp, "./.mcp.json", 1, false}};
  const std::string server = json{{"mcpServers", {{"s", {{"command", "x"}, {"args", {"1"}}}}}}}.dump();
  // The same definition stands in the component's file and in the plugin manifest, and must come
  // out as one server, not as a conflict.
  auto same = write_snapshot_plugin(dir.path(), "same", {{".mcp.json", server}, {".claude-plugin/plugin.json", server}}, mcp);
  auto specs = pm::bundle_mcp_specs_for_lock(pm::installed_plugins_root(dir.path()) / "same", same);
  ASSERT_TRUE(specs) << specs.error();
  EXPECT_EQ(specs->size(), 1u);

  // Differs from the first definition in a single argument, which is enough for a conflict.
  const std::string other = json{{"mcpServers", {{"s", {{"command", "x"}, {"args", {"2"}}}}}}}.dump();
  auto clash = write_snapshot_plugin(dir.path(), "clash", {{".mcp.json", server}, {".claude-plugin/plugin.json", other}}, mcp);
  auto refused = pm::bundle_mcp_specs_for_lock(pm::installed_plugins_root(dir.path()) / "clash", clash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bundle MCP server 重复且定义冲突: s");

  // A null mcpServers is refused, not treated as if the key were absent.
  auto null_form = write_snapshot_plugin(dir.path(), "nullform", {{".claude-plugin/plugin.json", R"({"mcpServers":null})"}}, mcp);
  auto unsupported = pm::bundle_mcp_specs_for_lock(pm::installed_plugins_root(dir.path()) / "nullform", null_form);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "Bundle manifest mcpServers 格式不受支持。");
  // For the same plugin the name lookup gives an empty result where the spec lookup gives an
  // error.
  EXPECT_TRUE(pm::installed_plugin_mcp_names(pm::installed_plugins_root(dir.path()) / "nullform", null_form).empty());

  // Disabled: no specs, but every declared server is still owned.
  auto off = write_snapshot_plugin(dir.path(), "off", {{".mcp.json", server}}, mcp, false);
  const auto off_dir = pm::installed_plugins_root(dir.path()) / "off";
  EXPECT_TRUE(pm::bundle_mcp_specs_for_lock(off_dir, off)->empty());
  EXPECT_EQ(pm::bundle_mcp_owned_server_ids(off_dir, off)->size(), 1u);
}

TEST(PluginResourcePaths, DeclarationsOverridesAndConventionalFolders) {
  orvane::storage::testing::TempDir dir;
  // Each call needs a plugin name of its own: all of them write into one data folder, where files
  // of an earlier call would remain.
  auto select = [&](const std::string& name, const std::map<std::string, std::string>& files,
                    pm::AgentPluginResourceKind kind, std::vector<pm::PluginComponent> components = {}) {
    auto lock = write_snapshot_plugin(dir.path(), name, files, std::move(components));
    return pm::selected_resource_relative_paths(pm::installed_plugins_root(dir.path()) / name, lock, kind);
  };
  using R = pm::AgentPluginResourceKind;
  // Without a package.json the conventional folder is returned as a whole, not skill by skill.
  EXPECT_EQ(*select("plain", {{"skills/a/SKILL.md", "x"}, {"README.md", "r"}}, R::Skills), (std::vector<std::string>{"skills"}));
  EXPECT_TRUE(select("plain2", {{"skills/a/SKILL.md", "x"}, {"README.md", "r"}}, R::Prompts)->empty());

  // "skills" takes in all three skills, "!skills/b" drops b and what lies below it, and
  // "+skills/b/SKILL.md" brings back that one file. The result names the folder holding each
  // SKILL.md, and skills/b/c is not listed again.
  const std::string overrides = json{{"pi", {{"skills", {"skills", "!skills/b", "+skills/b/SKILL.md"}}}}}.dump();
  EXPECT_EQ(*select("over", {{"package.json", overrides}, {"skills/a/SKILL.md", "a"}, {"skills/b/SKILL.md", "b"},
                             {"skills/b/c/SKILL.md", "c"}},
                    R::Skills),
            (std::vector<std::string>{"skills/a", "skills/b"}));
  // A pattern yields the matching files themselves, so ext/c.txt stays out.
  const std::string globbed = json{{"pi", {{"extensions", {"ext/*.js"}}}}}.dump();
  EXPECT_EQ(*select("glob", {{"package.json", globbed}, {"ext/a.js", "1"}, {"ext/b.js", "2"}, {"ext/c.txt", "3"}},
                    R::Extensions),
            (std::vector<std::string>{"ext/a.js", "ext/b.js"}));
  // The override sign sits behind "./", so the entry is neither a plain path nor an override, and
  // it is refused with an error instead of being skipped.
  const std::string bad = json{{"pi", {{"prompts", {"./!x"}}}}}.dump();
  auto refused = select("bad", {{"package.json", bad}, {"x.md", "x"}}, R::Prompts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "资源覆盖表达式不能作为运行路径");

  // A trailing "/" still names the folder; a switched-off component's files never count.
  const std::string slashed = json{{"pi", {{"prompts", {"./custom/"}}}}}.dump();
  EXPECT_EQ(*select("slash", {{"package.json", slashed}, {"custom/p.md", "p"}}, R::Prompts),
            (std::vector<std::string>{"custom"}));
  auto lock = write_snapshot_plugin(dir.path(), "switched", {{"skills/a/SKILL.md", "a"}},
                                    {{PluginComponentKind::Skill, "./skills/", 1, false}});
  // The key is built from the same kind and path text as the component above. Changing the lock in
  // memory is enough, because the selection takes it as an argument.
  lock.component_states[pm::component_key(PluginComponentKind::Skill, "./skills/")] = false;
  EXPECT_TRUE(pm::selected_resource_relative_paths(pm::installed_plugins_root(dir.path()) / "switched", lock, R::Skills)
                  ->empty());
}

TEST(AgentPluginSnapshot, StrictSelectionAndAStableHash) {
  orvane::storage::testing::TempDir dir;
  auto empty = pm::selected_agent_plugin_snapshot(dir.path(), {});
  ASSERT_TRUE(empty) << empty.error();
  // Selecting nothing is valid and has a fixed hash; a change to what the hash covers would show
  // here.
  EXPECT_EQ(empty->hash, "f7d7bf708623f3fb0e8e506a62e1d08b2d3cd6b405f10003ebb81c003732331b");

  const std::vector<pm::PluginComponent> skill = {{PluginComponentKind::Skill, "./skills/", 1, false}};
  const std::string skill_md = "---\nname: a\n---\nUse a.\n";
  write_snapshot_plugin(dir.path(), "off", {{"skills/a/SKILL.md", skill_md}}, skill, false);
  auto disabled = pm::selected_agent_plugin_snapshot(dir.path(), {"off@m"});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), "Agent 选择了未启用的插件: off@m");
  // "off" is the only plugin installed so far, so the catalog can be compared whole.
  EXPECT_EQ(pm::disabled_agent_plugin_catalog(dir.path()),
            (std::vector<std::pair<std::string, std::string>>{{"off@m", "off"}}));

  // This plugin has a lock but no files; its policy asks for authentication on install and nothing
  // here completes it.
  auto waiting = pm::testing::market_lock("auth", "1.0.0");
  waiting.plugin_id = "auth@m";
  waiting.authentication_policy = "ON_INSTALL";
  pm::testing::install_market_lock(dir.path(), waiting);
  auto unauthenticated = pm::selected_agent_plugin_snapshot(dir.path(), {"auth@m"});
  ASSERT_FALSE(unauthenticated);
  EXPECT_EQ(unauthenticated.error(), "插件尚未完成安装时认证: auth@m");
  EXPECT_EQ(pm::selected_agent_plugin_snapshot(dir.path(), {"ghost"}).error(), "Agent 选择了未安装的插件: ghost");

  const std::vector<pm::PluginComponent> with_mcp = {{PluginComponentKind::Skill, "./skills/", 1, false},
                                                     {PluginComponentKind::Mcp, "./.mcp.json", 1, false}};
  // "browser" runs the Playwright package and "tool" an ordinary command, so one plugin yields
  // both kinds of server id.
  const std::string servers =
      json{{"mcpServers", {{"browser", {{"command", "npx"}, {"args", {"@playwright/mcp"}}}}, {"tool", {{"command", "t"}}}}}}
          .dump();
  auto good = write_snapshot_plugin(dir.path(), "good", {{"skills/a/SKILL.md", skill_md}, {".mcp.json", servers}}, with_mcp);
  // The id is given twice on purpose: the plugin must appear only once.
  auto snapshot = pm::selected_agent_plugin_snapshot(dir.path(), {"good@m", "good@m"});
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->plugins.size(), 1u);
  const auto root = snapshot->plugins[0].root;
  // The snapshot points into plugin-runtime, not at the installed folder. The last part of the
  // path is left open here.
  EXPECT_EQ(root.parent_path(), dir.path() / "plugin-runtime" / "good");
  EXPECT_EQ(snapshot->skills, (std::vector<fs::path>{root / "skills"}));
  ASSERT_EQ(snapshot->mcp_plugin_ids.size(), 2u);
  // The bundle id comes before playwright, although "browser" sorts before "tool": the list does
  // not follow the server names.
  EXPECT_TRUE(snapshot->mcp_plugin_ids[0].starts_with("mcp:bundle-"));
  EXPECT_EQ(snapshot->mcp_plugin_ids[1], "mcp:playwright");
  auto enabled = pm::enabled_agent_plugin_snapshot(dir.path());
  ASSERT_TRUE(enabled) << enabled.error();
  // "off" is left out as well, so only "good" remains and the hash must equal that of selecting it
  // by hand.
  EXPECT_EQ(enabled->hash, snapshot->hash);  // "auth" is left out quietly

  // The lock now records another id for "tool" than its declaration gives. This step stands last
  // because the changed lock replaces the good one in the shared data folder.
  good.mcp_server_ids["tool"] = "bundle-00000000000000000000000000000000";
  // The snapshot is given only the data folder and plugin ids, so the change has to reach the
  // disk.
  pm::testing::install_market_lock(dir.path(), good);
  auto mismatch = pm::selected_agent_plugin_snapshot(dir.path(), {"good@m"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Bundle MCP source ID 与安装锁不一致: good@m/tool");
}

}  // namespace
