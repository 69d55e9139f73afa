/*
 * Sends write operations through a migrated engine's writer and checks both the answers and the
 * rows left behind. An operation carries its own reply sender; a helper builds it, sends it and
 * blocks the test thread until the answer comes, and a second connection then reads what was
 * committed. The first fixture's helpers wait for one operation at a time. The second fixture
 * passes a CommitGate as the after-commit hook, which stops the actor between a commit and its
 * answers, so a test decides what queues up meanwhile. That gate must be opened before the engine
 * is released.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/engine.hpp"
#include "storage/write_actor.hpp"
#include "storage_test_support.hpp"

namespace orvane::storage {
namespace {

namespace wa = write_actor;
using Json = nlohmann::json;
using testing::column;
using testing::exec;
using testing::scalar;

// A migrated engine; each test sends operations through its writer and reads
// the results on a separate connection.
class WriteActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = testing::run_task(rt, StorageEngine::init(dir.path()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    conn = testing::open_db(dir.path() / "orvane.db");
  }
  void TearDown() override { engine.reset(); }

  // Op is built as a brace-initialised aggregate with the reply sender last, so the arguments must
  // follow the order of its fields. Braces also refuse narrowing, so an integer argument needs a
  // type that fits its field. The build step forwards the arguments and may therefore run only
  // once; capturing them by reference works because run_task blocks until the answer is in.
  template <typename Op, typename... Fields>
  Result<void> done(Fields&&... fields) {
    return testing::run_task(rt, wa::request<void>(engine->writer(), [&](wa::Done reply) -> wa::WriteOp {
      return Op{std::forward<Fields>(fields)..., std::move(reply)};
    }));
  }
  // The same path for operations whose reply carries the number of rows they changed.
  template <typename Op, typename... Fields>
  Result<std::uint64_t> count(Fields&&... fields) {
    return testing::run_task(rt, wa::request<std::uint64_t>(engine->writer(), [&](wa::Count reply) -> wa::WriteOp {
      return Op{std::forward<Fields>(fields)..., std::move(reply)};
    }));
  }
  // The parameters fill the ? marks of the text in order.
  Result<void> sql(std::string text, std::vector<Json> params = {}) {
    return done<wa::ExecRawWithParams>(std::move(text), std::move(params));
  }

  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  std::shared_ptr<StorageEngine> engine;
  sqlite::Connection conn;
};

TEST_F(WriteActorTest, IdentifierAndStaticSqlChecks) {
  struct Case {
    std::string_view text;
    bool identifier;
    bool ddl;
  };
  // An identifier is an ASCII letter or underscore followed by ASCII letters, digits or
  // underscores. The DDL check skips leading whitespace, the wide space U+3000 included, ignores
  // case and wants CREATE, ALTER or DROP as a whole word: "DROPS" fails, while "CREATE;" passes
  // because the semicolon ends the word, although SQLite would reject it.
  const Case cases[] = {
      {"abc", true, false},
      {"_a1", true, false},
      {"1abc", false, false},
      {"x;y", false, false},
      {"x y", false, false},
      {"", false, false},
      {"  create table t (x)", false, true},
      {"CREATE;", false, true},
      {"\t\nAlter TABLE t ADD COLUMN y", false, true},
      {"\u3000drop table t", false, true},
      {"DROPS table t", false, false},
      {"WITH x AS (SELECT 1) SELECT 1", false, false},
      {"INSERT INTO t VALUES (1)", false, false},
      {"   ", false, false},
      {"créer", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wa::is_safe_identifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(wa::is_allowed_static_sql(c.text), c.ddl) << c.text;
  }
}

TEST_F(WriteActorTest, BatchInsertSortsColumnsFillsMissingWithNullAndIgnoresExtras) {
  exec(conn, "CREATE TABLE batch_t (a TEXT, b TEXT, c TEXT)");
  // The first row fixes the columns, here a and b. The second row has no a, which becomes NULL,
  // and its c is dropped even though the table has such a column, so c stays NULL in both rows.
  std::vector<Json> rows = {Json{{"b", "b1"}, {"a", "a1"}}, Json{{"b", "b2"}, {"c", "ignored"}}};
  ASSERT_TRUE((done<wa::BatchInsert>(std::string("batch_t"), std::move(rows)).has_value()));
  // COALESCE is needed because joining anything to NULL with || gives NULL for the whole row.
  EXPECT_EQ(column(conn, "SELECT COALESCE(a, 'NULL') || ',' || b || ',' || COALESCE(c, 'NULL') FROM batch_t ORDER BY b"),
            (std::vector<std::string>{"a1,b1,NULL", "NULL,b2,NULL"}));
}

TEST_F(WriteActorTest, BatchInsertRefusals) {
  exec(conn, "CREATE TABLE batch_t (a TEXT)");
  struct Case {
    std::string table;
    std::vector<Json> rows;
    OrvaneError::Kind kind;
    std::string detail;
  };
  // Table and column names cannot be bound as parameters and end up in the SQL text, so they must
  // pass the identifier check. Rows that are not objects are refused as input too, even when an
  // earlier row was good. An object without keys is different: its failure is a Storage error.
  const std::vector<Case> cases = {
      {"x;y", {Json{{"a", 1}}}, OrvaneError::Kind::InvalidInput,
       "BatchInsert: 非法表名 'x;y'（仅允许 [A-Za-z_][A-Za-z0-9_]*）"},
      {"x y", {Json{{"a", 1}}}, OrvaneError::Kind::InvalidInput,
       "BatchInsert: 非法表名 'x y'（仅允许 [A-Za-z_][A-Za-z0-9_]*）"},
      {"batch_t", {Json{{"1a", 1}}}, OrvaneError::Kind::InvalidInput, "BatchInsert: 非法列名 '1a'"},
      {"batch_t", {Json::array()}, OrvaneError::Kind::InvalidInput, "BatchInsert: 行必须是 JSON Object"},
      {"batch_t", {Json{{"a", "first"}}, Json(3)}, OrvaneError::Kind::InvalidInput, "BatchInsert: 行必须是 JSON Object"},
      {"batch_t", {Json::object()}, OrvaneError::Kind::Storage, ""},
  };
  for (const auto& c : cases) {
    auto r = done<wa::BatchInsert>(std::string(c.table), std::vector<Json>(c.rows));
    ASSERT_FALSE(r.has_value()) << c.table;
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail(), c.detail);
    }
  }
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM batch_t"), "0");  // the rolled-back "first" row too
  // No rows means no columns to take and nothing to do, which counts as success.
  EXPECT_TRUE((done<wa::BatchInsert>(std::string("batch_t"), std::vector<Json>{}).has_value()));
}

TEST_F(WriteActorTest, RawSqlRunsOnlyDdl) {
  EXPECT_TRUE(done<wa::RawSql>(std::string("  create table raw_t (x INTEGER)")).has_value());
  EXPECT_TRUE(done<wa::RawSql>(std::string("CREATE INDEX raw_i ON raw_t(x); DROP INDEX raw_i;")).has_value());
  const std::string refused = "RawSql 只允许静态 DDL；带参数写入请使用 ExecRawWithParams";
  // Each statement of the text has to be DDL, not just the first: CREATE INDEX followed by DROP
  // INDEX is accepted above, while CREATE TABLE followed by INSERT is refused here.
  for (std::string text : {"WITH q AS (SELECT 1) SELECT 1", "INSERT INTO raw_t VALUES (1)", "",
                           "CREATE TABLE raw_u (x); INSERT INTO raw_t VALUES (2)"}) {
    auto r = done<wa::RawSql>(std::string(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), OrvaneError::Kind::InvalidInput);
    EXPECT_EQ(r.error().detail(), refused);
  }
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM raw_t"), "0");
  auto syntax = done<wa::RawSql>(std::string("CREATE;"));  // passes the check, fails in SQLite
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind(), OrvaneError::Kind::Storage);
}

TEST_F(WriteActorTest, JsonParametersBindByType) {
  exec(conn, "CREATE TABLE bind_t (v)");
  // Booleans bind as the integers 1 and 0. The largest signed 64-bit value stays an integer; the
  // largest unsigned one does not fit SQLite's signed integers and is stored as a real. Objects
  // and arrays become compact JSON text, with keys sorted because nlohmann's default object type
  // is an ordered map.
  const std::vector<Json> values = {nullptr, true, false, 9223372036854775807LL, 18446744073709551615ULL, 1.5,
                                    "text", Json{{"b", 1}, {"a", Json::array({1, 2})}}};
  for (const auto& v : values) ASSERT_TRUE(sql("INSERT INTO bind_t (v) VALUES (?)", {v}).has_value());
  // Reals are compared instead of printed, so the result does not hang on how SQLite formats their
  // digits. Each comparison gives one digit: "10" means the value equals the first constant, "01"
  // the second.
  EXPECT_EQ(column(conn, "SELECT typeof(v) || ':' || CASE typeof(v) WHEN 'real' THEN "
                         "(v = 1.8446744073709552e19) || (v = 1.5) ELSE quote(v) END "
                         "FROM bind_t ORDER BY rowid"),
            (std::vector<std::string>{"null:NULL", "integer:1", "integer:0", "integer:9223372036854775807",
                                      "real:10", "real:01", "text:'text'",
                                      "text:'{\"a\":[1,2],\"b\":1}'"}));
}

TEST_F(WriteActorTest, CountedStatementsAndCheckedTransactions) {
  exec(conn, "CREATE TABLE tx_t (k TEXT PRIMARY KEY, v INTEGER); INSERT INTO tx_t VALUES ('a', 0), ('b', 0), ('c', 0);");
  // Without a WHERE clause the update touches all three rows, so the count is 3 and each v is now
  // 1.
  auto changed = count<wa::ExecRawWithParamsCount>(std::string("UPDATE tx_t SET v = ?"), std::vector<Json>{1});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 3u);

  std::vector<wa::Statement> statements = {{"UPDATE tx_t SET v = 7 WHERE k = 'a'", {}},
                                           {"UPDATE tx_t SET v = 7 WHERE k = ?", {"missing"}}};
  // The second list holds the zero-based positions of statements that must change at least one
  // row. Statement 1 looks for a key that does not exist, so the whole transaction fails with its
  // position in the message, and the 7 that statement 0 had written to 'a' goes back to 1.
  auto checked = done<wa::ExecTransactionChecked>(std::vector<wa::Statement>(statements), std::vector<std::size_t>{1});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), OrvaneError::Kind::Validation);
  EXPECT_EQ(checked.error().detail(), "事务语句未影响任何行: 1");
  EXPECT_EQ(scalar(conn, "SELECT v FROM tx_t WHERE k = 'a'"), "1");  // rolled back

  // The same statements pass when position 1 is not listed, though statement 1 still changes
  // nothing. Position 5 lies beyond the two statements and is ignored rather than refused.
  EXPECT_TRUE(done<wa::ExecTransactionChecked>(std::vector<wa::Statement>(statements), std::vector<std::size_t>{0, 5})
                  .has_value());
  EXPECT_EQ(scalar(conn, "SELECT v FROM tx_t WHERE k = 'a'"), "7");

  auto two = sql("UPDATE tx_t SET v = 5; DELETE FROM tx_t");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tx_t WHERE v = 5"), "0");

  // The first statement changes every row and the second hits the taken key 'a'. Both belong to
  // one transaction, so no row may keep the 9.
  std::vector<wa::Statement> failing = {{"UPDATE tx_t SET v = 9", {}}, {"INSERT INTO tx_t VALUES ('a', 1)", {}}};
  auto failed = done<wa::ExecTransaction>(std::move(failing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OrvaneError::Kind::Storage);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tx_t WHERE v = 9"), "0");
}

TEST_F(WriteActorTest, AFailedCommitOrStrayTransactionIsNeverJoinedByTheNextWrite) {
  // A deferred foreign-key violation makes COMMIT itself fail and SQLite
  // keeps the transaction open; the actor must roll it back.
  exec(conn,
       "CREATE TABLE parent_t (id TEXT PRIMARY KEY);"
       "CREATE TABLE child_t (p TEXT REFERENCES parent_t(id) DEFERRABLE INITIALLY DEFERRED);");
  // The INSERT itself succeeds, because a deferred foreign key is checked only at COMMIT; the
  // failure returned here comes from the COMMIT.
  auto failed = done<wa::ExecTransaction>(std::vector<wa::Statement>{{"INSERT INTO child_t VALUES ('nobody')", {}}});
  ASSERT_FALSE(failed.has_value());
  // Were the failed transaction still open, this write would land inside it, together with the
  // orphan child row, and the reading connection would not see the new parent.
  ASSERT_TRUE(sql("INSERT INTO parent_t VALUES ('later')").has_value());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM parent_t"), "1");  // committed on its own
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM child_t"), "0");
}

TEST_F(WriteActorTest, RecordNodeExecutionKeepsAWindowOfHashes) {
  exec(conn, R"sql(
    INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by, recent_schema_hashes)
    VALUES ('full', 'n', 'dsl', 's', '{}', '{}', 'g', '["h1","h2","h3","h4","h5"]'),
           ('broken', 'n', 'dsl', 's', '{}', '{}', 'g', 'not json'),
           ('plain', 'n', 'dsl', 's', '{}', '{}', 'g', NULL);
  )sql");
  using Hash = std::optional<std::string>;
  // Three starting points for the list of recent hashes. A list of five gains h6 and loses its
  // oldest entry, h1. Text that is not JSON is replaced by a new list holding just n1, without an
  // error. With no hash given, the execution is still counted but both hash columns stay NULL.
  ASSERT_TRUE(done<wa::RecordNodeExecution>(std::string("full"), Hash("h6"), std::uint64_t{5}).has_value());
  ASSERT_TRUE(done<wa::RecordNodeExecution>(std::string("broken"), Hash("n1"), std::uint64_t{5}).has_value());
  ASSERT_TRUE(done<wa::RecordNodeExecution>(std::string("plain"), Hash(), std::uint64_t{5}).has_value());
  EXPECT_EQ(column(conn, "SELECT id || '|' || execution_count || '|' || COALESCE(last_output_schema_hash, '-') || '|' "
                         "|| COALESCE(recent_schema_hashes, '-') FROM user_nodes ORDER BY id"),
            (std::vector<std::string>{"broken|1|n1|[\"n1\"]", "full|1|h6|[\"h2\",\"h3\",\"h4\",\"h5\",\"h6\"]",
                                      "plain|1|-|-"}));
}

TEST_F(WriteActorTest, ChatSessionsAndMessages) {
  exec(conn, R"sql(
    INSERT INTO memory_v2_profiles (account_id, profile_id, name) VALUES ('u1', 'work', 'Work');
    INSERT INTO memory_v2_active_profiles (account_id, profile_id) VALUES ('u1', 'work');
  )sql");
  using Opt = std::optional<std::string>;
  // Session s1 belongs to u1, whose active memory profile is 'work', and takes that profile; s2
  // has no account and gets 'default'. Neither call names a model or a thinking type, so both rows
  // show the same filled-in values.
  ASSERT_TRUE(done<wa::InsertChatSession>(std::string("s1"), Opt("u1"), Opt("T"), Opt(), std::string("agent"), Opt())
                  .has_value());
  ASSERT_TRUE(done<wa::InsertChatSession>(std::string("s2"), Opt(), Opt(), Opt(), std::string("agent"), Opt("a2"))
                  .has_value());
  EXPECT_EQ(column(conn, "SELECT id || '|' || memory_profile_id || '|' || llm_model || '|' || thinking_type || '|' || "
                         "COALESCE(reasoning_effort, '-') FROM chat_sessions ORDER BY id"),
            (std::vector<std::string>{"s1|work|deepseek-v4-flash|disabled|-", "s2|default|deepseek-v4-flash|disabled|-"}));

  // An append makes its session active again: the status starts as 'claimed' here and must read
  // 'active' after the two appends, with message_count at 2.
  exec(conn, "UPDATE chat_sessions SET status = 'claimed', updated_at = '2000-01-01 00:00:00' WHERE id = 's1'");
  auto append = [&](std::string id) {
    return done<wa::AppendChatMessage>(std::move(id), std::string("s1"), std::string("user"), std::string("hello"),
                                       std::string("normal"), std::optional<Json>(Json::array({Json{{"n", 1}}})),
                                       std::optional<Json>(Json("text")), std::optional<Json>(Json(nullptr)),
                                       std::optional<Json>(), std::optional<std::int64_t>(12));
  };
  ASSERT_TRUE(append("m1").has_value());
  ASSERT_TRUE(append("m2").has_value());
  EXPECT_EQ(scalar(conn, "SELECT status || '|' || message_count || '|' || (updated_at > '2000') FROM chat_sessions "
                         "WHERE id = 's1'"),
            "active|2|1");
  // Shows how absent differs from JSON null. An empty optional is stored as SQL NULL, a JSON null
  // as the text null, a JSON string with its quotes and an array as compact JSON.
  EXPECT_EQ(scalar(conn, "SELECT tool_calls || '|' || metadata || '|' || content_blocks || '|' || "
                         "COALESCE(token_usage, 'NULL') || '|' || reasoning_duration_ms FROM chat_messages WHERE id = 'm1'"),
            "[{\"n\":1}]|\"text\"|null|NULL|12");
  // The full-text table has to follow the messages: both appended texts are found in it without a
  // separate write by the test.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'hello'"), "2");

  // 99 matches no real total, so a failed append that had recounted (2) or added one (100) would
  // show. The insert of the message and the change to its session must succeed or fail together.
  exec(conn, "UPDATE chat_sessions SET message_count = 99 WHERE id = 's1'");
  auto duplicate = append("m1");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), OrvaneError::Kind::Storage);
  EXPECT_EQ(scalar(conn, "SELECT message_count FROM chat_sessions WHERE id = 's1'"), "99");  // untouched

  ASSERT_TRUE(done<wa::TouchChatSession>(std::string("s2")).has_value());
}

// The count is kept by steps, not recounted: it must still equal the rows
// after appends to several sessions, deletes of one and of many messages,
// and appends that fail.
TEST_F(WriteActorTest, MessageCountFollowsAppendsDeletesAndFailures) {
  using Opt = std::optional<std::string>;
  for (std::string id : {"s1", "s2", "s3"})
    ASSERT_TRUE(done<wa::InsertChatSession>(std::move(id), Opt(), Opt(), Opt(), std::string("agent"), Opt()).has_value());
  auto append = [&](std::string id, std::string session) {
    return done<wa::AppendChatMessage>(std::move(id), std::move(session), std::string("user"), std::string("hi"),
                                       std::string("normal"), std::optional<Json>(), std::optional<Json>(),
                                       std::optional<Json>(), std::optional<Json>(), std::optional<std::int64_t>());
  };
  // Counts the sessions whose stored number differs from their actual rows; "0" means that all of
  // them agree. The subquery yields 0 for a session without messages, so emptied sessions are
  // compared as well.
  const auto counts_match = [&] {
    return scalar(conn, "SELECT COUNT(*) FROM chat_sessions s WHERE message_count != "
                        "(SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = s.id)") == "0";
  };
  for (std::string id : {"a1", "a2", "a3"}) ASSERT_TRUE(append(id, "s1").has_value());
  ASSERT_TRUE(append("b1", "s2").has_value());
  ASSERT_TRUE(append("c1", "s3").has_value());
  EXPECT_TRUE(counts_match());

  ASSERT_TRUE(sql("DELETE FROM chat_messages WHERE id = ?", {"a2"}).has_value());
  EXPECT_TRUE(counts_match());
  EXPECT_FALSE(append("a1", "s1").has_value());       // the id is taken
  EXPECT_FALSE(append("x1", "missing").has_value());  // no such session
  EXPECT_TRUE(counts_match());
  ASSERT_TRUE(append("a4", "s1").has_value());
  // One statement may remove several messages, so the count has to drop by the number of rows
  // deleted and not by one per statement.
  ASSERT_TRUE(sql("DELETE FROM chat_messages WHERE session_id = ?", {"s2"}).has_value());
  EXPECT_TRUE(counts_match());
  // s1 had a1, a2 and a3, lost a2 and gained a4, which makes 3. s2 lost its only message and s3
  // kept c1.
  EXPECT_EQ(column(conn, "SELECT id || ':' || message_count FROM chat_sessions ORDER BY id"),
            (std::vector<std::string>{"s1:3", "s2:0", "s3:1"}));
}

TEST_F(WriteActorTest, LogsAndNodeRules) {
  ASSERT_TRUE(done<wa::InsertAuditLog>(std::string("agent.test"), Json{{"z", 1}, {"a", 2}}).has_value());
  ASSERT_TRUE(done<wa::InsertApiCallLog>(std::string("https://x/y"), std::int32_t{201}, std::int64_t{37}).has_value());
  // The caller passes no id, yet the row gets one of 36 characters. The detail is stored as JSON
  // with sorted keys, a before z.
  EXPECT_EQ(scalar(conn, "SELECT action || '|' || detail || '|' || length(id) FROM audit_log"), "agent.test|{\"a\":2,\"z\":1}|36");
  EXPECT_EQ(scalar(conn, "SELECT endpoint || '|' || response_status || '|' || latency_ms || '|' || "
                         "COALESCE(request_hash, 'NULL') FROM api_call_log"),
            "https://x/y|201|37|NULL");

  // The last integer is the largest unsigned 64-bit value. SQLite integers are signed, so it is
  // stored as their maximum, 9223372036854775807, instead of wrapping to a negative number or
  // turning into a real.
  wa::NodeRuleRow rule{"r1", "cat", "match", "Rule", Json{{"x", 1}}, Json::array(), std::nullopt, 3,
                       18446744073709551615ULL, "user", true};
  ASSERT_TRUE(done<wa::UpsertNodeRule>(wa::NodeRuleRow(rule)).has_value());
  // Sets two columns that a second upsert of the same rule must leave alone. Deleting and
  // reinserting the row would lose both values.
  exec(conn, "UPDATE node_rules SET created_at = '2000-01-01 00:00:00', last_hit_at = 'kept'");
  rule.name = "Renamed";
  rule.references = Json{{"doc", "a"}};
  ASSERT_TRUE(done<wa::UpsertNodeRule>(wa::NodeRuleRow(rule)).has_value());
  EXPECT_EQ(scalar(conn, "SELECT name || '|' || \"references\" || '|' || hit_count || '|' || confirmed_by_user || '|' || "
                         "created_at || '|' || last_hit_at FROM node_rules"),
            "Renamed|{\"doc\":\"a\"}|9223372036854775807|1|2000-01-01 00:00:00|kept");
}

TEST_F(WriteActorTest, UiArtifactsFollowSequenceAndOwner) {
  exec(conn, "INSERT INTO chat_sessions (id) VALUES ('s1')");
  auto artifact = [](std::int64_t sequence, std::optional<std::string> owner) {
    return wa::UiArtifactRow{"a1", std::move(owner), "s1", std::nullopt, std::nullopt, std::nullopt, 1, "Title",
                             std::nullopt, "ready", sequence, "hash", "{}"};
  };
  using Opt = std::optional<std::string>;
  // A row together with the number of changed rows its upsert should report. A refused upsert is
  // not an error here: it succeeds with 0.
  struct Step {
    wa::UiArtifactRow row;
    std::uint64_t expected;
  };
  // An update is taken only when the owner matches and the sequence is exactly one above the
  // stored one. Sequence 0 creates the artifact, its repeat changes nothing, and 1 follows 0. Then
  // 2 comes from another owner and 3 skips a number while 1 is stored, so both report 0 and the
  // sequence stays at 1.
  const Step steps[] = {{artifact(0, Opt()), 1}, {artifact(0, Opt()), 0}, {artifact(1, Opt()), 1},
                        {artifact(2, Opt("other")), 0}, {artifact(3, Opt()), 0}};
  for (const auto& s : steps) {
    auto r = count<wa::UpsertUiArtifact>(wa::UiArtifactRow(s.row));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, s.expected) << s.row.sequence;
  }
  EXPECT_EQ(scalar(conn, "SELECT sequence FROM ui_artifacts WHERE id = 'a1'"), "1");

  auto data = [](std::string id, Opt owner) {
    return wa::UiArtifactDataRow{std::move(id), "a1", std::move(owner), "b1", "{\"v\":1}", "dh"};
  };
  // The three rows name the same artifact and the same b1 but have ids of their own. Another owner
  // changes nothing; the last upsert replaces the first row instead of adding one, so a single row
  // with id d3 remains.
  EXPECT_EQ(count<wa::UpsertUiArtifactData>(data("d1", Opt())).value(), 1u);
  EXPECT_EQ(count<wa::UpsertUiArtifactData>(data("d2", Opt("other"))).value(), 0u);
  EXPECT_EQ(count<wa::UpsertUiArtifactData>(data("d3", Opt())).value(), 1u);
  EXPECT_EQ(scalar(conn, "SELECT id FROM ui_artifact_data"), "d3");

  auto too_long = artifact(0, Opt());
  too_long.id = "a2";
  // 524289 is 512 * 1024 + 1. This refusal arrives as a Storage error, unlike a stale sequence or
  // a wrong owner, which succeed with a count of 0.
  too_long.document_json = std::string(524289, 'x');
  auto refused = count<wa::UpsertUiArtifact>(std::move(too_long));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), OrvaneError::Kind::Storage);

  EXPECT_EQ(count<wa::DeleteUiArtifact>(std::string("a1"), Opt("other")).value(), 0u);
  // The stored owner is NULL, which a plain = never matches in SQL. An absent owner must still
  // match it, or nobody could delete this artifact.
  EXPECT_EQ(count<wa::DeleteUiArtifact>(std::string("a1"), Opt()).value(), 1u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM ui_artifact_data"), "0");  // cascaded
}

TEST_F(WriteActorTest, CapabilitySnapshotsKeepOneCurrentAndTheirFirstSighting) {
  auto snapshot = [](std::string version, std::string hash) {
    return wa::ToolCapabilitySnapshotRow{"cap", std::move(version), std::move(hash), "alias", std::nullopt,
                                         "available", "{}", "{}"};
  };
  ASSERT_TRUE(done<wa::UpsertToolCapabilitySnapshot>(snapshot("1", "h1")).has_value());
  exec(conn, "UPDATE tool_capability_snapshots SET first_seen_at = '2000-01-01 00:00:00'");
  // Same capability and version but a new hash: the old row is kept and only its is_current mark
  // moves to the new one.
  ASSERT_TRUE(done<wa::UpsertToolCapabilitySnapshot>(snapshot("1", "h2")).has_value());
  EXPECT_EQ(column(conn, "SELECT schema_hash || ':' || is_current FROM tool_capability_snapshots ORDER BY schema_hash"),
            (std::vector<std::string>{"h1:0", "h2:1"}));
  // A hash seen before gets the mark back on its existing row, so first_seen_at keeps the old date
  // set above.
  ASSERT_TRUE(done<wa::UpsertToolCapabilitySnapshot>(snapshot("1", "h1")).has_value());
  EXPECT_EQ(column(conn, "SELECT schema_hash || ':' || is_current || ':' || first_seen_at FROM "
                         "tool_capability_snapshots WHERE is_current = 1"),
            (std::vector<std::string>{"h1:1:2000-01-01 00:00:00"}));
  auto bad = snapshot("2", "h3");
  // The write fails on this descriptor and h1 must still be current. Clearing the old mark and
  // storing the new row therefore have to be one transaction, or a failure between them would
  // leave no current snapshot.
  bad.descriptor_json = "not json";
  ASSERT_FALSE(done<wa::UpsertToolCapabilitySnapshot>(std::move(bad)).has_value());
  EXPECT_EQ(scalar(conn, "SELECT schema_hash FROM tool_capability_snapshots WHERE is_current = 1"), "h1");
}

TEST_F(WriteActorTest, MaturityTriggerRefusesProductionAdHocNodes) {
  const std::string insert =
      "INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by, maturity, scope) "
      "VALUES ('n1', 'n', 'script', 's', '{}', '{}', 'g', ?, ?)";
  // The text raised in the database comes back unchanged as the error's detail, so this string has
  // to match the schema's wording exactly.
  const std::string message = "production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）";
  for (std::string maturity : {"production", "mandatory_human"}) {
    auto r = sql(insert, {maturity, "ad-hoc"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), message);
  }
  // The combination is allowed for 'beta', which gives the UPDATE below a row to promote. That
  // promotion alone is refused, so the rule holds on updates as well as on inserts.
  ASSERT_TRUE(sql(insert, {"beta", "ad-hoc"}).has_value());
  auto demoted = sql("UPDATE user_nodes SET maturity = 'production' WHERE id = 'n1'");
  ASSERT_FALSE(demoted.has_value());
  EXPECT_EQ(demoted.error().detail(), message);
  // Changing maturity and scope in one statement passes, because the rule looks at the row as it
  // will be after the update.
  EXPECT_TRUE(sql("UPDATE user_nodes SET maturity = 'production', scope = 'library-candidate' WHERE id = 'n1'").has_value());
}

TEST_F(WriteActorTest, QueuedOperationsStillRunAfterTheLastSenderGoes) {
  exec(conn, "CREATE TABLE drain_t (n INTEGER)");
  std::vector<wa::Reply<void>::Receiver> receivers;
  const std::string insert = "INSERT INTO drain_t (n) VALUES (?)";
  constexpr std::size_t kQueued = wa::kQueueCapacity + 44;  // more than the queue holds: later sends wait for room
  auto queue = [&]() -> runtime::Task<void> {
    for (std::size_t i = 0; i < kQueued; ++i) {
      auto reply = wa::Reply<void>::create();
      std::vector<Json> params;
      params.emplace_back(i);
      // Built outside the co_await: g++ 12 destroys converted temporaries there twice.
      wa::WriteOp op = wa::ExecRawWithParams{insert, std::move(params), std::move(reply.first)};
      // When the queue is full, send suspends this coroutine until the actor has made room; it
      // does not fail. The loop can therefore queue more operations than the capacity.
      auto sent = co_await engine->writer().send(std::move(op));
      EXPECT_TRUE(sent.has_value());
      // The receivers outlive the engine, so answers can still be collected after it has gone.
      receivers.push_back(std::move(reply.second));
    }
  };
  testing::run_task(rt, queue());
  engine.reset();  // the only sender goes while operations are still queued
  auto answers = [&]() -> runtime::Task<std::size_t> {
    std::size_t ok = 0;
    for (auto& r : receivers) {
      auto answer = co_await r.receive();
      // Two things are checked: that an answer came at all, which it would not if the operation
      // had been dropped, and that the write it reports succeeded.
      ok += answer && answer->has_value() ? 1 : 0;
    }
    co_return ok;
  };
  EXPECT_EQ(testing::run_task(rt, answers()), kQueued);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM drain_t"), std::to_string(kQueued));
}

TEST_F(WriteActorTest, ARequestWhoseOperationIsDroppedUnrunIsWriteActorClosed) {
  // The build step drops the reply sender instead of putting it in the
  // operation, as the actor does with operations it never runs.
  auto r = testing::run_task(rt, wa::request<void>(engine->writer(), [](wa::Done reply) -> wa::WriteOp {
    { auto gone = std::move(reply); }
    // This operation carries an unrelated reply, so whatever the actor answers to it cannot reach
    // the request. The request's own sender was destroyed in the block above, and its receiver
    // learns from that alone that no answer will come.
    return wa::TouchChatSession{"none", wa::Reply<void>::create().first};
  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), OrvaneError::Kind::WriteActorClosed);
}

TEST_F(WriteActorTest, AWriteSentBehindIsInOrderAndItsFailureIsLogged) {
  // Recording has to start before the writes, because the warning is logged while the actor works
  // and not when the test asks for it.
  auto logs = testing::record_logs();
  exec(conn, "CREATE TABLE behind_t (n INTEGER PRIMARY KEY)");
  // send_behind returns as soon as the operation is in the queue, so its result says only whether
  // sending worked, not whether the row was written.
  const auto behind = [&](std::int64_t n) {
    return testing::run_task(rt, wa::send_behind(engine->writer(), [&](wa::Done reply) -> wa::WriteOp {
      return wa::ExecRawWithParams{"INSERT INTO behind_t (n) VALUES (?)", {n}, std::move(reply)};
    }));
  };
  ASSERT_TRUE(behind(1).has_value());
  ASSERT_TRUE(behind(1).has_value());  // sent; its failure comes later
  // Answered after both: they ran first.
  ASSERT_TRUE(sql("INSERT INTO behind_t (n) VALUES (2)").has_value());
  EXPECT_EQ(column(conn, "SELECT n FROM behind_t ORDER BY n"), (std::vector<std::string>{"1", "2"}));
  // Just one warning is expected: the first write of 1 succeeded, and the failure of the third
  // write would have gone to its caller. The logged error is SQLite's message about the key that
  // was already there.
  const auto warned = logs->with_message("write-actor 写入失败，无人等待结果");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].text("error").find("UNIQUE"), std::string::npos) << warned[0].text("error");
}

// The actor held after a commit by a closed gate, as by a slow sync; what is
// sent meanwhile queues up and forms the next group.
class WriteActorGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = testing::run_task(rt, StorageEngine::init(dir.path(), {}, gate.hook()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    conn = testing::open_db(dir.path() / "orvane.db");
    exec(conn,
         "CREATE TABLE g_t (n INTEGER PRIMARY KEY);"
         "CREATE TABLE parent_t (id TEXT PRIMARY KEY);"
         "CREATE TABLE child_t (p TEXT REFERENCES parent_t(id) DEFERRABLE INITIALLY DEFERRED);");
  }
  // An actor held in the gate's hook cannot finish, so the gate opens before the engine goes. This
  // matters most when a failed ASSERT has ended a test early with the gate still closed.
  void TearDown() override {
    gate.open();
    engine.reset();
  }

  // Sends one operation while the actor is free and leaves the actor held
  // after its commit.
  void hold_actor() {
    // The count is read first because setting up the engine may already have committed. Closing
    // the gate holds the next commit, number before + 1. The hook counts a commit and starts
    // waiting under one lock, so once wait_commits returns the actor really is held. Keys from
    // 1000 up stay clear of those the tests insert.
    const int before = gate.commits();
    gate.close();
    receivers.push_back(queue(insert(1000 + before)));
    ASSERT_TRUE(gate.wait_commits(before + 1));
  }

  // The receiver of this reply is dropped on return; queue() replaces the sender with one that is
  // listened to.
  static wa::WriteOp insert(std::int64_t n) {
    auto reply = wa::Reply<void>::create();
    return wa::ExecRawWithParams{"INSERT INTO g_t (n) VALUES (?)", {n}, std::move(reply.first)};
  }

  // Queues the operation and returns its answer's receiver.
  wa::Reply<void>::Receiver queue(wa::WriteOp op) {
    // Returns once the operation is in the queue, not when it has run, so it can be used while the
    // actor is held. The visit puts a fresh reply into the operation and the caller gets the
    // matching receiver.
    auto reply = wa::Reply<void>::create();
    std::visit(
        [&](auto& kind) {
          // Operations that answer with a count have a different reply type, and the assignment
          // would not compile for them.
          if constexpr (std::is_same_v<decltype(kind.reply), wa::Done>) kind.reply = std::move(reply.first);
        },
        op);
    auto sent = testing::run_task(rt, engine->writer().send(std::move(op)));
    EXPECT_TRUE(sent.has_value());
    return std::move(reply.second);
  }

  // Collects the results in the order of the receivers, whatever order they arrive in, so a test
  // can match them by index. Call it only with the gate open, or it blocks on an actor that is
  // still held.
  std::vector<Result<void>> answers(std::vector<wa::Reply<void>::Receiver>& from) {
    auto all = [&]() -> runtime::Task<std::vector<Result<void>>> {
      std::vector<Result<void>> out;
      for (auto& r : from) {
        auto answer = co_await r.receive();
        // No answer at all becomes an error entry instead of being skipped, which keeps the
        // indexes aligned.
        out.push_back(answer ? std::move(*answer) : Result<void>(fail(OrvaneError::write_actor_closed())));
      }
      co_return out;
    };
    return testing::run_task(rt, all());
  }

  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  testing::CommitGate gate;
  std::shared_ptr<StorageEngine> engine;
  sqlite::Connection conn;
  std::vector<wa::Reply<void>::Receiver> receivers;
};

TEST_F(WriteActorGroupTest, WhatQueuedDuringACommitIsOneTransactionOnDiskBeforeItsAnswers) {
  hold_actor();
  std::vector<wa::Reply<void>::Receiver> group;
  // The held actor takes nothing from the queue, so these writes must fit its capacity; a send
  // that had to wait for room would block the test thread for good.
  for (int n = 0; n < 200; ++n) group.push_back(queue(insert(n)));
  const int before = gate.commits();
  // Held again right after the group's commit: all of it is readable from
  // another connection while none of its answers has gone out.
  std::atomic<int> answered = 0;
  // A coroutine lambda's captures live in the lambda object, not in the coroutine. It has to stay
  // a named local, because the task goes on running after start_task has returned.
  auto count_answers = [&]() -> runtime::Task<int> {
    for (auto& r : group) {
      auto answer = co_await r.receive();
      if (answer && answer->has_value()) ++answered;
    }
    co_return answered.load();
  };
  auto watch = testing::start_task(rt, count_answers());
  // Releases the commit held now, whose number is before, and holds the next one. A hook waits
  // unless its number is below hold_from: before is below before + 1, but before + 1 is not.
  gate.hold_from(before + 1);
  ASSERT_TRUE(gate.wait_commits(before + 1));
  // The hook runs after the commit and ahead of the answers, so at this point the rows are visible
  // while the counter is still 0.
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM g_t WHERE n < 200"), "200");
  gate.open();
  EXPECT_EQ(watch.get(), 200);
  EXPECT_EQ(gate.commits(), before + 1) << "the 200 queued writes took one commit";
}

// A caller hears its answer as soon as its commit is done, even when the next
// write is already queued and its own commit is held: answers never wait
// behind another transaction.
TEST_F(WriteActorGroupTest, AnAnswerNeverWaitsBehindTheNextTransaction) {
  hold_actor();
  std::vector<wa::Reply<void>::Receiver> next;
  next.push_back(queue(insert(1)));
  const int before = gate.commits();
  auto first_answer = [&]() -> runtime::Task<bool> {
    // The front receiver belongs to the write sent by hold_actor, which is committed but not yet
    // answered.
    auto answer = co_await receivers.front().receive();
    co_return answer && answer->has_value();
  };
  auto heard = testing::start_task(rt, first_answer());
  gate.hold_from(before + 1);  // the held write goes on; the queued one is held after its commit
  ASSERT_TRUE(gate.wait_commits(before + 1));
  // The answer must arrive while the second commit is still held. Opening the gate before this
  // wait would let a late answer pass unnoticed.
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the answer waited behind the next transaction";
  EXPECT_TRUE(heard.get());
  gate.open();
  auto got = answers(next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].has_value());
}

TEST_F(WriteActorGroupTest, AFailureInAGroupCostsOnlyItsOwnOperation) {
  // Puts the key 7 in place through the separate connection before the actor is held, so that the
  // second write of the group fails on it.
  exec(conn, "INSERT INTO g_t (n) VALUES (7)");
  hold_actor();
  std::vector<wa::Reply<void>::Receiver> group;
  group.push_back(queue(insert(1)));
  group.push_back(queue(insert(7)));  // the key is taken
  // The UPDATE matches no row, and position 1 is listed as one that must change something. The
  // operation fails as a whole, so its own INSERT of 2 has to disappear without touching its
  // neighbours' rows.
  group.push_back(queue(wa::ExecTransactionChecked{{{"INSERT INTO g_t (n) VALUES (2)", {}},
                                                    {"UPDATE g_t SET n = n WHERE n < 0", {}}},
                                                   {1},
                                                   wa::Reply<void>::create().first}));
  // A deferred foreign key fails at the group's COMMIT, not at its statement.
  group.push_back(queue(wa::ExecRawWithParams{"INSERT INTO child_t VALUES ('nobody')", {}, wa::Reply<void>::create().first}));
  // Queued after three operations that fail, this write shows that later members of the group are
  // still carried out.
  group.push_back(queue(insert(3)));
  // Not inside a transaction: it would check nothing there.
  group.push_back(queue(wa::ExecRawWithParams{"PRAGMA wal_checkpoint(TRUNCATE)", {}, wa::Reply<void>::create().first}));
  gate.open();
  auto got = answers(group);
  ASSERT_EQ(got.size(), 6u);
  // A failed COMMIT concerns the whole shared transaction, yet only the operation with the orphan
  // row may receive that error. The writes of 1 and 3 must still be committed and answered with
  // success.
  EXPECT_TRUE(got[0].has_value());
  ASSERT_FALSE(got[1].has_value());
  EXPECT_EQ(got[1].error().kind(), OrvaneError::Kind::Storage);
  ASSERT_FALSE(got[2].has_value());
  EXPECT_EQ(got[2].error().kind(), OrvaneError::Kind::Validation);
  ASSERT_FALSE(got[3].has_value());
  EXPECT_EQ(got[3].error().kind(), OrvaneError::Kind::Storage);
  EXPECT_TRUE(got[4].has_value());
  EXPECT_TRUE(got[5].has_value());
  // The filter leaves out the row written by hold_actor. 1 and 3 come from the group and 7 from
  // the setup; 2 is gone with its failed transaction.
  EXPECT_EQ(column(conn, "SELECT n FROM g_t WHERE n < 1000 ORDER BY n"), (std::vector<std::string>{"1", "3", "7"}));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM child_t"), "0");
  // A completed TRUNCATE checkpoint cuts the write-ahead log to zero bytes. It was queued last, so
  // no later write has filled the log again.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "orvane.db-wal"), 0u) << "the checkpoint ran alone";
}

}  // namespace
}  // namespace orvane::storage
