// Plugin bundles from install to removal: the commands through the real
// dispatcher against the fake GitHub, the real database, secret store and
// MCP manager, and the reference MCP server declared by the fixture plugin's
// ".mcp.json" on the managed Node runtime; the service routines directly
// where their texts are the point (faults carry no text).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "mcp/market/lifecycle_test_support.hpp"
#include "plugin_market/bundle_mcp.hpp"
#include "plugin_market/lifecycle.hpp"
#include "plugin_market/market_support.hpp"
#include "plugin_market/marketplace.hpp"
#include "plugin_market/projection.hpp"
#include "plugin_market/snapshot.hpp"
#include "plugin_market/switches.hpp"
#include "util/time.hpp"

namespace orvane::testing {
namespace {

namespace pm = plugin_market;
using pm::testing::RepoFiles;
using nlohmann::json;
using nlohmann::ordered_json;
using orvane::testing::ScopedEnv;

constexpr const char* kNewSha = "3333333333333333333333333333333333333333";

// Returns bare names, files included, sorted because directory iteration has no fixed order.
// Errors do not throw: a folder that does not exist gives an empty list, so a test that needs the
// folder to exist has to check that separately.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

bool any_starts_with(const std::vector<std::string>& names, std::string_view prefix) {
  return std::ranges::any_of(names, [&](const std::string& n) { return n.starts_with(prefix); });
}

// A file marked immutable through an open descriptor, so the mark follows
// the file when its folder is renamed: root deletes anything else.
class ImmutablePluginFile {
 public:
  // Reads the file's flags, adds the immutable one and writes them back, so other flags survive.
  // The comma expression sets the bit before the second ioctl runs. If the open or either ioctl
  // fails, marked_ stays false and errno tells why; setting this flag needs privileges and a file
  // system that supports it.
  explicit ImmutablePluginFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    marked_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  // Also runs when an assertion leaves the test early, before TearDown, whose remove_all could not
  // delete a file that is still immutable.
  ~ImmutablePluginFile() { release(); }
  // A copy would share the descriptor, and both objects would close it.
  ImmutablePluginFile(const ImmutablePluginFile&) = delete;
  ImmutablePluginFile& operator=(const ImmutablePluginFile&) = delete;

  bool marked() const { return marked_; }
  // Can be called twice: the first call sets fd_ to -1 and later ones return at once. The test
  // releases by hand and the destructor follows. The flags are read again here so that just the
  // immutable bit is cleared.
  void release() {
    if (fd_ < 0) return;
    int flags = 0;
    if (marked_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Negative when the open failed or after release().
  int fd_;
  // Stays true after release(): it says that the mark was once set, not that it still is.
  bool marked_ = false;
};

// The base fixture supplies the dispatcher, database and services; this one adds the fake GitHub
// and helpers for the two ways into the code. ok_json and call go through the commands, while
// install, update and locked run the service routines directly and return their error texts. A
// test first calls publish, which puts a market snapshot on disk and the matching archive on the
// fake server, and then installs from them.
class PluginLifecycleTest : public McpLifecycleTest {
 protected:
  // The plugin folders are cleared before and after each test, so installed plugins or projections
  // from an earlier test in the same data folder cannot leak in. A folder that does not exist is
  // no error for remove_all.
  void SetUp() override {
    McpLifecycleTest::SetUp();
    for (const char* folder : {"plugins", "plugin-market", "plugin-runtime"}) fs::remove_all(data_dir_ / folder);
  }
  void TearDown() override {
    McpLifecycleTest::TearDown();
    for (const char* folder : {"plugins", "plugin-market", "plugin-runtime"}) fs::remove_all(data_dir_ / folder);
  }

  fs::path data() const { return data_dir_; }
  fs::path plugin_dir(const std::string& name = "good") const { return pm::installed_plugins_root(data()) / name; }

  // The fixture plugin: one skill, and a ".mcp.json" that declares the
  // reference server over stdio on node.
  static RepoFiles repo(json extra_files = json::object()) {
    auto files = pm::testing::market_repo({pm::testing::market_plugin("good")});
    json servers = {{"mcpServers",
                     {{"everything", {{"command", "node"}, {"args", {mcp::testing::everything_js(), "stdio"}}}}}}};
    files["plugins/good/.mcp.json"] = servers.dump();
    // Runs last, so an extra file replaces a fixture file of the same path, ".mcp.json" included.
    // The values must be JSON strings; get throws on anything else.
    for (const auto& [path, text] : extra_files.items()) files[path] = text.get<std::string>();
    return files;
  }

  // The snapshot of `files` at `commit` as the market holds it, with
  // `change` applied to its entry, and the archive served for it.
  void publish(const RepoFiles& files, const std::string& commit,
               const std::function<void(pm::PluginMarketEntry&)>& change = {}) {
    // The entry comes from the real marketplace parser and not from hand-written fields. A failed
    // ASSERT here returns from publish alone: the test is marked as failed but its body goes on.
    auto parsed = pm::parse_marketplace_entries(files, commit);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->entries.size(), 1u) << json(parsed->rejected).dump();
    // Applied after parsing and to the snapshot alone. The archive served below is still built
    // from the unchanged files, so a test can make the two disagree, for example over the content
    // hash.
    if (change) change(parsed->entries[0]);
    pm::PluginMarketSnapshot snapshot;
    snapshot.repository = "openai/plugins";
    snapshot.commit = commit;
    snapshot.synced_at = orvane::util::now_rfc3339_offset();
    snapshot.entries = std::move(parsed->entries);
    ASSERT_TRUE(pm::write_json_atomic(pm::snapshot_path(data()), ordered_json(snapshot)));
    github.serve_direct(pm::testing::market_archive(files));
  }

  // The full id. The commands take this form as well as the short name "good", and the tests use
  // both on purpose.
  std::string entry_id() { return "good@openai-curated"; }

  // The lock as raw JSON, so that tests see the keys and their order as written to disk. Parsing
  // throws if the lock is missing or broken.
  ordered_json lock_file(const std::string& name = "good") {
    return ordered_json::parse(pm::testing::read_market_file(plugin_dir(name) / pm::kLockFileName));
  }

  // A service routine with the lifecycle lock held, as the commands run it.
  template <typename Work>
  auto locked(Work work) {
    // The guard is taken first and lives until the work is done. run() drives the coroutine to its
    // end before it returns, so the context and the locals that callers capture by reference stay
    // valid throughout.
    auto guard = run(pm::plugin_lifecycle_lock().lock());
    auto s = services();
    pm::BundleMcpContext context{guard, harness.runtime(), harness.shell, s};
    return run(work(context));
  }
  // Arguments of coroutines are named locals: g++ 12 destroys temporaries there twice.
  pm::Outcome<pm::PluginOperationResult> install(std::string id, bool acknowledge = false) {
    const fs::path dir = data();
    pm::PluginInstallRequest request{std::move(id), acknowledge};
    return locked([&](const pm::BundleMcpContext& c) { return pm::plugin_install_impl(c, dir, request); });
  }
  pm::Outcome<pm::PluginOperationResult> update(std::string id) {
    const fs::path dir = data();
    return locked([&](const pm::BundleMcpContext& c) { return pm::plugin_update_impl(c, dir, id); });
  }

  // The count comes back as text, "0" or "1". The id is pasted into the SQL, so it must not
  // contain quotes.
  std::string rows(const std::string& id) {
    return scalar("SELECT count(*) FROM mcp_plugin_configs WHERE plugin_id = '" + id + "'");
  }
  // Tool names use underscores where the server id has dashes: "bundle-ab" gives
  // "mcp__bundle_ab__".
  static std::string tool_prefix(std::string id) {
    std::ranges::replace(id, '-', '_');
    return "mcp__" + id + "__";
  }
  // Reads the lock on disk without checking the result, so the plugin must be installed with a
  // readable lock. Tests that uninstall fetch the id beforehand, because the lock goes with the
  // folder.
  std::string server_id() { return pm::bundle_mcp_owned_server_ids(plugin_dir(), *pm::read_install_lock(plugin_dir()))->at(0); }

  // Must stay above the two environment members: they take its base_url() when they are built, and
  // members are built in the order of declaration. On destruction the variables go first, then the
  // server.
  fakes::FakeGithub github{harness.runtime().executor()};
  ScopedEnv api_env{"ORVANE_GITHUB_API_URL", github.base_url()};
  ScopedEnv raw_env{"ORVANE_GITHUB_RAW_URL", github.base_url()};
};

TEST_F(PluginLifecycleTest, InstallWritesADisabledLockAndRefusesRepeatsUnsafeNamesAndUnacknowledgedRisks) {
  publish(repo(), pm::testing::kHeadSha);
  auto result = ok_json("plugin_install", {{"request", {{"pluginId", "good"}}}});
  EXPECT_EQ(result["operation"], "install");
  EXPECT_EQ(result["pluginId"], entry_id());
  EXPECT_EQ(result["message"], "插件已安装；确认来源和权限后可启用。");
  EXPECT_EQ(result["entry"]["installed"], true);
  EXPECT_EQ(result["entry"]["enabled"], false);
  EXPECT_EQ(result["entry"]["installedVersion"], "1.0.0");
  for (const auto& c : result["entry"]["components"]) EXPECT_EQ(c["enabled"], false) << c.dump();

  auto lock = lock_file();
  EXPECT_EQ(pm::testing::member_keys(lock),
            (std::vector<std::string>{"schemaVersion", "pluginId", "name", "version", "enabled", "installedAt",
                                      "updatedAt", "source", "installationPolicy", "authenticationPolicy",
                                      "components", "componentStates", "mcpServerIds", "contentHash", "files"}));
  EXPECT_EQ(lock["schemaVersion"], 2);
  // A first install writes the same time into both fields; an update keeps installedAt.
  EXPECT_EQ(lock["installedAt"], lock["updatedAt"]);
  // The keys are the component kind, a colon and the path, and each state starts as false.
  EXPECT_EQ(lock["componentStates"], (ordered_json{{"mcp:./.mcp.json", false}, {"skill:./skills/", false}}));
  std::vector<std::string> paths;
  for (const auto& f : lock["files"]) {
    paths.push_back(f["path"]);
    EXPECT_EQ(f["sha256"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_TRUE(std::ranges::is_sorted(paths));
  EXPECT_NE(std::ranges::find(paths, ".claude-plugin/plugin.json"), paths.end());
  ASSERT_EQ(lock["mcpServerIds"].size(), 1u);
  // The server gets its id at install time, although nothing connects until the plugin is enabled.
  EXPECT_TRUE(lock["mcpServerIds"]["everything"].get<std::string>().starts_with("bundle-"));
  EXPECT_FALSE(any_starts_with(folder_names(pm::installed_plugins_root(data())), ".installing-"));
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs"), "0");  // disabled: nothing connected

  // The number of requests so far. If it is the same after the refusal, the repeated install was
  // stopped before any download.
  const auto requests = github.requests().size();
  auto again = install("good");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "插件已安装: good");
  EXPECT_EQ(github.requests().size(), requests);

  // An unreadable lock: the update names it, an install quarantines the folder.
  pm::testing::write_market_file(plugin_dir() / pm::kLockFileName, "{broken");
  auto updated = update("good");
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().starts_with("插件 lock 无效: ")) << updated.error();
  auto reinstalled = install("good");
  ASSERT_TRUE(reinstalled) << reinstalled.error();
  EXPECT_TRUE(any_starts_with(folder_names(pm::installed_plugins_root(data())), ".corrupt-good-"));

  struct Case {
    std::string name;
    std::string error;
  };
  // ".." is caught by the path check and not by the name check, hence the other message. The
  // entries are built by hand, without going through the marketplace parser.
  for (const Case& c : std::vector<Case>{{".hidden", "插件名称不能用于安全安装目录: .hidden"},
                                         {"a/b", "插件名称不能用于安全安装目录: a/b"},
                                         {"..", "插件路径越界: .."}}) {
    pm::PluginMarketEntry entry;
    entry.name = c.name;
    const fs::path dir = data();
    auto refused = run(pm::install_entry(harness.runtime(), dir, entry, false));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error);
  }

  // The entry gets another name because "good" is still installed, and would be refused as a
  // repeat before the readiness check could be seen.
  publish(repo(), pm::testing::kHeadSha, [](pm::PluginMarketEntry& e) {
    e.name = "risky";
    e.id = "risky@openai-curated";
    e.readiness.status = pm::PluginReadinessStatus::NeedsAction;
  });
  const auto before = github.requests().size();
  auto unacknowledged = install("risky");
  ASSERT_FALSE(unacknowledged);
  EXPECT_EQ(unacknowledged.error(), "安装前必须明确确认 readiness 提示。");
  EXPECT_EQ(github.requests().size(), before);
}

TEST_F(PluginLifecycleTest, PreflightReportsBlockedWithoutARequestAndCountsTheVerifiedFiles) {
  publish(repo(), pm::testing::kHeadSha, [](pm::PluginMarketEntry& e) { e.installation_policy = "NOT_AVAILABLE"; });
  auto blocked = ok_json("plugin_preflight", {{"request", {{"pluginId", "good"}}}});
  EXPECT_EQ(blocked, (json{{"status", "blocked"}, {"messages", {"上游市场禁止安装此插件。"}}}));
  EXPECT_TRUE(github.requests().empty());

  publish(repo(), pm::testing::kHeadSha);
  auto ready = ok_json("plugin_preflight", {{"request", {{"pluginId", "good"}}}});
  EXPECT_EQ(ready["status"], "ready");
  // The commit is shortened to its first twelve characters in the message.
  EXPECT_EQ(ready["messages"].back(), "已验证 4 个文件，来源固定到 111111111111。");
  // Preflight unpacks into a temporary folder and must remove it. The next check goes further: the
  // root for installed plugins is not even created.
  EXPECT_FALSE(any_starts_with(folder_names(fs::temp_directory_path()), "orvane-plugin-preflight-"));
  EXPECT_FALSE(fs::exists(pm::installed_plugins_root(data())));

  // An archive whose plugin folder is not what the market recorded.
  publish(repo(), pm::testing::kHeadSha, [](pm::PluginMarketEntry& e) { e.content_hash = std::string(64, '0'); });
  const fs::path dir = data();
  pm::PluginPreflightRequest request{"good"};
  auto mismatch = run(pm::plugin_preflight_impl(harness.runtime(), dir, request));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "插件归档内容与市场记录的 contentHash 不一致，已拒绝安装。");
}

TEST_F(PluginLifecycleTest, EnableConnectsTheBundleServerAndDisableRemovesIt) {
  publish(repo(), pm::testing::kHeadSha);
  ASSERT_TRUE(install("good"));
  // Available before the enable, since the id is already in the lock.
  const std::string id = server_id();

  auto enabled = ok_json("plugin_enable", {{"pluginId", "good"}});
  // "entry" is null here, whereas the install command answers with the full entry.
  EXPECT_EQ(enabled, (json{{"pluginId", entry_id()}, {"operation", "enable"}, {"success", true},
                           {"message", "插件已启用。"}, {"entry", nullptr}}));
  auto lock = lock_file();
  EXPECT_EQ(lock["enabled"], true);
  // The install left each state false; enabling the plugin turns them all on.
  for (const auto& [key, on] : lock["componentStates"].items()) EXPECT_EQ(on, true) << key;
  // The projection folder is named after the first 16 characters of the digest of the lock, so the
  // path can be worked out here from the lock alone.
  auto digest = pm::projection_digest(*pm::read_install_lock(plugin_dir())).substr(0, 16);
  EXPECT_TRUE(fs::is_regular_file(data() / "plugin-runtime" / "good" / digest / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(column(id, "source_kind"), "bundle");
  EXPECT_EQ(column(id, "status"), "enabled");
  // The tools are listed once the server process has started and answered, so this shows a live
  // connection and not just a row in the database.
  EXPECT_EQ(tools(tool_prefix(id)).size(), 13u);

  // One component off, then the plugin on again: every state on.
  auto off = ok_json("plugin_set_component_enabled",
                     {{"request", {{"pluginId", "good"}, {"kind", "mcp"}, {"path", "./.mcp.json"}, {"enabled", false}}}});
  EXPECT_EQ(off["message"], "插件组件已停用。");
  EXPECT_EQ(rows(id), "0");  // the switch removed the server it no longer declares
  EXPECT_TRUE(tools(tool_prefix(id)).empty());
  ok_json("plugin_enable", {{"pluginId", entry_id()}});
  for (const auto& [key, on] : lock_file()["componentStates"].items()) EXPECT_EQ(on, true) << key;
  EXPECT_EQ(column(id, "status"), "enabled");

  auto disabled = ok_json("plugin_disable", {{"pluginId", "good"}});
  EXPECT_EQ(disabled["message"], "插件已停用。");
  // Disabling removes the server row and its stored credentials instead of marking the row as off.
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM connector_credentials WHERE connector = 'mcp:" + id + "'"), "0");
  EXPECT_TRUE(tools(tool_prefix(id)).empty());
  lock = lock_file();
  EXPECT_EQ(lock["enabled"], false);
  // The plugin's own switch went off while the component states stay on: the two are stored
  // separately.
  for (const auto& [key, on] : lock["componentStates"].items()) EXPECT_EQ(on, true) << key;

  // The changing commands' faults name their operations.
  auto missing = call("plugin_disable", {{"pluginId", "nobody"}});
  EXPECT_FALSE(missing.ok);
}

TEST_F(PluginLifecycleTest, ComponentSwitchesProjectNewFoldersAndReuseEarlierOnes) {
  // The second skill, "ab", is there for the later check that a component path "skills/a" does not
  // match it.
  publish(repo({{"plugins/good/skills/ab/SKILL.md", "---\nname: ab\n---\nUse ab.\n"}}), pm::testing::kHeadSha);
  ASSERT_TRUE(install("good"));
  // Called on the data folder directly and not as a command: this test is about the lock and the
  // projections, not about servers.
  ASSERT_TRUE(pm::set_enabled(data(), "good", true));
  auto lock = *pm::read_install_lock(plugin_dir());
  auto first = pm::runtime_projection(data(), plugin_dir(), lock);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::exists(*first / "skills" / "good" / "SKILL.md"));

  pm::PluginComponentStateRequest off{"good", pm::PluginComponentKind::Skill, "./skills/", false};
  ASSERT_TRUE(pm::set_component_enabled(data(), off));
  // The projection follows the lock that is passed in, not the one on disk, so it has to be read
  // again after each switch.
  lock = *pm::read_install_lock(plugin_dir());
  auto second = pm::runtime_projection(data(), plugin_dir(), lock);
  ASSERT_TRUE(second) << second.error();
  // The digest covers the component states, so another set of switches gives another folder and
  // the earlier one stays as it was.
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(fs::exists(*second / "skills"));
  auto manifest = json::parse(pm::testing::read_market_file(*second / ".claude-plugin" / "plugin.json"));
  EXPECT_FALSE(manifest.contains("skills"));

  off.enabled = true;
  ASSERT_TRUE(pm::set_component_enabled(data(), off));
  fs::remove(*first / "skills" / "good" / "SKILL.md");  // reused as it is, never copied again
  auto third = pm::runtime_projection(data(), plugin_dir(), *pm::read_install_lock(plugin_dir()));
  ASSERT_TRUE(third);
  // Switching the skills back on restores the earlier states and with them the earlier digest. The
  // file deleted above is still missing, which proves that nothing was copied again.
  EXPECT_EQ(*third, *first);
  EXPECT_FALSE(fs::exists(*third / "skills" / "good" / "SKILL.md"));

  // A component path "skills/a" keeps "skills/ab"; letter case must match exactly.
  lock = *pm::read_install_lock(plugin_dir());
  // Changed in memory only; the lock on disk keeps its components. The "./skills/" component is on
  // and the added "./skills/a" is off. A plain text prefix test would drop "skills/ab" too.
  lock.components.push_back({pm::PluginComponentKind::Skill, "./skills/a", 1, false});
  lock.component_states[pm::component_key(pm::PluginComponentKind::Skill, "./skills/a")] = false;
  auto narrowed = pm::runtime_projection(data(), plugin_dir(), lock);
  ASSERT_TRUE(narrowed) << narrowed.error();
  EXPECT_TRUE(fs::exists(*narrowed / "skills" / "ab" / "SKILL.md"));
  pm::PluginComponentStateRequest shouted{"good", pm::PluginComponentKind::Skill, "./SKILLS/", false};
  auto refused = pm::set_component_enabled(data(), shouted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "插件组件不存在或已在更新中移除。");

  // Switching a component on enables a disabled plugin.
  ASSERT_TRUE(pm::set_enabled(data(), "good", false));
  // Despite its name, this request now switches the component on: its enabled field was set to
  // true further up.
  ASSERT_TRUE(pm::set_component_enabled(data(), off));
  EXPECT_TRUE(pm::read_install_lock(plugin_dir())->enabled);
}

TEST_F(PluginLifecycleTest, AFailedProjectionLeavesNoStagingFolderAndALostCommitReusesTheWinner) {
  publish(repo({{"plugins/good/skills/ab/SKILL.md", "---\nname: ab\n---\nUse ab.\n"}}), pm::testing::kHeadSha);
  ASSERT_TRUE(install("good"));
  ASSERT_TRUE(pm::set_enabled(data(), "good", true));
  const auto lock = *pm::read_install_lock(plugin_dir());
  // With one file there would be no half-way: the last file can fail after another has been copied
  // only if there are at least two.
  ASSERT_GE(lock.files.size(), 2u);
  const fs::path runtime = data() / "plugin-runtime" / "good";

  // Another binding committed the same projection between this one's build
  // and its rename: the winner is reused and this staging folder goes.
  auto winner = pm::runtime_projection(data(), plugin_dir(), lock);
  ASSERT_TRUE(winner) << winner.error();
  const fs::path late = runtime / (winner->filename().string() + ".staging-late");
  fs::create_directories(late / "skills");
  // A marker that the winner does not have. If the commit merged or replaced folders, it would
  // turn up in the winner.
  pm::testing::write_market_file(late / "skills" / "extra.md", "late");
  // Losing the race is a success for the caller: the answer is the winner's path, and its content
  // is left untouched.
  auto committed = pm::commit_runtime_projection(late, *winner);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(*committed, *winner);
  EXPECT_FALSE(fs::exists(late));
  EXPECT_FALSE(fs::exists(*winner / "skills" / "extra.md"));
  EXPECT_TRUE(fs::is_regular_file(*winner / ".claude-plugin" / "plugin.json"));
  // Neither the staging folder nor the target exists, so there is no winner to fall back on and
  // the failed rename is reported.
  auto lost = pm::commit_runtime_projection(runtime / "missing.staging-x", runtime / "fresh");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("提交插件运行时投影失败: ")) << lost.error();

  // A copy that fails half-way (the last file changed or unreadable after
  // the check) leaves no staging folder behind, copied files included.
  fs::remove_all(runtime);
  // The last file in the lock, so that the files before it are already in the staging folder when
  // the copy reaches this one.
  const fs::path source = plugin_dir() / lock.files.back().path;
  const std::string original = pm::testing::read_market_file(source);
  // `spoil` damages the installed file just before the attempt, and `error` is the start of the
  // expected message.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  // Run in this order on the same file, with no repair in between. A dangling link cannot be
  // opened whatever rights the user has, so the second case also holds for root.
  const std::vector<Case> cases = {
      {"changed", [&] { pm::testing::write_market_file(source, original + "x"); },
       "插件文件完整性校验失败: " + lock.files.back().path},
      {"unreadable", [&] { fs::remove(source); fs::create_symlink("nowhere", source); }, "读取插件完整性文件失败: "},
  };
  for (const auto& c : cases) {
    c.spoil();
    // Called directly, past the check of the installed files, so that the damage is first met
    // during the copy.
    auto failed = pm::runtime_projection_of_checked_files(data(), plugin_dir(), lock);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().starts_with(c.error)) << c.name << ": " << failed.error();
    // The plugin's runtime folder remains, which also rules out an empty list that merely comes
    // from a missing folder.
    EXPECT_TRUE(fs::is_directory(runtime)) << c.name;
    EXPECT_EQ(folder_names(runtime), std::vector<std::string>{}) << c.name;  // no staging folder
  }
}

TEST_F(PluginLifecycleTest, UpdatesKeepOrDropTrustAndUninstallRemovesEverything) {
  publish(repo(), pm::testing::kOldSha);
  ASSERT_TRUE(install("good"));
  ASSERT_TRUE(pm::set_enabled(data(), "good", true));
  // Kept to show that an update carries the first install time over into the new lock.
  const auto installed_at = lock_file()["installedAt"];

  // Same components at a new commit: trust kept.
  publish(repo({{"plugins/good/skills/good/SKILL.md", "---\nname: good\n---\nUse it well.\n"}}), kNewSha);
  auto same = update(entry_id());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->message, "插件已更新并固定到新的 Git commit。");
  auto lock = lock_file();
  EXPECT_EQ(lock["enabled"], true);
  EXPECT_EQ(lock["installedAt"], installed_at);
  EXPECT_EQ(lock["source"]["commit"], kNewSha);
  for (const auto& [key, on] : lock["componentStates"].items()) EXPECT_EQ(on, true) << key;

  // A component added: updated, but off until the user confirms again.
  publish(repo({{"plugins/good/prompts/p.md", "Prompt."}}), pm::testing::kHeadSha);
  auto changed = update("good");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->message, "插件已更新；检测到组件或认证范围变化，已保持停用，需重新确认后启用。");
  // The returned entry must agree with the lock read below: both say that the plugin is off.
  EXPECT_FALSE(changed->entry->enabled);
  lock = lock_file();
  EXPECT_EQ(lock["enabled"], false);
  for (const auto& [key, on] : lock["componentStates"].items()) EXPECT_EQ(on, false) << key;

  // Another plugin path: refused before any download.
  publish(repo(), kNewSha, [](pm::PluginMarketEntry& e) { e.source.plugin_path = "plugins/elsewhere"; });
  // Counted after publish, so that an unchanged number means the moved plugin was refused from the
  // snapshot alone.
  const auto before = github.requests().size();
  auto moved = update("good");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "插件供应链来源或路径发生变化；为避免沿用旧信任，请先卸载并重新安装。");
  EXPECT_EQ(github.requests().size(), before);

  // Uninstall: the bundle row and its credentials, then the folder.
  ok_json("plugin_enable", {{"pluginId", "good"}});
  // Fetched now because the lock that holds it is about to be deleted.
  const std::string id = server_id();
  ASSERT_EQ(column(id, "status"), "enabled");
  auto removed = ok_json("plugin_uninstall", {{"pluginId", entry_id()}});
  EXPECT_EQ(removed["message"], "插件已卸载。");
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_configs"), "0");
  EXPECT_TRUE(tools(tool_prefix(id)).empty());
  EXPECT_FALSE(fs::exists(plugin_dir()));
  // The folder is renamed to a ".uninstalling-" name before it is deleted; a complete uninstall
  // leaves none behind.
  EXPECT_FALSE(any_starts_with(folder_names(pm::installed_plugins_root(data())), ".uninstalling-"));
}

// With the component list unchanged, an update still counts as changed when
// a declared server's spec or a file of running code differs: that code
// stays off (its server stopped) until the user enables the plugin again.
TEST_F(PluginLifecycleTest, AnUpdateChangingAServerSpecOrACodeFileLeavesThePluginOff) {
  // The base version for each case, with one extension, one hook file and one script. A case then
  // replaces or adds a single file.
  const json code = {{"plugins/good/extensions/e.js", "export default 1;\n"},
                     {"plugins/good/hooks.json", R"({"hooks":{}})"},
                     {"plugins/good/scripts/s.sh", "echo one\n"}};
  // Same command and arguments as in the fixture, plus one environment variable, so the spec is
  // the sole difference.
  json respecified = {{"mcpServers",
                       {{"everything",
                         {{"command", "node"}, {"args", {mcp::testing::everything_js(), "stdio"}}, {"env", {{"LEVEL", "2"}}}}}}}};
  // `files` is laid over the base version, and `changed` says whether the update should cost the
  // plugin its enabled state.
  struct Case {
    std::string name;
    json files;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"server spec", {{"plugins/good/.mcp.json", respecified.dump()}}, true},
      {"extension file", {{"plugins/good/extensions/e.js", "export default 2;\n"}}, true},
      {"hook file", {{"plugins/good/hooks.json", R"({"hooks":{"Stop":[]}})"}}, true},
      {"script file", {{"plugins/good/scripts/s.sh", "echo two\n"}}, true},
      {"skill text only", {{"plugins/good/skills/good/SKILL.md", "---\nname: good\n---\nUse it well.\n"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(repo(code), pm::testing::kOldSha);
    ok_json("plugin_install", {{"request", {{"pluginId", "good"}}}});
    ok_json("plugin_enable", {{"pluginId", "good"}});
    // Taken before the update. In the unchanged case the same id must still have its row
    // afterwards, so a server's id survives an update that keeps trust.
    const std::string id = server_id();
    ASSERT_EQ(column(id, "status"), "enabled");

    json files = code;
    // Replaces values under existing paths and adds new ones: the script case still has three
    // files, the server spec case has four.
    files.update(c.files);
    publish(repo(files), kNewSha);
    auto updated = ok_json("plugin_update", {{"pluginId", "good"}});
    EXPECT_EQ(updated["message"], c.changed ? "插件已更新；检测到组件或认证范围变化，已保持停用，需重新确认后启用。"
                                            : "插件已更新并固定到新的 Git commit。");
    auto lock = lock_file();
    EXPECT_EQ(lock["source"]["commit"], kNewSha);
    EXPECT_EQ(lock["enabled"], !c.changed);
    EXPECT_EQ(lock["componentStates"].size(), 5u);  // skill, extension, hook, script, mcp
    for (const auto& [key, on] : lock["componentStates"].items()) EXPECT_EQ(on, !c.changed) << key;
    // A changed update removes the old server's row, while an unchanged one leaves it in place
    // with its tools listed.
    EXPECT_EQ(rows(id), c.changed ? "0" : "1");
    EXPECT_EQ(tools(tool_prefix(id)).empty(), c.changed);

    // Needed before the next case, whose install would otherwise be refused as a repeat.
    ok_json("plugin_uninstall", {{"pluginId", "good"}});
  }
}

// A deletion that fails leaves the folder parked under its working name (never
// listed again with missing files) and answers the failure; the start-up
// recovery finishes it once the obstacle is gone.
TEST_F(PluginLifecycleTest, AFailedUninstallStaysParkedUntilStartUpRecoveryFinishesIt) {
  publish(repo(), pm::testing::kHeadSha);
  ASSERT_TRUE(install("good"));
  ok_json("plugin_enable", {{"pluginId", "good"}});
  const std::string id = server_id();
  // The mark is on a file and not on the plugin folder, so the folder can still be renamed, but
  // deleting its content fails, even for root.
  ImmutablePluginFile pinned(plugin_dir() / "skills" / "good" / "SKILL.md");
  ASSERT_TRUE(pinned.marked()) << "setting the immutable flag: " << std::strerror(errno);

  const fs::path dir = data();
  std::string plugin_id = "good";
  auto failed = locked([&](const pm::BundleMcpContext& c) { return pm::plugin_uninstall_impl(c, dir, plugin_id); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("卸载插件失败: ")) << failed.error();
  EXPECT_EQ(rows(id), "0");  // the server went before the folder
  const fs::path root = pm::installed_plugins_root(data());
  auto names = folder_names(root);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".uninstalling-good-")) << names[0];
  // The parked folder counts as neither installed nor broken: the list is empty instead of
  // refusing, and a second uninstall no longer finds the plugin.
  EXPECT_EQ(ok_json("plugin_list_installed"), json::array());
  EXPECT_FALSE(call("plugin_uninstall", {{"pluginId", "good"}}).ok);

  // The obstacle must be gone before recovery runs, or the deletion would fail again.
  pinned.release();
  storage::testing::run_task(harness.runtime(), pm::lock_and_recover_plugin_folders(harness.runtime(), dir));
  EXPECT_EQ(folder_names(root), std::vector<std::string>{});
}

TEST_F(PluginLifecycleTest, TheInstalledListSortsByNameAndRefusesABrokenLock) {
  for (const auto* name : {"zeta", "alpha"}) {
    auto lock = pm::testing::market_lock(name, "1.0.0");
    // The ids sort the other way round from the names: zeta gets "a-1" and alpha gets "a-2". A
    // list sorted by id would put zeta first.
    lock.plugin_id = std::string("a-") + (name[0] == 'z' ? "1" : "2");
    pm::testing::install_market_lock(data(), lock);
  }
  // A working folder without a lock. It must be skipped; treated as a plugin it would make the
  // list fail like the broken one below.
  fs::create_directories(pm::installed_plugins_root(data()) / ".installing-x-1");
  auto listed = ok_json("plugin_list_installed");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "alpha");
  EXPECT_EQ(listed[1]["name"], "zeta");

  // "[]" is valid JSON but not a lock object. One such plugin refuses the whole list, and the
  // message names its folder, so the two good ones are not shown as if nothing were wrong.
  pm::testing::write_market_file(plugin_dir("broken") / pm::kLockFileName, "[]");
  auto refused = pm::plugin_list_installed_impl(data());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("检测到损坏的插件安装记录，已停止隐藏式降级: broken: 插件 lock 无效: "))
      << refused.error();
  EXPECT_FALSE(call("plugin_list_installed").ok);
}

TEST(PluginFolderRecovery, AnInterruptedUpdateComesBackAndWorkingFoldersGo) {
  storage::testing::TempDir dir;
  const auto root = pm::installed_plugins_root(dir.path());
  // The id at the end of a folder name contains dashes itself, so recovery has to strip the whole
  // id to get from ".rollback-lost-<id>" back to "lost"; cutting at the last dash would leave part
  // of it.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  for (const auto& name : {".rollback-lost-" + uuid, ".rollback-kept-" + uuid, ".installing-kept-" + other,
                           ".uninstalling-gone-" + other, ".corrupt-bad-" + other, std::string("kept")})
    fs::create_directories(root / name);
  // Marks the content of the rollback folder. Finding it under "lost" at the end shows that the
  // folder was put back with its files and not created anew.
  std::ofstream(root / (".rollback-lost-" + uuid) / "orvane.lock.json") << "{}";
  // Through the start-up task: the lifecycle lock, then the blocking pool.
  runtime::Runtime rt(1);
  fakes::block_on(rt, pm::lock_and_recover_plugin_folders(rt, dir.path()));
  // "lost" had no folder of its own, so its rollback takes the name back. "kept" has one, so its
  // rollback is deleted. The installing and uninstalling folders go, while the quarantined
  // ".corrupt-" folder stays.
  EXPECT_EQ(folder_names(root), (std::vector<std::string>{".corrupt-bad-" + other, "kept", "lost"}));
  EXPECT_TRUE(fs::exists(root / "lost" / "orvane.lock.json"));
}

}  // namespace
}  // namespace orvane::testing
