#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "chat/claimed_sessions.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_shell.hpp"
#include "startup/fatal.hpp"
#include "startup/self_check.hpp"
#include "startup/window_watchdog.hpp"
#include "storage/engine.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::FakeShell;

TEST(WindowWatchdogTest, ShowsAHiddenWindowAndLogsEachProblem) {
  struct Case {
    bool has_window, visible, fail_show;
    std::vector<std::string> sources;  // source kinds logged, in order
    bool shown_after;
  };
  const std::vector<Case> cases = {
      {true, true, false, {}, true},
      {true, false, false, {"windowHidden"}, true},
      {true, false, true, {"windowHidden", "windowShow"}, false},
      {false, false, false, {"windowMissing"}, false},
  };
  for (const auto& c : cases) {
    auto logs = orvane::testing::capture_logs();
    FakeShell shell;
    shell.has_window = c.has_window;
    shell.main_window.visible = c.visible;
    shell.main_window.fail_show = c.fail_show;
    orvane::startup::window_watchdog::check_main_window(shell);
    auto events = logs->events();
    ASSERT_EQ(events.size(), c.sources.size());
    std::set<std::string> incidents;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].text("source_kind"), c.sources[i]);
      EXPECT_EQ(events[i].text("elapsed_ms"), "15000");
      EXPECT_EQ(events[i].text("phase"), "startup");
      incidents.insert(events[i].text("incident_id"));
    }
    EXPECT_EQ(incidents.size(), events.size()) << "each event has its own fault";
    if (c.has_window) {
      EXPECT_EQ(shell.main_window.visible, c.shown_after);
    }
  }
}

TEST(WindowWatchdogTest, ChecksOnTheMainThreadAfterItsDelay) {
  orvane::runtime::Runtime runtime(2, 1);
  FakeShell shell;
  orvane::startup::window_watchdog::spawn_startup_window_watchdog(runtime, shell, std::chrono::milliseconds(20));
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(shell.mutex);
    if (!shell.main_queue.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(shell.main_queue.size(), 1u);
  EXPECT_FALSE(shell.main_window.visible) << "nothing touches the window off the main thread";
  shell.main_queue.front()();
  EXPECT_TRUE(shell.main_window.visible && shell.main_window.focused);
}

TEST(FatalStartupTest, ReferenceNumberIsTheFirstTwelveHexDigits) {
  using orvane::startup::fatal::reference_number;
  EXPECT_EQ(reference_number("3f2b9c1a-7d4e-4a2b-9c1d-0123456789ab"), "3F2B9C1A7D4E");
  EXPECT_EQ(reference_number("xy-12"), "12");
}

TEST(FatalStartupTest, DialogThenExitWithStatusOne) {
  FakeShell shell;
  orvane::startup::fatal::handle_fatal_startup_llm_fault(shell, "llmGateway");
  for (int i = 0; i < 200 && !shell.exit_status; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].first, "Orvane 启动失败");
  EXPECT_TRUE(shell.dialogs[0].second.starts_with("Orvane 无法初始化模型服务")) << shell.dialogs[0].second;
  EXPECT_NE(shell.dialogs[0].second.find("\n\n错误代码：OVX-LLM-2201\n参考号："), std::string::npos);
  EXPECT_EQ(shell.exit_status, 1);
}

class SelfCheckReportTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = orvane::testing::unique_temp_dir("selfcheck"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SelfCheckReportTest, WritesSortedPrettyJsonThroughARename) {
  using orvane::startup::self_check::write_runtime_self_check_report;
  auto path = dir_ / "a" / "b" / "report.json";
  nlohmann::json report = {{"ok", false}, {"fault", {{"schemaVersion", 1}, {"code", "OVX-RUNTIME-3001"}}}};
  ASSERT_EQ(write_runtime_self_check_report(path, report), std::nullopt);
  std::ifstream in(path);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, "{\n  \"fault\": {\n    \"code\": \"OVX-RUNTIME-3001\",\n    \"schemaVersion\": 1\n  },\n  \"ok\": false\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(write_runtime_self_check_report("/", report), "环境检查输出路径缺少父目录");

  auto leftover = path.parent_path() / (".report.json." + std::to_string(::getpid()) + ".tmp");
  std::ofstream(leftover) << "old";
  auto failure = write_runtime_self_check_report(path, {{"ok", true}});
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("创建环境检查临时报告失败: ")) << *failure;
  EXPECT_FALSE(fs::exists(leftover));
  std::ifstream again(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), text) << "the old report stays";
}

TEST_F(SelfCheckReportTest, TheBinaryReportsItsFaultAndExitsTwo) {
  auto report = dir_ / "out" / "report.json";
  orvane::testing::BinaryRun run(dir_, {"--runtime-self-check-output", report.string()},
                                 {{"ORVANE_SHELL", "browser"},
                                  {"ORVANE_DIAGNOSTIC_LOG_DIR", (dir_ / "logs").string()},
                                  {"XDG_DATA_HOME", (dir_ / "data").string()}});
  EXPECT_EQ(run.wait(), 2) << run.err();
  std::ifstream in(report);
  auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["fault"]["code"], "OVX-RUNTIME-3001");
}

class ClaimedSessionCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("claimed");
    auto engine = orvane::fakes::block_on(runtime_, orvane::storage::StorageEngine::init(dir_));
    ASSERT_TRUE(engine) << engine.error().display();
    storage_ = *engine;
    ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").c_str(), &db_), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    storage_.reset();
    fs::remove_all(dir_);
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }
  int count(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    sqlite3_step(stmt);
    int n = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  }
  std::string workspace(const std::string& id) { return (dir_ / "workspaces" / id).string(); }

  orvane::runtime::Runtime runtime_{2, 1};
  fs::path dir_;
  std::shared_ptr<orvane::storage::StorageEngine> storage_;
  sqlite3* db_ = nullptr;
};

TEST_F(ClaimedSessionCleanupTest, ReleasesOnlyEmptyClaimedSessionsWithTheirOwnWorkspace) {
  const std::string own = "3f2b9c1a-7d4e-4a2b-9c1d-0123456789ab";
  fs::create_directories(workspace(own));
  exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p-own', '会话工作区', '" + workspace(own) + "')");
  exec("INSERT INTO chat_sessions (id, status, project_id) VALUES ('" + own + "', 'claimed', 'p-own')");
  exec("INSERT INTO chat_projects (id, owner_user_id, name, root_path) VALUES ('p-shared', 'u1', 'x', '/srv/x')");
  exec("INSERT INTO chat_sessions (id, status, owner_user_id, project_id) VALUES ('s-shared', 'claimed', 'u1', 'p-shared')");
  exec("INSERT INTO chat_sessions (id, status, owner_user_id, project_id) VALUES ('s-other', 'active', 'u1', 'p-shared')");
  exec("INSERT INTO chat_sessions (id, status) VALUES ('s-talked', 'claimed')");
  exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', 's-talked', 'user', 'hi')");
  // A stored id that would climb out of the workspaces folder never names a folder to remove.
  fs::create_directories(dir_ / "keep");
  exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p-evil', '会话工作区', '" + workspace("../keep") + "')");
  exec("INSERT INTO chat_sessions (id, status, project_id) VALUES ('../keep', 'claimed', 'p-evil')");
  // A workspace-named project that is not one session's own folder keeps its row and files.
  const std::string nested = "4f2b9c1a-7d4e-4a2b-9c1d-0123456789ab";
  fs::create_directories(fs::path(workspace(nested)) / "inner");
  exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p-nested', '会话工作区', '" + workspace(nested) +
       "/inner')");
  exec("INSERT INTO chat_sessions (id, status, project_id) VALUES ('" + nested + "', 'claimed', 'p-nested')");

  auto released = orvane::fakes::block_on(
      runtime_, orvane::chat::cleanup_orphaned_claimed_sessions(*storage_));
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_EQ(*released, 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE id IN ('" + own + "','s-shared','../keep','" + nested + "')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE id IN ('s-other','s-talked')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects WHERE id = 'p-own'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects WHERE id IN ('p-shared','p-evil','p-nested')"), 3);
  EXPECT_FALSE(fs::exists(workspace(own)));
  EXPECT_TRUE(fs::exists(dir_ / "keep"));
  EXPECT_TRUE(fs::exists(fs::path(workspace(nested)) / "inner"));
}

}  // namespace
