// The `session_search` tool through the real registry on a real database:
// the query limits and syntax errors, the hit limit, anchor scrolling, the
// scope (project, other profiles, switched off) and what every hit carries;
// a Chinese word found in a message a plain sqlite3 client wrote.
#include <gtest/gtest.h>

#include <cstdlib>

#include "memory/memory_tool_support.hpp"

namespace {

using nlohmann::json;

// Three sessions give the scopes to tell apart: S in project P, `bare` with no project, and
// `other` under the profile `work`. Both S and `other` hold messages with `hello`, so a search
// that leaks across profiles would show.
class SessionSearchToolTest : public orvane::testing::MemoryToolTest {
 protected:
  void SetUp() override {
    MemoryToolTest::SetUp();
    session({.id = "S", .project = "P"});
    session({.id = "bare"});
    session({.id = "other", .profile = "work"});
    // 120 messages one minute apart, m001 the oldest.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
        " INSERT INTO chat_messages (id, session_id, role, content, created_at)"
        " SELECT printf('m%03d', i), 'S', 'user', 'hello number ' || i,"
        " datetime('2026-01-01 00:00:00', '+' || i || ' minutes') FROM n");
    sql("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES"
        " ('x1', 'other', 'user', 'hello from work', '2026-02-01 00:00:00')");
  }
  std::vector<std::string> ids(const json& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit["messageId"]);
    return out;
  }
  // The ids from `from` to `to`, both included, in the form the seeding statement's printf gives
  // them.
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "m%03d", i);
      out.emplace_back(id);
    }
    return out;
  }
};

TEST_F(SessionSearchToolTest, QueriesAreBoundedAndSyntaxErrorsNamed) {
  // The blanks are trimmed before the length is checked, so 503 characters pass as 500. Nothing
  // matches, and that is an empty list, not an error.
  EXPECT_TRUE(output("session_search", {{"query", "  " + std::string(500, 'a') + " "}}, "S").empty());
  std::string chinese;
  // 167 characters of three bytes each are 501 bytes, one over the limit: queries are measured in
  // bytes, unlike memory keys and texts.
  for (int i = 0; i < 167; ++i) chinese += "天";
  // The explicit length 11 keeps the NUL inside the string; without it the text would end at
  // `hello` and be a valid query.
  for (const std::string& query : {chinese, std::string("hello\0world", 11)})
    EXPECT_EQ(refusal("session_search", {{"query", query}}, "S"), "非法输入: 会话搜索查询不合法");
  EXPECT_TRUE(refusal("session_search", {{"query", "\"hello"}}, "S").starts_with("非法输入: FTS5 查询语法错误: "));
  EXPECT_TRUE(refusal("session_search", {{"limit", 1.5}}, "S").starts_with("非法输入: session_search 参数无效: "));
}

TEST_F(SessionSearchToolTest, TheLimitIsClampedAndHitsCarryTheirSource) {
  struct Case {
    json limit;
    std::size_t hits;
  };
  // Null stands for leaving the limit out, which gives 20. 0 and -3 are raised to 1, and 1000 is
  // cut to 100 although 120 messages match.
  for (const auto& c : {Case{nullptr, 20}, Case{0, 1}, Case{-3, 1}, Case{1000, 100}}) {
    json arguments = {{"query", "hello"}};
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    auto hits = output("session_search", arguments, "S");
    EXPECT_EQ(hits.size(), c.hits) << c.limit;
    for (const auto& hit : hits) {
      EXPECT_EQ(hit["source"], "local_sqlite_fts5");
      EXPECT_EQ(hit["sessionId"], "S") << "only the calling profile's sessions";
      EXPECT_TRUE(hit["score"].is_number_float());
    }
  }
  // Without a query there is nothing to rank, so hits found by browsing, by session or by anchor
  // all carry a score of 0.
  for (const json& arguments : {json::object(), json{{"sessionId", "S"}}, json{{"messageId", "m050"}}}) {
    auto hits = output("session_search", arguments, "S");
    ASSERT_FALSE(hits.empty()) << arguments;
    for (const auto& hit : hits) {
      EXPECT_EQ(hit["source"], "local_sqlite_fts5");
      EXPECT_EQ(hit["score"], 0.0) << arguments;
      EXPECT_EQ(hit["projectId"], "P");
      EXPECT_EQ(hit["surface"], "desktop");
    }
  }
  // A session alone gives its two ends, the first three and the last three of 120 messages, oldest
  // first.
  EXPECT_EQ(ids(output("session_search", {{"sessionId", "S"}}, "S")),
            (std::vector<std::string>{"m001", "m002", "m003", "m118", "m119", "m120"}));
}

TEST_F(SessionSearchToolTest, AnAnchorScrollsWithinItsScope) {
  // With no counts given, five messages on each side come with the anchor: 60 - 5 = 55 to 60 + 5 =
  // 65.
  EXPECT_EQ(ids(output("session_search", {{"messageId", "m060"}}, "S")), range(55, 65));
  // 80 is cut to 50, so the window starts at 60 - 50 = 10, although m001 to m009 exist. A count of
  // 0 is kept as 0 and not taken as the default.
  EXPECT_EQ(ids(output("session_search", {{"messageId", "m060"}, {"before", 80}, {"after", 0}}, "S")), range(10, 60));
  EXPECT_EQ(ids(output("session_search", {{"messageId", "m060"}, {"before", 0}, {"after", 2}}, "S")), range(60, 62));
  // An anchor in another profile is answered exactly like one that does not exist, so the reply
  // does not reveal that x1 is there.
  EXPECT_EQ(output("session_search", {{"messageId", "x1"}}, "S"), json::array());
  EXPECT_EQ(output("session_search", {{"messageId", "nothing"}}, "S"), json::array());
}

TEST_F(SessionSearchToolTest, AProjectLimitMustBeTheSessionsOwn) {
  const std::string refused = "安全沙箱违规: 只能显式限制到当前会话项目";
  EXPECT_EQ(refusal("session_search", {{"query", "hello"}, {"projectId", "Q"}}, "S"), refused);
  // P exists, but `bare` belongs to no project, so no project can be named from it.
  EXPECT_EQ(refusal("session_search", {{"query", "hello"}, {"projectId", "P"}}, "bare"), refused);
  EXPECT_EQ(output("session_search", {{"query", "hello"}, {"projectId", "P"}, {"limit", 5}}, "S").size(), 5u);
  // The model cannot widen the scope with ids of its own.
  auto hits = output("session_search", {{"query", "work"}, {"accountId", "__local__"}, {"profileId", "work"}}, "S");
  // The extra ids are ignored without an error, and the search stays in the profile of S.
  EXPECT_EQ(hits, json::array());
  // The same query from `other` finds x1, so the empty answer above comes from the scope and not
  // from a missing message.
  EXPECT_EQ(ids(output("session_search", {{"query", "work"}}, "other")), std::vector<std::string>{"x1"});
}

TEST_F(SessionSearchToolTest, SwitchedOffSearchAnswersNothingEvenForMalformedQueries) {
  for (const char* column : {"enabled", "session_search_enabled"}) {
    // Removes the row of the round before, so that each round switches off one column only.
    sql("DELETE FROM memory_v2_settings");
    sql(std::string("INSERT INTO memory_v2_settings (account_id, profile_id, ") + column +
        ") VALUES ('__local__', 'default', 0)");
    // This query would be a syntax error if it reached FTS5, so the empty list shows that the
    // switches are checked first.
    EXPECT_EQ(output("session_search", {{"query", "\"unbalanced"}}, "S"), json::array()) << column;
    EXPECT_EQ(output("session_search", {{"messageId", "m010"}}, "S"), json::array()) << column;
  }
}

TEST_F(SessionSearchToolTest, AChineseWordIsFoundInAMessageAPlainClientWrote) {
  // The shell needs two kinds of quotes: the path is in single ones and the statement in double
  // ones, which leaves single quotes free for the SQL strings.
  const std::string command = "sqlite3 '" + engine->db_path() +
                              "' \"INSERT INTO chat_messages (id, session_id, role, content)"
                              " VALUES ('weather', 'S', 'assistant', '今天天气很好');\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << "Debian's sqlite3 client is needed";
  // A trigram index needs at least three characters to match, so the two-character word tests
  // another way of finding the message than the four-character one.
  for (const char* word : {"天气", "天气很好"}) {
    auto hits = output("session_search", {{"query", word}}, "S");
    EXPECT_EQ(ids(hits), std::vector<std::string>{"weather"}) << word;
  }
}

}  // namespace
