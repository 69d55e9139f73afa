// Plugin selection over the build's runtime manifest, the shipped Office
// skills and installed skills in a temporary data folder.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_runtime/service_test_support.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "plugin_market/market_support.hpp"
#include "plugin_market/switches.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "util/sha256.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using service::PluginSelection;

// Member order matters: the environment overrides take their paths from dir_, and both are built
// before the service fixture. Destruction runs in reverse, so the temporary folder outlives what
// was given a path in it.
class PluginSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto built = orvane::testing::binary_path().parent_path() / "resources" / "agent-runtime";
    // A fatal failure in SetUp keeps the test body from running, so absent build output shows up
    // as this message and not as a wrong selection.
    ASSERT_TRUE(fs::exists(built / "runtime-manifest.json")) << "agent runtime resources missing";
    fs::create_directories(dir_.path() / "resources");
    // Links, not copies: a test that wrote below either path would change the build output or the
    // source tree.
    fs::create_directory_symlink(built, dir_.path() / "resources" / "agent-runtime");
    fs::create_directory_symlink(orvane::testing::tests_dir().parent_path() / "resources" / "office-skills",
                                 dir_.path() / "resources" / "office-skills");
    f.shell.data_dir = dir_.path() / "data";
  }

  // Writes the text as it is, front matter or not, so a test can install a malformed skill. The
  // temporary stream closes at the end of its statement, before a selection reads the file.
  void install_skill(const std::string& folder, const std::string& text) {
    const auto path = dir_.path() / "data" / "skills" / folder / "SKILL.md";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  Result<PluginSelection> resolve(std::vector<std::string> ids) {
    return storage::testing::run_task(f.rt(), f.service()->resolve_plugin_selection(std::move(ids)));
  }
  // For selections meant to succeed. A function that returns a value cannot use ASSERT, so a
  // refusal is recorded and an empty selection is returned.
  PluginSelection resolved(std::vector<std::string> ids) {
    auto selection = resolve(std::move(ids));
    EXPECT_TRUE(selection) << selection.error().display();
    return selection.value_or(PluginSelection{});
  }

  platform_node_runtime::testing::TempDir dir_;
  orvane::testing::ScopedEnv resource_env_{"ORVANE_RESOURCE_DIR", (dir_.path() / "resources").string()};
  orvane::testing::ScopedEnv home_env_{"HOME", (dir_.path() / "home").string()};
  runtime::Runtime rt_{2};
  testing::ServiceFixture f{rt_};
};

TEST_F(PluginSelectionTest, PreferredIdsAreParsedStrictly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mcp:", "Agent plugin id is empty"},
      {"other:  ", "Agent plugin id is empty"},
      {"foo", "Agent plugin ids must use bundle:, mcp:, or skill: namespaces"},
      {"MCP:x", "unsupported Agent plugin namespace"},
  };
  for (const auto& [id, message] : cases) {
    // A valid id stands first, so one bad id must refuse the whole list. In the table, "other:  "
    // reports the blank id rather than its namespace, and "MCP:x" shows that namespaces are
    // case-sensitive.
    auto refused = resolve({"mcp:fine", id});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().detail(), message) << id;
  }
}

TEST_F(PluginSelectionTest, SnapshotCoversSkillsPreferencesAndPackageGeneration) {
  auto plain = resolved({});
  EXPECT_EQ(plain.preferred_tool_sources, (std::set<std::string>{"mcp_install"}));
  // 9 characters of "snapshot:" plus the first 12 of the hash make 21.
  EXPECT_EQ(plain.snapshot.snapshot_id.size(), 21u);
  EXPECT_EQ(plain.snapshot.snapshot_id, "snapshot:" + plain.snapshot.sha256.substr(0, 12));
  // The four Office folders, listed once although discovery finds them too.
  ASSERT_EQ(plain.skill_paths.size(), 4u);
  EXPECT_EQ(plain.skill_paths[0].filename(), "docx");
  // Equal input must give an equal hash, or the inequalities below would prove nothing.
  EXPECT_EQ(resolved({}).snapshot.sha256, plain.snapshot.sha256);

  auto mcp = resolved({"mcp:a:b", "mcp: x"});
  // Ids are kept verbatim, with their inner colon or leading space, and join mcp_install rather
  // than replace it.
  EXPECT_EQ(mcp.preferred_tool_sources, (std::set<std::string>{"mcp: x", "mcp:a:b", "mcp_install"}));
  // A bundle that is not installed is no error, yet the preference still changes the hash.
  EXPECT_NE(resolved({"bundle:not-installed"}).snapshot.sha256, plain.snapshot.sha256);

  install_skill("writer", "---\nname: writer\n---\n# Writer\n");
  auto installed = resolved({});
  EXPECT_NE(installed.snapshot.sha256, plain.snapshot.sha256);
  ASSERT_EQ(installed.skill_paths.size(), 5u);
  // The skill was already found without being preferred (4 + 1 = 5), so naming it adds no second
  // path; the hash differs through the preference alone.
  auto selected = resolved({"skill:local:writer"});
  EXPECT_EQ(selected.skill_paths.size(), 5u);
  EXPECT_EQ(selected.skill_paths[4].filename(), "writer");
  EXPECT_NE(selected.snapshot.sha256, installed.snapshot.sha256);

  f.service()->note_package_change();
  EXPECT_EQ(f.service()->package_generation(), 1u);
  // Nothing on disk changed since `installed`; the generation going to 1 is what alters the hash.
  EXPECT_NE(resolved({}).snapshot.sha256, installed.snapshot.sha256);
}

TEST_F(PluginSelectionTest, AFaultySkillFailsTheSelection) {
  install_skill("broken", "# broken\n");
  fs::create_symlink("/etc/hostname", dir_.path() / "data" / "skills" / "broken" / "link");
  // No id is preferred here, and still the faulty installed skill refuses the selection instead of
  // being left out.
  auto refused = resolve({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with("selected Skill contains a symbolic link: ")) << refused.error().detail();
}

TEST_F(PluginSelectionTest, AnEnabledBundleHandsItsProjectedSkillsAndServersToTheAgent) {
  namespace pm = plugin_market;
  auto lock = pm::testing::market_lock("good", "1.0.0");
  lock.plugin_id = "good@m";
  lock.enabled = false;
  lock.components = {{pm::PluginComponentKind::Skill, "./skills/", 1, false},
                     {pm::PluginComponentKind::Mcp, "./.mcp.json", 1, false}};
  const std::map<std::string, std::string> files = {
      {"skills/a/SKILL.md", "---\nname: a\n---\nUse a.\n"},
      {".mcp.json", R"({"mcpServers":{"tool":{"command":"t"}}})"}};
  const fs::path data = dir_.path() / "data";
  for (const auto& [path, text] : files) {
    pm::testing::write_market_file(pm::installed_plugins_root(data) / "good" / path, text);
    // Hash and size come from the very text written above, so editing a file's content keeps the
    // lock in step.
    lock.files.push_back({path, util::sha256_hex(text), text.size()});
  }
  pm::testing::install_market_lock(data, lock);
  auto before = resolved({"bundle:good@m"});
  EXPECT_EQ(before.skill_paths.size(), 4u);  // disabled: nothing of it

  ASSERT_TRUE(pm::set_enabled(data, "good@m", true));
  auto after = resolved({"bundle:good@m"});
  EXPECT_NE(after.snapshot.sha256, before.snapshot.sha256);
  ASSERT_FALSE(after.skill_paths.empty());
  // The bundle's skills come ahead of the Office folders, at plugin-runtime/good/<16
  // characters>/skills.
  const auto& first = after.skill_paths.front();
  EXPECT_EQ(first.filename(), "skills");
  EXPECT_EQ(first.parent_path().parent_path(), data / "plugin-runtime" / "good");
  EXPECT_EQ(first.parent_path().filename().string().size(), 16u);
  EXPECT_EQ(std::ranges::count_if(after.preferred_tool_sources,
                                  [](const std::string& s) { return s.starts_with("mcp:bundle-"); }),
            1);
  // Enabling alone is not enough: unless the bundle is preferred, its server is no preferred
  // source.
  EXPECT_EQ(resolved({}).preferred_tool_sources, (std::set<std::string>{"mcp_install"}));
}

}  // namespace
}  // namespace orvane::agent_runtime
