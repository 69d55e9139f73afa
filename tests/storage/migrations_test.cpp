/*
 * Checks how the storage engine brings a database up to date when it starts, from an empty folder
 * and from databases left in older or damaged shapes. The usual pattern is to start once for a
 * full schema, undo part of it over a plain connection, start again on the same folder and inspect
 * the outcome. The _migrations table decides which scripts a start applies, so the tests delete or
 * add rows there to steer it. Some repairs need no unrecorded version, as the snapshot and
 * im_accounts tests show by leaving that table alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/engine.hpp"
#include "storage/migrations.hpp"
#include "storage/sqlite.hpp"
#include "storage_test_support.hpp"

namespace orvane::storage {
namespace {

using testing::column;
using testing::exec;
using testing::open_db;
using testing::scalar;

class MigrationsTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir.path() / "orvane.db"; }

  // Each call is another start on the same folder. Callers that only test has_value() drop the
  // returned engine at the end of the statement, before they open their own connection.
  Result<std::shared_ptr<StorageEngine>> init() { return testing::run_task(rt, StorageEngine::init(dir.path())); }

  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
};

TEST_F(MigrationsTest, ListHasTheFiftyThreeVersionsInOrderAndOnlyTheFirstOutsideATransaction) {
  const auto& list = migrations::MIGRATIONS();
  // The numbers run from 001 to 057 with the four gaps checked below, and 57 - 4 = 53.
  ASSERT_EQ(list.size(), 53u);
  // Versions are text, but being three digits wide they sort in number order.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].version, list[i].version);
  for (auto missing : {"029", "030", "033", "039"}) {
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const auto& m) { return m.version == missing; }));
  }
  EXPECT_EQ(list.front().version, "001");
  EXPECT_EQ(list.back().version, "057");
  for (const auto& m : list) {
    // Compares two truths, so it fails both when 001 gains a transaction and when a later version
    // loses one.
    EXPECT_EQ(m.transaction == migrations::Transaction::None, m.version == "001") << m.version;
  }
}

TEST_F(MigrationsTest, FreshDirectoryIsCreatedMigratedToWalAndSecondInitRunsNothing) {
  // Recording spans both starts, so finding 53 again at the end means the second start added no
  // run.
  auto logs = testing::record_logs();
  const auto nested = dir.path() / "a" / "b";
  auto engine = testing::run_task(rt, StorageEngine::init(nested));
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  // canonical() needs an existing path, so the expected value can only be built after the start
  // has created a/b.
  EXPECT_EQ((*engine)->db_path(), (std::filesystem::canonical(nested) / "orvane.db").string());
  EXPECT_EQ(logs->count_prefix("执行迁移 "), 53u);
  EXPECT_EQ(logs->count_prefix("存储引擎初始化完成: "), 1u);

  auto conn = open_db(nested / "orvane.db");
  EXPECT_EQ(scalar(conn, "PRAGMA journal_mode"), "wal");
  std::vector<std::string> expected;
  for (const auto& m : migrations::MIGRATIONS()) expected.emplace_back(m.version);
  EXPECT_EQ(column(conn, "SELECT version FROM _migrations ORDER BY version"), expected);
  EXPECT_EQ(scalar(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(column(conn, "PRAGMA foreign_key_check"), std::vector<std::string>{});
  // Releases the first engine, so that the next init is a second start and not a second engine
  // beside it.
  engine->reset();

  auto again = testing::run_task(rt, StorageEngine::init(nested));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(logs->count_prefix("执行迁移 "), 53u);  // none more
}

// 020 and 036 lie below the newest recorded version, 057, so the runner has to look for each
// version by name; a comparison with the highest one would skip both. Dropping the table makes the
// result visible, since its execution_id column comes back only if the scripts really ran.
TEST_F(MigrationsTest, AnUnrecordedEarlierVersionIsAppliedOnTheNextStart) {
  ASSERT_TRUE(init().has_value());
  {
    auto conn = open_db(db());
    exec(conn, "DROP TABLE inquiry_drafts; DELETE FROM _migrations WHERE version IN ('020', '036');");
  }
  auto logs = testing::record_logs();
  ASSERT_TRUE(init().has_value());
  EXPECT_EQ(logs->count_prefix("执行迁移 "), 2u);
  auto conn = open_db(db());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('inquiry_drafts') WHERE name = 'execution_id'"), "1");
}

TEST_F(MigrationsTest, ADatabaseMadeBeforeTheLookupMigrationGetsItsPiecesWhereTheirTablesAre) {
  ASSERT_TRUE(init().has_value());
  {
    auto conn = open_db(db());
    // Makes the shape of an older database: 057 unrecorded, its trigger and index gone, the index
    // it replaces back in place, and one table lost.
    exec(conn,
         "DELETE FROM _migrations WHERE version = '057';"
         "DROP TRIGGER chat_messages_count_delete;"
         "DROP INDEX idx_chat_sessions_workflow_owner_status_updated;"
         "CREATE INDEX idx_chat_sessions_workflow_updated ON chat_sessions(workflow_id, updated_at);"
         "DROP TABLE agent_runs;");
  }
  // The migration's script would stop on the lost table; the older database's
  // step skips it, and the table comes back with its index afterwards.
  auto logs = testing::record_logs();
  ASSERT_TRUE(init().has_value());
  EXPECT_EQ(logs->count_prefix("执行迁移 "), 1u);
  auto conn = open_db(db());
  // Asks for four names and expects three: idx_chat_sessions_workflow_updated must be gone. The
  // index on agent_runs can only exist if the table was created again.
  EXPECT_EQ(column(conn, "SELECT name FROM sqlite_master WHERE name IN ('chat_messages_count_delete', "
                         "'idx_chat_sessions_workflow_owner_status_updated', 'idx_chat_sessions_workflow_updated', "
                         "'idx_agent_runs_assistant_message') ORDER BY name"),
            (std::vector<std::string>{"chat_messages_count_delete", "idx_agent_runs_assistant_message",
                                      "idx_chat_sessions_workflow_owner_status_updated"}));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations WHERE version = '057'"), "1");
}

TEST_F(MigrationsTest, AFailingScriptIsRolledBackAndLeavesItsVersionUnrecorded) {
  ASSERT_TRUE(init().has_value());
  {
    auto conn = open_db(db());
    // The renames free names that the script adds, while route_reason keeps its name. So the
    // script gets through part of its work before it fails on a duplicate column, which gives the
    // rollback something to undo.
    exec(conn,
         "DELETE FROM _migrations WHERE version = '038';"
         "ALTER TABLE tarnex_executions RENAME COLUMN stop_reason TO stop_reason_old;"
         "ALTER TABLE tarnex_executions RENAME COLUMN runtime_profile TO runtime_profile_old;"
         "ALTER TABLE tarnex_executions RENAME COLUMN budget_policy TO budget_policy_old;");
  }
  // "038" now adds runtime_profile and budget_policy, then collides on route_reason.
  auto failed = init();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OrvaneError::Kind::Storage);
  EXPECT_NE(failed.error().detail().find("route_reason"), std::string::npos) << failed.error().detail();
  auto conn = open_db(db());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM _migrations WHERE version = '038'"), "0");
  // The name is matched exactly, so runtime_profile_old does not count; 0 means the column added
  // before the failure was taken back.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('tarnex_executions') WHERE name = 'runtime_profile'"),
            "0");
}

TEST_F(MigrationsTest, LegacyCodingExecutionTableIsRenamedAndItsIndexesReplaced) {
  {
    // Written before the first start, so the engine meets a file that has a table but no
    // _migrations.
    auto conn = open_db(db());
    exec(conn, R"sql(
      CREATE TABLE opencode_executions (
        id TEXT PRIMARY KEY, owner_user_id TEXT, project_id TEXT NOT NULL, session_id TEXT NOT NULL,
        user_message_id TEXT, assistant_message_id TEXT, status TEXT NOT NULL, working_dir TEXT NOT NULL,
        prompt_sha256 TEXT NOT NULL, prompt_chars INTEGER NOT NULL DEFAULT 0, output_summary TEXT,
        stderr_tail TEXT, exit_code INTEGER, duration_ms INTEGER,
        created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
        started_at TEXT, cancel_requested_at TEXT, completed_at TEXT, cancelled_at TEXT);
      CREATE INDEX idx_opencode_executions_project_created ON opencode_executions(project_id, created_at DESC);
      CREATE INDEX idx_opencode_executions_session_created ON opencode_executions(session_id, created_at DESC);
      CREATE UNIQUE INDEX idx_opencode_executions_project_active ON opencode_executions(project_id)
        WHERE status IN ('starting', 'running', 'cancel_requested');
      INSERT INTO opencode_executions (id, project_id, session_id, status, working_dir, prompt_sha256)
        VALUES ('e1', 'p1', 's1', 'running', '/w', 'h');
    )sql");
  }
  ASSERT_TRUE(init().has_value());
  auto conn = open_db(db());
  // The pattern also covers the index SQLite makes by itself for the text primary key, whose name
  // contains the table name.
  EXPECT_EQ(column(conn, "SELECT name FROM sqlite_master WHERE name LIKE '%opencode%'"), std::vector<std::string>{});
  EXPECT_EQ(column(conn,
                   "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ("
                   "'idx_tarnex_executions_project_created', 'idx_tarnex_executions_session_created', "
                   "'idx_tarnex_executions_project_active') ORDER BY name"),
            (std::vector<std::string>{"idx_tarnex_executions_project_active", "idx_tarnex_executions_project_created",
                                      "idx_tarnex_executions_session_created"}));
  // The legacy row survived and "050" retired it.
  EXPECT_EQ(scalar(conn, "SELECT status || '/' || stop_reason FROM tarnex_executions WHERE id = 'e1'"),
            "retired_runtime/runtime_replaced");
}

// With the new table already there, a rename would collide, so the old table stays under its name
// and loses only its idx_opencode index.
TEST_F(MigrationsTest, WithBothCodingTablesTheRenameIsSkippedButLegacyIndexesGo) {
  ASSERT_TRUE(init().has_value());
  {
    auto conn = open_db(db());
    exec(conn,
         "CREATE TABLE opencode_executions (id TEXT PRIMARY KEY, project_id TEXT, created_at TEXT);"
         "CREATE INDEX idx_opencode_executions_project_created ON opencode_executions(project_id, created_at);");
  }
  ASSERT_TRUE(init().has_value());
  auto conn = open_db(db());
  EXPECT_EQ(column(conn, "SELECT type || ' ' || name FROM sqlite_master WHERE name LIKE 'idx_opencode%' "
                         "OR name = 'opencode_executions'"),
            std::vector<std::string>{"table opencode_executions"});
}

TEST_F(MigrationsTest, SnapshotsWithoutIsCurrentGainItWithTheLatestCurrentAndTiesToTheLaterRow) {
  ASSERT_TRUE(init().has_value());
  {
    auto conn = open_db(db());
    // For a the last_seen_at dates are 2, 3 and 1 January, so version 2 wins from the middle of
    // the rows, not by its position. For b both dates are equal and the row inserted later,
    // version 2, wins.
    exec(conn, R"sql(
      DROP TABLE tool_capability_snapshots;
      CREATE TABLE tool_capability_snapshots (
        capability_id TEXT NOT NULL, capability_version TEXT NOT NULL, schema_hash TEXT NOT NULL,
        llm_alias TEXT NOT NULL, source_tag TEXT, availability TEXT NOT NULL,
        descriptor_json TEXT NOT NULL, node_json TEXT NOT NULL,
        first_seen_at TEXT NOT NULL DEFAULT (datetime('now')), last_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
        PRIMARY KEY (capability_id, capability_version, schema_hash));
      INSERT INTO tool_capability_snapshots VALUES
        ('a', '1', 'h1', 'x', NULL, 'available', '{}', '{}', '2024-01-01 00:00:00', '2024-01-02 00:00:00'),
        ('a', '2', 'h2', 'x', NULL, 'available', '{}', '{}', '2024-01-01 00:00:00', '2024-01-03 00:00:00'),
        ('a', '0', 'h0', 'x', NULL, 'available', '{}', '{}', '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
        ('b', '1', 'h1', 'x', NULL, 'available', '{}', '{}', '2024-01-01 00:00:00', '2024-01-05 00:00:00'),
        ('b', '2', 'h2', 'x', NULL, 'available', '{}', '{}', '2024-01-01 00:00:00', '2024-01-05 00:00:00');
    )sql");
  }
  for (int start = 0; start < 2; ++start) {  // the repair gives the same answer when run again
    ASSERT_TRUE(init().has_value());
    auto conn = open_db(db());
    EXPECT_EQ(column(conn,
                     "SELECT capability_id || capability_version FROM tool_capability_snapshots "
                     "WHERE is_current = 1 ORDER BY capability_id"),
              (std::vector<std::string>{"a2", "b2"}));
    // Five rows less the two current ones leaves 3, so no row is left with a NULL flag.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_capability_snapshots WHERE is_current = 0"), "3");
    // Dropping the table took its index with it, so the repair has to create both the column and
    // the index.
    EXPECT_EQ(scalar(conn,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tool_capability_snapshots_current'"),
              "1");
  }
}

TEST_F(MigrationsTest, SnapshotRepairSurvivesACurrentRowThatIsNotTheLatestSeen) {
  ASSERT_TRUE(init().has_value());
  {
    // After a clock change the current row can be older than another one;
    // the later-seen row has the lower rowid, so a row-by-row recompute
    // would briefly hold two current rows.
    auto conn = open_db(db());
    exec(conn, R"sql(
      INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, llm_alias,
        availability, descriptor_json, node_json, is_current, last_seen_at)
      VALUES ('c', '1', 'h1', 'x', 'available', '{}', '{}', 0, '2030-01-01 00:00:00'),
             ('c', '2', 'h2', 'x', 'available', '{}', '{}', 1, '2020-01-01 00:00:00');
    )sql");
  }
  auto again = init();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto conn = open_db(db());
  // The date decides, not the old flag: 2030 beats 2020, so the mark moves from version 2 to
  // version 1.
  EXPECT_EQ(column(conn, "SELECT capability_version FROM tool_capability_snapshots WHERE is_current = 1"),
            std::vector<std::string>{"1"});
}

// The repair runs only when some capability's current row is not its latest
// seen row, or the unique index is missing; sound flags are left unwritten.
TEST_F(MigrationsTest, SnapshotFlagsAreRewrittenOnlyWhenWrong) {
  struct Case {
    std::string_view name;
    std::string_view rows;  // (capability_id, capability_version, is_current, last_seen_at)
    bool drop_index;
    std::vector<std::string> current;
    bool rewritten;
  };
  // The last case has sound flags and is rewritten all the same, because the index is missing. In
  // the other cases the flags alone decide: b has no current row, or a is marked at 1 January
  // although 2 January exists.
  const Case cases[] = {
      {"one current row each", "('a', '1', 1, '2024-01-01'), ('b', '1', 1, '2024-01-01')", false, {"a1", "b1"}, false},
      {"a capability without a current row", "('a', '1', 1, '2024-01-01'), ('b', '1', 0, '2024-01-01')", false,
       {"a1", "b1"}, true},
      {"the latest seen row is current", "('a', '1', 0, '2024-01-01'), ('a', '2', 1, '2024-01-02')", false, {"a2"},
       false},
      {"an older row is current", "('a', '1', 1, '2024-01-01'), ('a', '2', 0, '2024-01-02')", false, {"a2"}, true},
      {"the unique index is missing", "('a', '1', 1, '2024-01-01')", true, {"a1"}, true},
  };
  ASSERT_TRUE(init().has_value());
  for (const auto& c : cases) {
    {
      auto conn = open_db(db());
      // The trigger adds a row to flag_writes when an UPDATE sets is_current, even to the value it
      // already has, so writes that change nothing are seen too. INSERT does not fire it, so the
      // seed rows are not counted. flag_writes is made anew for each case, while the trigger stays
      // and finds the table by name.
      exec(conn,
           "DROP TABLE IF EXISTS flag_writes;\n"
           "CREATE TABLE flag_writes (n INTEGER);\n"
           "CREATE TRIGGER IF NOT EXISTS log_flag_writes AFTER UPDATE OF is_current ON tool_capability_snapshots\n"
           "BEGIN INSERT INTO flag_writes VALUES (1); END;\n"
           "DELETE FROM tool_capability_snapshots;\n"
           "INSERT INTO tool_capability_snapshots (capability_id, capability_version, is_current, last_seen_at,\n"
           "  schema_hash, llm_alias, availability, descriptor_json, node_json)\n"
           "SELECT column1, column2, column3, column4, 'h', 'x', 'available', '{}', '{}' FROM (VALUES " +
               std::string(c.rows) + ");");
      if (c.drop_index) exec(conn, "DROP INDEX idx_tool_capability_snapshots_current");
    }
    ASSERT_TRUE(init().has_value()) << c.name;
    auto conn = open_db(db());
    EXPECT_EQ(column(conn,
                     "SELECT capability_id || capability_version FROM tool_capability_snapshots "
                     "WHERE is_current = 1 ORDER BY capability_id"),
              c.current)
        << c.name;
    // Reduced to yes or no, since the number of rows an UPDATE touches is not part of the rule.
    EXPECT_EQ(scalar(conn, "SELECT count(*) > 0 FROM flag_writes"), c.rewritten ? "1" : "0") << c.name;
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_tool_capability_snapshots_current'"),
              "1")
        << c.name;
  }
}

TEST_F(MigrationsTest, ImAccountsWithoutConfigJsonGainItInEveryRow) {
  ASSERT_TRUE(init().has_value());
  {
    auto conn = open_db(db());
    // The row is inserted while the column is missing, so the {} read back can only come from the
    // repair.
    exec(conn,
         "ALTER TABLE im_accounts DROP COLUMN config_json;"
         "INSERT INTO im_accounts (id, platform, provider) VALUES ('a1', 'wechat', 'cc-connect');");
  }
  ASSERT_TRUE(init().has_value());
  auto conn = open_db(db());
  EXPECT_EQ(scalar(conn, "SELECT config_json FROM im_accounts WHERE id = 'a1'"), "{}");
}

TEST_F(MigrationsTest, RegistrationRetirementMarksRowsWritesEventsAndDropsTheColumn) {
  // Stop the list before "054" by recording it, then un-record it once the
  // candidate rows exist.
  {
    // With 054 recorded on a file that has no other tables, the first start applies the rest of
    // the list and leaves the registration table and column in place for the rows below.
    auto conn = open_db(db());
    exec(conn,
         "CREATE TABLE _migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')));"
         "INSERT INTO _migrations (version) VALUES ('054');");
  }
  ASSERT_TRUE(init().has_value());
  {
    auto conn = open_db(db());
    exec(conn, R"sql(
      DELETE FROM _migrations WHERE version = '054';
      INSERT INTO mcp_plugin_registration_candidates (id, server_name) VALUES ('c1', 's1'), ('c2', 's2');
      INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, command, args_json,
        env_credential_refs, approval_policy, risk_level, registration_id)
      VALUES ('p1', 's1', 'P1', 'stdio', 'npx', 'not json', '{"B_KEY":"c","A_KEY":"d"}', 'all_ask', 'low', 'c1'),
             ('p2', 's2', 'P2', 'http', NULL, '["x"]', '{}', 'all_ask', 'low', 'c2'),
             ('p3', 's3', 'P3', 'http', NULL, '[]', '{}', 'all_ask', 'low', NULL);
    )sql");
  }
  ASSERT_TRUE(init().has_value());
  auto conn = open_db(db());
  // A retired row gets a 64 character fingerprint. COALESCE turns the missing one of p3 into empty
  // text, length 0; without it the joined text would be NULL.
  EXPECT_EQ(column(conn, "SELECT plugin_id || ':' || source_kind || ':' || length(COALESCE(launch_fingerprint, '')) "
                         "FROM mcp_plugin_configs ORDER BY plugin_id"),
            (std::vector<std::string>{"p1:legacy_registration:64", "p2:legacy_registration:64", "p3:market:0"}));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM mcp_plugin_events WHERE action = 'legacy_registration_retired' "
                         "AND status = 'ok' AND message = 'legacy_registration_retired'"),
            "2");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('mcp_plugin_configs') WHERE name = 'registration_id'"),
            "0");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'mcp_plugin_registration_candidates'"), "0");

  // Holds the same values as row p1. Arguments that are not valid JSON become an empty list, and
  // of the credentials only the names are used, sorted: B_KEY and A_KEY give A_KEY, B_KEY, and the
  // values c and d do not appear.
  migrations::LaunchSpecRow p1{"s1", "stdio", std::string("npx"), "not json", R"({"B_KEY":"c","A_KEY":"d"})", "{}", false};
  EXPECT_EQ(migrations::launch_fingerprint_document(p1),
            R"({"args":[],"autoConnect":false,"command":"npx","credentialNames":["A_KEY","B_KEY"],)"
            R"("nonSecretInputs":{},"serverName":"s1","transport":"stdio","version":1})");
  EXPECT_EQ(scalar(conn, "SELECT launch_fingerprint FROM mcp_plugin_configs WHERE plugin_id = 'p1'"),
            migrations::launch_fingerprint(p1));
}

TEST_F(MigrationsTest, WorkflowBackfillBuildsDraftsAndLegacyRevisions) {
  // A database of "001" to "005" only, with a workflow that has a dag; then finish.
  testing::apply_versions(db(), [](std::string_view version) { return version <= "005"; });
  {
    auto conn = open_db(db());
    exec(conn, R"sql(
      INSERT INTO workflows (id, name, description, dag) VALUES
        ('w1', 'One', NULL, '{"nodes":[{"id":"n"}],"edges":[{"from":"n"}]}'),
        ('w2', 'Two', 'd', 'not json');
      INSERT INTO workflow_runs (id, workflow_id) VALUES ('r1', 'w1');
    )sql");
  }
  ASSERT_TRUE(init().has_value());
  auto conn = open_db(db());
  // edges becomes connections, the NULL description becomes empty text, and the parts a dag lacks
  // are filled with empty values.
  EXPECT_EQ(scalar(conn, "SELECT draft_document FROM workflows WHERE id = 'w1'"),
            R"({"name":"One","description":"","nodes":[{"id":"n"}],"connections":[{"from":"n"}],)"
            R"("settings":{},"tests":[],"openQuestions":[]})");
  // An unreadable dag does not stop the migration: the draft keeps the name and description and
  // gets empty lists.
  EXPECT_EQ(scalar(conn, "SELECT draft_document FROM workflows WHERE id = 'w2'"),
            R"({"name":"Two","description":"d","nodes":[],"connections":[],"settings":{},"tests":[],"openQuestions":[]})");
  // w2 gets a revision too, despite its dag, and both start at number 1 with the workflow id
  // inside the revision id.
  EXPECT_EQ(column(conn, "SELECT id || '|' || note || '|' || version_number FROM workflow_revisions ORDER BY id"),
            (std::vector<std::string>{"legacy:w1:v1|legacy import|1", "legacy:w2:v1|legacy import|1"}));
  // Joining with || gives NULL if either side is NULL, so this also shows that both columns were
  // filled; draft and published point at the same revision.
  EXPECT_EQ(scalar(conn, "SELECT current_draft_revision_id || '|' || current_published_revision_id FROM workflows "
                         "WHERE id = 'w1'"),
            "legacy:w1:v1|legacy:w1:v1");
}

}  // namespace
}  // namespace orvane::storage
