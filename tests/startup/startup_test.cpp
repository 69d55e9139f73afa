/*
 * Exercises the steps around an application start: the check that the main window showed up, the
 * dialog and exit after a fatal fault, the self-check report, and the release of claimed chat
 * sessions. The window and fatal tests run on a fake shell and read back what it recorded. The
 * self-check tests write reports in process, then run the real binary against a loopback cloud,
 * each run building on the data folder the previous one left. The cleanup test seeds a database
 * through its own SQLite connection and runs the cleanup through the storage engine.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "chat/claimed_sessions.hpp"
#include "config/app_settings.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "fakes/fake_shell.hpp"
#include "startup/fatal.hpp"
#include "startup/self_check.hpp"
#include "startup/window_watchdog.hpp"
#include "storage/engine.hpp"
#include "support/binary_runner.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/node_runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::FakeShell;

// Calls the check directly, without the timer, on a new shell and log capture for each case, so
// the events counted belong to that case alone. A hidden window whose show fails gives two events,
// windowHidden and then windowShow, and stays hidden.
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
    // The set drops repeated ids, so the sizes agree only when the ids all differ.
    EXPECT_EQ(incidents.size(), events.size()) << "each event has its own fault";
    if (c.has_window) {
      EXPECT_EQ(shell.main_window.visible, c.shown_after);
    }
  }
}

// The watchdog waits off the main thread and then only queues its check; the test plays the main
// thread by calling the queued function itself. So the window can be looked at before and after
// the check.
TEST(WindowWatchdogTest, ChecksOnTheMainThreadAfterItsDelay) {
  orvane::runtime::Runtime runtime(2, 1);
  FakeShell shell;
  orvane::startup::window_watchdog::spawn_startup_window_watchdog(runtime, shell, std::chrono::milliseconds(20));
  // The lock only while looking: held through the sleep, it kept the watchdog out.
  EXPECT_TRUE(orvane::testing::eventually([&] {
    std::lock_guard lock(shell.mutex);
    return !shell.main_queue.empty();
  }));
  ASSERT_EQ(shell.main_queue.size(), 1u);
  EXPECT_FALSE(shell.main_window.visible) << "nothing touches the window off the main thread";
  shell.main_queue.front()();
  EXPECT_TRUE(shell.main_window.visible && shell.main_window.focused);
}

TEST(WindowWatchdogTest, WaitsFifteenSecondsUnlessATestNamesItsMilliseconds) {
  using orvane::startup::window_watchdog::startup_window_watchdog_delay;
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds delay;
  };
  // Only a whole positive number replaces the default: 300 gives 300 ms, while 0 and -5 fall back
  // to 15 seconds, and 12ms is not read as 12.
  const Case cases[] = {
      {nullptr, std::chrono::seconds(15)}, {"300", std::chrono::milliseconds(300)},
      {"0", std::chrono::seconds(15)},     {"-5", std::chrono::seconds(15)},
      {"12ms", std::chrono::seconds(15)},  {"", std::chrono::seconds(15)},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ORVANE_STARTUP_WINDOW_WATCHDOG_MS", c.value, 1);
    } else {
      ::unsetenv("ORVANE_STARTUP_WINDOW_WATCHDOG_MS");
    }
    EXPECT_EQ(startup_window_watchdog_delay(), c.delay) << (c.value ? c.value : "unset");
  }
  ::unsetenv("ORVANE_STARTUP_WINDOW_WATCHDOG_MS");
}

// Characters that are not hex digits are dropped and the rest is upper-cased before the cut at
// twelve: the first two groups, 8 and 4 digits, make 3F2B9C1A7D4E. A shorter result, such as 12
// from xy-12, is not padded.
TEST(FatalStartupTest, ReferenceNumberIsTheFirstTwelveHexDigits) {
  using orvane::startup::fatal::reference_number;
  EXPECT_EQ(reference_number("3f2b9c1a-7d4e-4a2b-9c1d-0123456789ab"), "3F2B9C1A7D4E");
  EXPECT_EQ(reference_number("xy-12"), "12");
}

TEST(FatalStartupTest, DialogThenExitWithStatusOne) {
  FakeShell shell;
  orvane::startup::fatal::handle_fatal_startup_llm_fault(shell, "llmGateway");
  // Waits on the exit status because it comes last: once it is set, the dialog must already be in
  // the list.
  ASSERT_TRUE(orvane::testing::eventually([&] { return shell.exit_status.has_value(); }));
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].first, "Orvane 启动失败");
  EXPECT_TRUE(shell.dialogs[0].second.starts_with("Orvane 无法初始化模型服务")) << shell.dialogs[0].second;
  EXPECT_NE(shell.dialogs[0].second.find("\n\n错误代码：OVX-LLM-2201\n参考号："), std::string::npos);
  EXPECT_EQ(shell.exit_status, 1);
}

class SelfCheckReportTest : public ::testing::Test {
 protected:
  orvane::testing::TempDir tmp_;
  // Members are initialised in the order of declaration, so tmp_ has to stay above dir_, which is
  // built from its path.
  const fs::path dir_ = tmp_.path();
};

TEST_F(SelfCheckReportTest, WritesSortedPrettyJsonThroughARename) {
  using orvane::startup::self_check::write_runtime_self_check_report;
  auto path = dir_ / "a" / "b" / "report.json";
  // The keys are given out of order, ok before fault and schemaVersion before code; the expected
  // text has them sorted, indented by two spaces and without a final line break.
  nlohmann::json report = {{"ok", false}, {"fault", {{"schemaVersion", 1}, {"code", "OVX-RUNTIME-3001"}}}};
  ASSERT_EQ(write_runtime_self_check_report(path, report), std::nullopt);
  std::ifstream in(path);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, "{\n  \"fault\": {\n    \"code\": \"OVX-RUNTIME-3001\",\n    \"schemaVersion\": 1\n  },\n  \"ok\": false\n}");
  // One entry in the folder means the report alone: the temporary file it was renamed from is
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(write_runtime_self_check_report("/", report), "环境检查输出路径缺少父目录");

  // The temporary name holds the process id, and the writer runs inside this test process, so
  // getpid() gives the name it will use. A file already there makes its create step fail; the
  // failure must come back as text and clear the blocking file.
  auto leftover = path.parent_path() / (".report.json." + std::to_string(::getpid()) + ".tmp");
  std::ofstream(leftover) << "old";
  auto failure = write_runtime_self_check_report(path, {{"ok", true}});
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("创建环境检查临时报告失败: ")) << *failure;
  EXPECT_FALSE(fs::exists(leftover));
  std::ifstream again(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), text) << "the old report stays";
}

// The real binary in self-check mode with the loopback cloud as the managed
// model proxy: one data folder for every run, its Node runtime the one the
// build's tests share.
TEST_F(SelfCheckReportTest, TheBinaryProbesTheManagedModelAndExitsZeroOrTwo) {
  using nlohmann::json;
  orvane::runtime::Runtime rt(2, 1);
  orvane::fakes::FakeCloud cloud(rt.executor());
  const json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  // Calls add up over the runs of this test, so the counts below are totals: 0 after the blank
  // token, 2 after the good run, 3 at the end.
  const auto model_calls = [&] { return cloud.requests("POST", "/v1/chat/completions"); };
  const auto report = dir_ / "out" / "report.json";
  // The build's resources beside the repository's Office skills, as an installation has them.
  const auto resources = dir_ / "resources";
  fs::create_directories(resources);
  const auto built = orvane::testing::binary_path().parent_path() / "resources";
  for (const char* name : {"agent-runtime", "platform-node-runtime"})
    fs::create_directory_symlink(built / name, resources / name);
  fs::create_directory_symlink(orvane::testing::tests_dir().parent_path() / "resources" / "office-skills",
                               resources / "office-skills");
  // Starts the binary once and returns its exit status with the report text; -1 stands for a run
  // that gave no status within four minutes. The report path is the same for each run, so the text
  // is what the latest writer left there.
  const auto self_check = [&](std::optional<std::string> token) {
    auto env = orvane::testing::headless_env(dir_);
    env["ORVANE_RESOURCE_DIR"] = resources.string();
    if (token) env["ORVANE_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN"] = *token;
    orvane::testing::BinaryRun run(dir_, {"--runtime-self-check-output", report.string()}, env);
    auto status = run.wait(std::chrono::minutes(4));
    EXPECT_TRUE(status) << run.err();
    std::ifstream in(report);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return std::pair{status.value_or(-1), text};
  };
  const auto keys = [](const json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  };
  orvane::testing::link_shared_node_runtime(orvane::testing::headless_data_dir(dir_));
  const auto db_path = orvane::testing::headless_data_dir(dir_) / "orvane.db";
  // Runs one statement on a connection of its own, so none stays open while the binary uses the
  // database. Gives the first column of the first row, or empty text when there is no row or the
  // value is NULL.
  const auto query = [&](const std::string& sql, std::optional<std::string> text = std::nullopt) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    if (text) sqlite3_bind_text(stmt, 1, text->c_str(), -1, SQLITE_TRANSIENT);
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open, so the statement
    // goes first.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  };

  // No token: the failed form, and the start ends before the agent's tools are registered.
  auto [status, text] = self_check(std::nullopt);
  EXPECT_EQ(status, 2);
  auto doc = json::parse(text);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"fault", "ok"}));
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["fault"]["code"], "OVX-AUTH-1006") << text;
  std::string logged;
  for (const auto& file : fs::recursive_directory_iterator(dir_ / "logs")) {
    std::ifstream log(file.path());
    if (file.is_regular_file()) logged.append(std::istreambuf_iterator<char>(log), {});
  }
  EXPECT_NE(logged.find("LLM Provider 网关已解析配置"), std::string::npos) << "the log holds the phases that ran";
  EXPECT_EQ(logged.find("程序性记忆工具"), std::string::npos);
  EXPECT_EQ(logged.find("memory/session_search"), std::string::npos);

  // The managed proxy is the loopback cloud from now on.
  auto settings = orvane::config::settings::AppSettings::defaults();
  settings.orvane_proxy_url = cloud.base_url();
  // Needs the node_config table that the first run left in the database. The settings are a bound
  // value, so quotes inside the JSON need no escaping.
  query("INSERT OR REPLACE INTO node_config (node_id, config, updated_at) VALUES ('__app__', ?, datetime('now'))",
        orvane::config::settings::write_json_text(settings).value());

  // A token of spaces counts as no token: the fault is the same and no request reaches the model.
  std::tie(status, text) = self_check("   ");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(json::parse(text)["fault"]["code"], "OVX-AUTH-1006");
  EXPECT_TRUE(model_calls().empty());

  // One registered answer serves both probes of the next run, so the thinking text goes to each;
  // only the thinkingOn flag for reasoning is checked below.
  cloud.on("POST", "/v1/chat/completions",
           orvane::fakes::FakeLlmProvider::chat_stream({"Ready", "."}, {"Thinking"}, usage));
  std::tie(status, text) = self_check("smoke-token-1");
  EXPECT_EQ(status, 0) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  doc = json::parse(text);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"managedModel", "ok", "runtime"}));
  EXPECT_EQ(doc["ok"], true);
  const auto& managed = doc["managedModel"];
  EXPECT_EQ(managed["model"], "deepseek-v4-flash");
  for (const char* probe : {"thinkingOff", "thinkingOn"}) {
    EXPECT_EQ(keys(managed[probe]),
              (std::vector<std::string>{"durationMs", "nonEmptyAnswer", "reasoningEventPresent", "usagePresent"}));
    EXPECT_EQ(managed[probe]["nonEmptyAnswer"], true);
    EXPECT_EQ(managed[probe]["usagePresent"], true);
  }
  EXPECT_EQ(managed["thinkingOn"]["reasoningEventPresent"], true);
  EXPECT_EQ(doc["runtime"]["phase"], "ready") << doc["runtime"];
  auto calls = model_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].body.find("Reply with a short confirmation that the service is ready."), std::string::npos);
  EXPECT_NE(calls[1].body.find("Compute 17 + 25 and reply with the result."), std::string::npos);
  // The token has to reach the proxy in the header, but neither the report nor the stored settings
  // may contain it.
  for (const auto& posted : calls) EXPECT_EQ(posted.header("Authorization").value_or(""), "Bearer smoke-token-1");
  EXPECT_EQ(text.find("smoke-token-1"), std::string::npos);
  EXPECT_EQ(query("SELECT COUNT(*) FROM node_config WHERE config LIKE '%smoke-token-1%'"), "0");

  // A proxy that reports no usage breaks the contract on the first probe.
  const auto sessions = std::stoi(query("SELECT COUNT(*) FROM chat_sessions"));
  cloud.on("POST", "/v1/chat/completions", orvane::fakes::FakeLlmProvider::chat_stream({"Ready"}, {"Thinking"}));
  std::tie(status, text) = self_check("smoke-token-1");
  EXPECT_EQ(status, 2);
  // The fault names the category only: a settled run whose contract failed.
  EXPECT_EQ(json::parse(text)["fault"]["code"], "OVX-RUNTIME-3001") << text;
  // One more session and one more model call, 2 + 1 = 3, show that the run stopped after the first
  // probe.
  EXPECT_EQ(std::stoi(query("SELECT COUNT(*) FROM chat_sessions")), sessions + 1);
  EXPECT_EQ(model_calls().size(), 3u);
}

class ClaimedSessionCleanupTest : public ::testing::Test {
 protected:
  // The engine comes first, because it creates the tables that the raw connection fills. A failed
  // ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("claimed");
    auto engine = orvane::fakes::block_on(runtime_, orvane::storage::StorageEngine::init(dir_));
    ASSERT_TRUE(engine) << engine.error().display();
    storage_ = *engine;
    ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").c_str(), &db_), SQLITE_OK);
  }
  // Works after a partial SetUp too: closing a null handle and resetting an empty pointer have no
  // effect. The folder goes last, after both users of the database in it.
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
  // The id is joined as it stands, so ../keep gives workspaces/../keep, which is the keep folder
  // beside workspaces.
  std::string workspace(const std::string& id) { return (dir_ / "workspaces" / id).string(); }

  // Declared first so that it outlives the storage engine that was started on it.
  orvane::runtime::Runtime runtime_{2, 1};
  fs::path dir_;
  std::shared_ptr<orvane::storage::StorageEngine> storage_;
  sqlite3* db_ = nullptr;
};

// Seeds six sessions. Four are claimed and have no message, so they are released; s-other is
// active and s-talked has a message, so both stay. A project and its folder go only in the first
// case, where the project root is exactly the folder named after the session id.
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
  // These are own, s-shared, ../keep and nested: a project that has to stay does not keep its
  // session from being released.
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
