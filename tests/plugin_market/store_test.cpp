// The path rules, the records' reading and writing, and the plugin store:
// lock files read and listed from a real plugins folder, atomic writes.
#include <gtest/gtest.h>

#include "mcp/manager.hpp"
#include "plugin_market/market_support.hpp"
#include "plugin_market/paths.hpp"
#include "plugin_market/store.hpp"
#include "storage/storage_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = orvane::plugin_market;
using namespace pm::testing;

// Each row pairs an input with either the path handed back or the refusal text. The rows fix three
// steps: outer blanks are trimmed, leading "./" pieces are dropped however often they repeat, and
// the rest stays as written. So "  ./skills/demo/ " becomes "skills/demo/" with its trailing
// slash, while the inner "./" of "skills/./demo" survives.
TEST(PluginPathRules, AcceptAndRefuseRelativePaths) {
  struct Case {
    std::string text;
    // An empty string doubles as the mark for a refusal, so a row cannot express "accepted as an
    // empty path".
    std::string accepted;  // empty: refused with `message`
    std::string message;
  };
  // Two refusals are told apart. Text that is empty after trimming, or absolute, is invalid; a
  // ".." segment, or a lone ".", is out of bounds. "./" counts as invalid because nothing is left
  // once the prefix is dropped. The messages quote the input untrimmed, which is why the row of
  // three blanks expects three blanks after the colon.
  const Case cases[] = {
      {"  ./skills/demo/ ", "skills/demo/", ""},
      {"././a", "a", ""},
      {"skills/./demo", "skills/./demo", ""},
      {".codex-plugin/plugin.json", ".codex-plugin/plugin.json", ""},
      {"", "", "插件路径无效: "},
      {"   ", "", "插件路径无效:    "},
      {"./", "", "插件路径无效: ./"},
      {"/etc", "", "插件路径无效: /etc"},
      {"..", "", "插件路径越界: .."},
      {"a/../b", "", "插件路径越界: a/../b"},
      {".", "", "插件路径越界: ."},
  };
  for (const auto& c : cases) {
    auto got = pm::safe_relative_path(c.text);
    if (c.accepted.empty()) {
      // The fatal form is needed here, because the next line reads the error and a result holding
      // a value has none.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.message);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.accepted);
    }
  }
  // Judged after "\" became "/": a backslash climb is caught and the message
  // keeps the caller's text.
  EXPECT_EQ(pm::safe_relative_path("plugins\\..\\..\\x").value_or(""), "plugins\\..\\..\\x");
  // After the conversion the segments are plugins, "..", ".." and x, so the climb is seen. The
  // plain rule above treats the same text as one segment without a slash and hands it back
  // unchanged.
  EXPECT_EQ(pm::safe_slashed_path("plugins\\..\\..\\x").error(), "插件路径越界: plugins\\..\\..\\x");
  EXPECT_EQ(pm::safe_slashed_path("a\\b").value_or(""), "a/b");
}

// A folder name must pass the path rule first and then be a single visible segment. "../x"
// therefore gets the path message, while "a/b" and ".hidden" are sound paths that fail as names.
TEST(PluginPathRules, FolderNames) {
  EXPECT_EQ(pm::safe_plugin_directory_name("demo").value_or(""), "demo");
  EXPECT_EQ(pm::safe_plugin_directory_name("a/b").error(), "插件名称不能用于安全安装目录: a/b");
  EXPECT_EQ(pm::safe_plugin_directory_name(".hidden").error(), "插件名称不能用于安全安装目录: .hidden");
  EXPECT_EQ(pm::safe_plugin_directory_name("../x").error(), "插件路径越界: ../x");
}

TEST(PluginPathRules, GlobsMatchInBoundedTime) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // "*" and "?" stay within one segment, and "**" crosses slashes. "*" and "**" both match nothing
  // at all, so they accept the empty path. "a*" takes "abc" but not the slash after it, so "abc/"
  // is refused.
  const Case cases[] = {
      {"skills/*/SKILL.md", "skills/a/SKILL.md", true},  {"skills/*/SKILL.md", "skills/a/b/SKILL.md", false},
      {"skills/**/SKILL.md", "skills/a/SKILL.md", true}, {"skills/**/SKILL.md", "skills/a/b/SKILL.md", true},
      {"a?c", "abc", true},                              {"a?c", "a/c", false},
      {"*", "a/b", false},                               {"**", "", true},
      {"*", "", true},                                   {"a*", "abc/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::glob_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;

  // A backtracking matcher never returns from this one.
  EXPECT_FALSE(pm::glob_matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(4000, 'a')));
}

TEST(PluginRecords, KindsReadingsAndKeys) {
  // The unknown member "x" is passed over and the absent "enabled" reads as false; "kind", "path"
  // and "count" are given.
  auto component = pm::parse_record<pm::PluginComponent>(R"({"kind":"mcp","path":"./.mcp.json","count":1,"x":2})");
  ASSERT_TRUE(component) << component.error();
  EXPECT_FALSE(component->enabled);
  // A record may also be an array, read by position: kind, path, count, enabled.
  EXPECT_EQ(pm::parse_record<pm::PluginComponent>(R"(["skill","./s/",3,true])").value().count, 3u);
  // Kinds are matched with their case, so "Skill" is refused even though "skill" is known.
  EXPECT_EQ(pm::parse_record<pm::PluginComponent>(R"({"kind":"Skill","path":"p","count":1})").error(),
            "unknown variant `Skill`, expected one of `skill`, `extension`, `prompt`, `theme`, `mcp`, `app`, "
            "`agent`, `command`, `hook`, `script`, `asset`");
  // A repeated member is an error even when both values agree. A substring is checked, which
  // leaves the rest of the message free.
  EXPECT_NE(pm::parse_record<pm::PluginComponent>(R"({"kind":"mcp","kind":"mcp","path":"p","count":1})")
                .error()
                .find("duplicate field `kind`"),
            std::string::npos);

  // A key is the kind, a colon and the path in lower case. The leading "./" is kept, so a key
  // built from a path without it would not match the stored state.
  EXPECT_EQ(pm::component_key(pm::PluginComponentKind::Skill, "./My-Skills"), "skill:./my-skills");
  EXPECT_EQ(pm::component_key(pm::PluginComponentKind::Mcp, "./.mcp.json"), "mcp:./.mcp.json");

  // The first entry spells out std::pair so that the list's element type can be deduced; the bare
  // braces after it convert to that type. A lone string counts as one item and null as none.
  for (auto [text, count] : {std::pair{R"("one")", 1}, {R"(["a","b"])", 2}, {"null", 0}}) {
    auto value = pm::parse_record<pm::StringOrStrings>(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value->into_vec().size(), static_cast<std::size_t>(count)) << text;
  }
  EXPECT_EQ(pm::parse_record<pm::StringOrStrings>("3").error(),
            "data did not match any variant of untagged enum StringOrStrings");
}

class PluginStoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data"; }
  orvane::storage::testing::TempDir dir;
};

TEST_F(PluginStoreTest, LocksAreWrittenInMemberOrderAndReadWithDefaults) {
  auto lock = market_lock("demo", "1.0.0", "abc");
  lock.component_states = {{"skill:./skills/", false}};
  // Given with "z" first on purpose: the text checked below has "a" before "z", so the ids are
  // written in key order.
  lock.mcp_server_ids = {{"z", "bundle-2"}, {"a", "bundle-1"}};
  lock.files = {{"a.txt", std::string(64, 'a'), 1}};
  install_market_lock(data(), lock);
  std::string text = read_market_file(pm::installed_plugins_root(data()) / "demo" / "orvane.lock.json");
  EXPECT_FALSE(text.ends_with('\n'));
  // The first 40 characters end at the "d" of "demo". They pin the two-space indent, the line
  // breaks and the first two members.
  EXPECT_EQ(text.substr(0, 40), "{\n  \"schemaVersion\": 2,\n  \"pluginId\": \"d");
  auto keys = json::parse(text);
  EXPECT_EQ(text.find("\"mcpServerIds\": {\n    \"a\": \"bundle-1\",\n    \"z\": \"bundle-2\"\n  }") != std::string::npos,
            true);
  // An ordered parse is needed, since plain nlohmann::json sorts its keys and would hide the order
  // in the file.
  EXPECT_EQ(member_keys(nlohmann::ordered_json::parse(text)), (std::vector<std::string>{"schemaVersion", "pluginId", "name", "version", "enabled", "installedAt",
                                             "updatedAt", "source", "installationPolicy", "authenticationPolicy",
                                             "components", "componentStates", "mcpServerIds", "contentHash",
                                             "files"}));

  // Without the five defaulted members, and with one the record lacks.
  json minimal = keys;
  for (auto key : {"installationPolicy", "authenticationPolicy", "componentStates", "mcpServerIds", "contentHash"})
    minimal.erase(key);
  minimal["extra"] = 1;
  write_market_file(pm::installed_plugins_root(data()) / "demo" / "orvane.lock.json", minimal.dump());
  auto read = pm::read_install_lock(pm::installed_plugins_root(data()) / "demo");
  ASSERT_TRUE(read) << read.error();
  // The five absent members come back empty instead of failing the read, and the unknown "extra"
  // does no harm.
  EXPECT_TRUE(read->content_hash.empty() && read->component_states.empty() && read->mcp_server_ids.empty());
  EXPECT_TRUE(read->installation_policy.empty() && read->authentication_policy.empty());

  // Unlike those five, "files" has no default, so a lock without it is refused and the message
  // names the member.
  minimal.erase("files");
  write_market_file(pm::installed_plugins_root(data()) / "demo" / "orvane.lock.json", minimal.dump());
  EXPECT_EQ(pm::read_install_lock(pm::installed_plugins_root(data()) / "demo").error(),
            "插件 lock 无效: missing field `files`");
}

TEST_F(PluginStoreTest, ListsPluginFoldersInNameOrderAndReportsBrokenOnes) {
  // No plugin has been installed yet. Both listings answer with nothing instead of an error.
  EXPECT_TRUE(pm::installed_locks(data()).empty());
  EXPECT_TRUE(pm::installed_lock_issues(data()).empty());
  for (auto name : {"zeta", "alpha", "mid"}) install_market_lock(data(), market_lock(name, "1.0.0"));
  auto root = pm::installed_plugins_root(data());
  fs::create_directories(root / "nolock");
  // The lock copied here is a valid one, so the folder's name alone keeps it out of both listings.
  write_market_file(root / ".installing-x-1" / "orvane.lock.json", read_market_file(root / "alpha" / "orvane.lock.json"));
  write_market_file(root / "plain-file", "x");
  write_market_file(root / "broken" / "orvane.lock.json", "{");

  std::vector<std::string> names;
  for (const auto& [folder, lock] : pm::installed_locks(data())) names.push_back(lock.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  auto issues = pm::installed_lock_issues(data());
  // The two issues are "broken" and "nolock". The dot folder and the plain file are not reported.
  // The size check is fatal because the lines below index into the list.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_TRUE(issues[0].starts_with("broken: 插件 lock 无效: ")) << issues[0];
  EXPECT_EQ(issues[1], "nolock: 读取插件 lock 失败: No such file or directory");
}

TEST_F(PluginStoreTest, AtomicWritesLeaveOneFileAndNoSiblings) {
  fs::path target = data() / "plugin-market" / "x.json";
  // Nothing has made the plugin-market folder at this point, so the write has to create the parent
  // folders itself.
  ASSERT_TRUE(pm::write_json_atomic(target, {{"a", 1}}));
  ASSERT_TRUE(pm::write_json_atomic(target, {{"b", 2}}));
  // The second write replaces the whole file; member "a" is gone, not merged.
  EXPECT_EQ(read_market_file(target), "{\n  \"b\": 2\n}");
  std::vector<std::string> present;
  for (const auto& e : fs::directory_iterator(target.parent_path())) present.push_back(e.path().filename());
  EXPECT_EQ(present, std::vector<std::string>{"x.json"});

  // A bare file name has an empty parent path, so it is refused before anything is written.
  EXPECT_EQ(pm::write_json_atomic("x.json", {{"a", 1}}).error(), "目标路径缺少父目录");
  // Invalid UTF-8 cannot be written: nothing changes, no temporary file.
  auto refused = pm::write_json_atomic(target, {{"bad", std::string("\xff")}});
  ASSERT_FALSE(refused);
  // nlohmann's dump throws on invalid UTF-8 by default; callers get that as an error value with
  // this prefix.
  EXPECT_TRUE(refused.error().starts_with("序列化插件数据失败: "));
  EXPECT_EQ(read_market_file(target), "{\n  \"b\": 2\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(PluginStore, LifecycleLockIsTheMcpRuntimes) {
  // Compares addresses, because two separate locks would not shut each other out even if they were
  // alike.
  EXPECT_EQ(&pm::plugin_lifecycle_lock(), &orvane::mcp::plugin_lifecycle_lock());
}

}  // namespace
