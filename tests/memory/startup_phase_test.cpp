// Start-up through the real setup hook and start-up task in a temporary data
// directory: the memory core reaches the shared state where the commands find
// it, and the retired memory-ai data is removed (or its failure logged) once.
#include <gtest/gtest.h>

#include <fstream>

#include "ipc/dispatch_harness.hpp"
#include "llm/llm_gateway.hpp"
#include "config/config_service.hpp"
#include "memory/core.hpp"
#include "memory/startup_phase.hpp"
#include "skills/procedural/profile_scoped_skill_resolver.hpp"
#include "skills/roots.hpp"
#include "startup/setup_hook_support.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/binary_runner.hpp"
#include "support/scoped_env.hpp"
#include "tools/registry/tool_registry.hpp"

namespace {

namespace fs = std::filesystem;

// The tests find log lines by these texts, so a change of wording in the cleanup's logging has to
// be repeated here. The checks that expect no such line would otherwise pass whatever the cleanup
// did.
constexpr std::string_view kCleaned = "旧 memory-ai 组件与私有存储已清理";
constexpr std::string_view kCleanupFailed = "旧 memory-ai 数据清理失败";

// Every test gets its own temporary directory, and start() may be called more than once on it to
// imitate a restart over the same data. Old data has to be laid out before start(), because the
// cleanup happens during start-up.
class MemoryStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("memory-startup");
    // Only the path is set here. A test that needs content in the data folder creates it itself.
    data_ = dir_ / "data";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Being a member, the variable is set before SetUp and before any start(), and it stays in place
  // for the whole test.
  orvane::testing::ScopedEnv github_{"ORVANE_GITHUB_API_URL",
                                                            orvane::testing::kClosedGithubApi};

  // Runs the hook to the hand-over and keeps the harness for commands.
  std::unique_ptr<orvane::testing::DispatchHarness> start() {
    // The data folder must be set on the shell before the hook runs, since start-up reads its
    // location from there. The check is an EXPECT because ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    auto harness = std::make_unique<orvane::testing::DispatchHarness>();
    harness->shell.data_dir = data_;
    orvane::startup::testing::run_setup_hook_on(*harness);
    EXPECT_TRUE(orvane::startup::testing::handed_over(*harness)) << "start-up never handed over";
    return harness;
  }

  fs::path dir_, data_;
  fs::path component() const { return data_ / "runtimes" / "python" / "components" / "memory-ai"; }
};

TEST_F(MemoryStartupTest, TheCoreIsPlacedAndRetiredFoldersGoOnce) {
  // Both retired places get a subfolder, so a removal that handles just empty folders would fail
  // the test.
  fs::create_directories(component() / "lib");
  fs::create_directories(data_ / "memory-ai" / "db");
  auto logs = orvane::testing::capture_logs();
  {
    // The inner scope destroys the harness before the logs are read and before the second start
    // opens the same data folder.
    auto harness = start();
    auto core = harness->state.get<orvane::memory::MemoryCore>();
    ASSERT_TRUE(core);
    // This compares pointers: the core must hold the very gateway object that is in the state, not
    // an equal one.
    EXPECT_EQ(core->llm(), harness->state.get<orvane::llm::LlmGateway>()) << "the gateway of the phase before";
    auto listed = harness->call("memory_v2_list_candidates");
    ASSERT_TRUE(listed && listed->ok) << (listed ? listed->value.dump() : "unknown");
    EXPECT_EQ(listed->value, orvane::ipc::AnswerJson::array());
  }
  auto placed = logs->with_message("对齐 Hermes 记忆布局的记忆核心已注入 AppState");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].text("operation"), "desktop.startup.memory_v2");
  auto cleaned = logs->with_message(kCleaned);
  ASSERT_EQ(cleaned.size(), 1u);
  // Two counts the retired top folders, the component and memory-ai; their subfolders lib and db
  // are not added.
  EXPECT_EQ(cleaned[0].text("removed_directory_count"), "2");
  EXPECT_EQ(cleaned[0].text("operation"), "desktop.startup.retired_memory_cleanup");
  EXPECT_FALSE(fs::exists(component()));
  EXPECT_FALSE(fs::exists(data_ / "memory-ai"));

  // A new capture keeps the first start's cleanup line out of the checks. With both folders gone,
  // the second start must log neither success nor failure.
  auto again = orvane::testing::capture_logs();
  start();
  EXPECT_TRUE(again->with_message(kCleaned).empty());
  EXPECT_TRUE(again->with_message(kCleanupFailed).empty());
}

TEST_F(MemoryStartupTest, AFailedCleanupIsAWarningAndStartUpGoesOn) {
  fs::create_directories(data_);
  // A plain file stands where the retired folder is expected, which makes the cleanup fail. The
  // data folder is created first because ofstream does not create parent folders.
  std::ofstream(data_ / "memory-ai") << "a file";
  auto logs = orvane::testing::capture_logs();
  auto harness = start();
  EXPECT_TRUE(harness->state.get<orvane::memory::MemoryCore>());
  auto warned = logs->with_message(kCleanupFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, orvane::logging::Level::Warn);
  EXPECT_EQ(warned[0].text("source_kind"), "storageOperation");
  EXPECT_EQ(warned[0].text("error_category"), "io");
  // The failed cleanup leaves the file as it was.
  EXPECT_TRUE(fs::is_regular_file(data_ / "memory-ai"));
}

TEST_F(MemoryStartupTest, ANormalStartRegistersTheAgentsMemoryAndSkillTools) {
  auto logs = orvane::testing::capture_logs();
  auto harness = start();
  auto registry = harness->state.get<orvane::tools::registry::ToolRegistry>();
  ASSERT_TRUE(registry);
  auto listed = orvane::storage::testing::run_task(harness->runtime(), registry->list());
  ASSERT_TRUE(listed);
  std::map<std::string, std::pair<std::string, bool>> found;  // name: source tag, approval
  // Tools with other source tags are skipped, so adding an unrelated tool does not disturb this
  // test. An absent tag equals neither name, so the dereference is reached just for a tag that is
  // set.
  for (const auto& tool : *listed)
    if (tool.source_tag() == "orvane.memory.v2" || tool.source_tag() == "orvane.skills")
      found[tool.name] = {*tool.source_tag(), tool.requires_approval};
  // The maps are compared whole: a missing tool, an additional one under either tag or a changed
  // approval flag fails. Of the five, just memory asks for approval.
  const std::map<std::string, std::pair<std::string, bool>> expected = {
      {"memory", {"orvane.memory.v2", true}},     {"session_search", {"orvane.memory.v2", false}},
      {"skills_list", {"orvane.skills", false}},  {"skill_view", {"orvane.skills", false}},
      {"skill_manage", {"orvane.skills", false}}};
  EXPECT_EQ(found, expected);
  auto registered = logs->with_message("程序性记忆工具已注册（skills_list + skill_view + skill_manage）");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].level, orvane::logging::Level::Info);
  EXPECT_TRUE(logs->with_message("程序性记忆工具注册失败").empty());
  EXPECT_TRUE(logs->with_message("memory/session_search 工具注册失败").empty());
}

TEST_F(MemoryStartupTest, TheSkillResolverReachesTheCoreAndAFailedScopeIsAWarning) {
  auto harness = start();
  auto core = harness->state.get<orvane::memory::MemoryCore>();
  ASSERT_TRUE(core);
  auto context = orvane::storage::testing::run_task(harness->runtime(), core->skill_context_for_scope("a", "p"));
  ASSERT_TRUE(context);
  // Each part of the scope is hashed separately and becomes one folder level, so the scope a, p
  // lies in the folder for p inside the folder for a.
  const fs::path profile_dir =
      data_ / "memory-profiles" / orvane::skills::scope_hash("a") / orvane::skills::scope_hash("p");
  EXPECT_EQ(context->managed_skills_dir, profile_dir / "skills");
  EXPECT_EQ(context->review_dir, profile_dir / "skill-review");
  // The order counts in this comparison: the shell's own skill folders come first and the
  // profile's managed folder last.
  EXPECT_EQ(context->skill_roots, [&] {
    auto roots = orvane::skills::skill_dirs(harness->shell);
    roots.push_back(profile_dir / "skills");
    return roots;
  }());
  EXPECT_FALSE(fs::exists(profile_dir)) << "resolving creates nothing";

  // A shell whose data folder cannot be resolved: a warning, and no resolver.
  orvane::testing::FakeShell lost;
  lost.data_dir.clear();
  // A separate state with a core of its own is needed, because the harness's core already received
  // a resolver during start(). Engine, configuration and registry are borrowed from the harness,
  // which must outlive these calls.
  orvane::app::AppState state;
  auto engine = harness->state.get<orvane::storage::StorageEngine>();
  auto bare = std::make_shared<orvane::memory::MemoryCore>(engine->pool(), engine->writer());
  state.manage(bare);
  auto logs = orvane::testing::capture_logs();
  orvane::storage::testing::run_task(
      harness->runtime(), orvane::memory::register_procedural_memory_tools(
                              lost, state, *engine, *harness->state.get<orvane::config::ConfigService>(),
                              harness->state.get<orvane::tools::registry::ToolRegistry>()));
  auto warned = logs->with_message("程序性记忆目录解析失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text("source_kind"), "pathResolution");
  EXPECT_EQ(warned[0].text("operation"), "desktop.startup.procedural_memory_tools");
  // Without a resolver the core reports a failure for the scope instead of making up a folder.
  EXPECT_FALSE(orvane::storage::testing::run_task(harness->runtime(), bare->skill_context_for_scope("a", "p")));
}

}  // namespace
