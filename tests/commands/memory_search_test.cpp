// The chat history search through the real dispatcher over a real database:
// the scope, the four modes and their limits, the query checks, and Chinese
// words found through the trigram index and LIKE next to the unicode61 index.
#include <gtest/gtest.h>

#include "commands/memory_command_support.hpp"

namespace {

using nlohmann::json;

// Rows go in through SQL helpers, then a JSON request goes through `call` and the answer is cut
// down to what a test compares. `found` keeps the ids in answer order, so an equality check covers
// the order of hits as well as their choice. `failure_text` goes past the dispatcher to the core,
// because the fault that `refused` checks does not show the error text.
class MemorySearchCommandsTest : public orvane::testing::MemoryCommandTest {
 protected:
  json search(json request) {
    auto answer = call("memory_v2_session_search", {{"request", std::move(request)}});
    // A failed call is recorded here but does not stop the helper, so the test goes on with
    // whatever the answer held.
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return page_json(answer);
  }
  std::vector<std::string> found(json request) {
    std::vector<std::string> ids;
    for (const auto& hit : search(std::move(request))) ids.push_back(hit["messageId"]);
    return ids;
  }
  std::vector<std::string> found_by(const std::string& query) { return found({{"query", query}}); }
  void refused(json request) {
    // The qualified name is needed: this one-argument `refused` hides the three-argument one of
    // the base class.
    MemoryCommandTest::refused("memory_v2_session_search", {{"request", std::move(request)}},
                               "memory.session.search");
  }
  // The core's own error text for a query of the local scope.
  std::string failure_text(const std::string& query) {
    orvane::memory::SessionSearchRequest request;
    request.query = query;
    auto hits = run(core->session_search(request));
    // An accepted query gives an empty string, so comparing with an expected text fails if the
    // query is let through.
    return hits ? "" : hits.error().detail();
  }
  // `count` sessions "sNNN" updated a minute apart, each with an older and a
  // newer message.
  void many_sessions(int count) {
    // The recursive query counts from 1, so even a count of 0 makes s001. Session i is updated i
    // minutes after midnight: s105 at 01:45. The zero-padded ids sort as text in the same order.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ")"
        " INSERT INTO chat_sessions (id, title, status, created_at, updated_at, adapter_kind)"
        " SELECT 's' || printf('%03d', i), 't', 'active', '2026-01-01 00:00:00',"
        " datetime('2026-01-01', '+' || i || ' minutes'), 'orvane' FROM n");
    // This picks sessions by the letter their id starts with, so sessions of a test's own are
    // added afterwards or named differently.
    sql("INSERT INTO chat_messages (id, session_id, role, content, created_at)"
        " SELECT id || '-old', id, 'user', 'old', '2026-01-01 00:00:00' FROM chat_sessions WHERE id LIKE 's%'");
    // All newer messages share one time, so message time alone cannot put the sessions in order.
    sql("INSERT INTO chat_messages (id, session_id, role, content, created_at)"
        " SELECT id || '-new', id, 'assistant', 'new', '2026-01-02 00:00:00' FROM chat_sessions WHERE id LIKE 's%'");
  }
  // One session "long" of `count` messages "mNN", a second apart.
  void long_session(int count, const std::string& id = "long", const std::string& owner = "") {
    session(id, owner);
    for (int i = 0; i < count; ++i) {
      // Messages of "long" are m00, m01 and so on; other sessions use their id as prefix, as in
      // short00. The name buffer holds 15 characters, and the seconds field stays valid for counts
      // up to 60.
      char name[16], at[32];
      std::snprintf(name, sizeof name, "%s%02d", id == "long" ? "m" : id.c_str(), i);
      std::snprintf(at, sizeof at, "2026-01-01 00:00:%02d", i);
      message(name, id, "user", "line", at);
    }
  }
};

TEST_F(MemorySearchCommandsTest, RecentModeListsTheNewestMessageOfTheNewestSessions) {
  many_sessions(105);
  // Both extra sessions are dated a year later, so they would lead the list if a session without
  // messages or one of another account were let in.
  session("empty", "", "'2027-01-01 00:00:00'");
  session("foreign", "u2", "'2027-01-01 00:00:00'");
  message("f1", "foreign", "user", "theirs");

  auto answer = call("memory_v2_session_search");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto hits = page_json(answer);
  ASSERT_EQ(hits.size(), 20u);
  // The raw answer is compared as text, which also fixes the order of the members; a plain json
  // object would sort them.
  EXPECT_EQ(answer.value[0].dump(), R"({"sessionId":"s105","sessionTitle":"t","messageId":"s105-new","role":"assistant",)"
                            R"("content":"new","createdAt":"2026-01-02 00:00:00","projectId":null,)"
                            R"("surface":"desktop","source":"local_sqlite_fts5","score":0.0})");
  // Without a limit there are 20 hits, from s105 down to 105 - 19 = 86.
  EXPECT_EQ(hits[19]["messageId"], "s086-new");

  struct Case {
    json limit;
    std::size_t hits;
  };
  // Limits are clamped, not refused: 0 and -5 become 1, and 1000 becomes 100 although 105 sessions
  // could answer.
  for (auto c : {Case{0, 1}, Case{-5, 1}, Case{1000, 100}, Case{3, 3}})
    EXPECT_EQ(search({{"limit", c.limit}}).size(), c.hits) << c.limit;
  EXPECT_EQ(search({{"query", "   "}, {"limit", 2}}).size(), 2u) << "a blank query is no query";
  // The account and profile named in the request do not change the scope: the hit is still the
  // local s105, not f1 of u2.
  EXPECT_EQ(found({{"accountId", "u2"}, {"profileId", "other"}, {"limit", 1}}),
            std::vector<std::string>{"s105-new"});
  EXPECT_NE(argument_refusal(call("memory_v2_session_search", {{"request", {{"limit", 1.5}}}})), "");
}

TEST_F(MemorySearchCommandsTest, AroundAndSessionModes) {
  // With m00 to m12, the default window of five on each side of m06 runs from m01 to m11 and
  // leaves one message out at either end.
  long_session(13);
  long_session(4, "short");
  long_session(8, "eight");
  long_session(3, "theirs", "u2");
  auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back((i < 10 ? "m0" : "m") + std::to_string(i));
    return out;
  };
  EXPECT_EQ(found({{"messageId", "m06"}}), ids(1, 11));
  EXPECT_EQ(found({{"messageId", "m06"}, {"before", 0}, {"after", 0}}), ids(6, 6));
  // Six messages come before m06, so asking for 80 stops at m00; one after it ends the window at
  // m07.
  EXPECT_EQ(found({{"messageId", "m06"}, {"before", 80}, {"after", 1}}), ids(0, 7));
  EXPECT_EQ(found({{"messageId", "m06"}, {"query", "\"broken"}, {"limit", 1}}), ids(1, 11)) << "query ignored";
  // A message of another account gives the same empty list as an unknown id, not a fault.
  EXPECT_EQ(found({{"messageId", "theirs00"}}), std::vector<std::string>{});
  EXPECT_EQ(found({{"messageId", "nowhere"}}), std::vector<std::string>{});

  // The first three and last three of four messages overlap, yet none is listed twice.
  EXPECT_EQ(found({{"sessionId", "short"}}), (std::vector<std::string>{"short00", "short01", "short02", "short03"}));
  // From eight messages the first three and the last three are kept, so eight03 and eight04 drop
  // out.
  EXPECT_EQ(found({{"sessionId", "eight"}}),
            (std::vector<std::string>{"eight00", "eight01", "eight02", "eight05", "eight06", "eight07"}));
  // The limit cuts the list from its end, so the opening messages stay.
  EXPECT_EQ(found({{"sessionId", "eight"}, {"limit", 2}}), (std::vector<std::string>{"eight00", "eight01"}));
  EXPECT_EQ(found({{"sessionId", "theirs"}}), std::vector<std::string>{});
  EXPECT_EQ(found(json::array({nullptr, "short", nullptr, nullptr, nullptr, nullptr, 1})),
            std::vector<std::string>{"short00"}) << "the array form";
}

TEST_F(MemorySearchCommandsTest, QueryChecksAndSwitchedOffSearch) {
  session("a", "");
  message("a1", "a", "user", "hello world");
  refused({{"query", std::string(501, 'a')}});
  EXPECT_EQ(found_by(std::string(500, 'a')), std::vector<std::string>{});
  std::string chinese;
  // The character takes three bytes in UTF-8: 166 of them make 498, "ab" fills the 500 and "abc"
  // goes one over. The limit counts bytes, not characters.
  for (int i = 0; i < 166; ++i) chinese += "数";
  EXPECT_EQ(found_by(chinese + "ab"), std::vector<std::string>{}) << "500 bytes";
  refused({{"query", chinese + "abc"}});
  refused({{"query", "\"abc"}});
  EXPECT_EQ(failure_text("\"abc"), "FTS5 查询语法错误: unterminated string");
  EXPECT_EQ(failure_text("\"天气"), "FTS5 查询语法错误: unterminated string");
  EXPECT_TRUE(failure_text("天气 AND").starts_with("FTS5 查询语法错误: "));
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a".
  EXPECT_EQ(failure_text(std::string("a\0b", 3)), "会话搜索查询不合法");

  sql("INSERT INTO memory_v2_settings (account_id, profile_id, session_search_enabled) VALUES ('__local__', 'default', 0)");
  // The switch is looked at before the query: the unclosed quote that was a fault above now gives
  // an empty list.
  EXPECT_EQ(search({{"query", "\"abc"}}), json::array());
  EXPECT_EQ(search(nullptr), json::array());
  // Here search is on but memory as a whole is off, and that alone empties even a lookup by an
  // existing message id.
  sql("UPDATE memory_v2_settings SET session_search_enabled = 1, enabled = 0");
  EXPECT_EQ(search({{"messageId", "a1"}}), json::array());
}

TEST_F(MemorySearchCommandsTest, ChineseWordsAreFoundLatinQueriesKeepTheirSyntax) {
  session("a", "");
  message("mixed", "a", "user", "hello 数据分析很好 world");
  message("weather", "a", "assistant", "今天天气很好");
  message("latin", "a", "user", "hello there");
  session("b", "u2");
  // The same text as "weather" under another account, so a leak of scope would show up as an extra
  // id in the cases below.
  message("foreign", "b", "user", "今天天气很好");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Expected ids are in alphabetical order, to match the sort in the loop. Two-character words are
  // too short for a trigram and need LIKE. The phrase "hello world" finds nothing because Chinese
  // text stands between the two words, and NOT 天气 drops "weather", which holds both words.
  const std::vector<Case> cases = {
      {"数据", {"mixed"}},
      {"分析", {"mixed"}},
      {"数据分析", {"mixed"}},
      {"hello", {"latin", "mixed"}},
      {"数据 AND world", {"mixed"}},
      {"析数", {}},
      {"天气", {"weather"}},
      {"气天", {}},
      {"很好 天气", {"weather"}},
      {"\"天气很\"", {"weather"}},
      {"很好 NOT 天气", {"mixed"}},
      {"(数据 OR 天气) AND 很好", {"mixed", "weather"}},
      {"\"hello world\"", {}},
      {"wor*", {"mixed"}},
      {"there OR 天气", {"latin", "weather"}},
  };
  for (const auto& c : cases) {
    auto ids = found_by(c.query);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }

  // Ranked hits first, then those found by LIKE alone with score 0.
  auto hits = search({{"query", "数据分析 OR 天气"}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["messageId"], "mixed");
  // FTS5 ranks are negative for a match, so below zero means the index found this one; 数据分析 has
  // four characters, enough for trigrams.
  EXPECT_LT(hits[0]["score"].get<double>(), 0.0);
  EXPECT_EQ(hits[1]["messageId"], "weather");
  EXPECT_EQ(hits[1]["score"], 0.0);
  EXPECT_EQ(search({{"query", "天气"}, {"limit", 1}}).size(), 1u);
  EXPECT_EQ(found({{"query", "天气"}, {"sessionId", "b"}}), std::vector<std::string>{});

  // The index follows edits and deletes of the messages.
  sql("UPDATE chat_messages SET content = '明天下雨' WHERE id = 'weather'");
  // Four characters are enough for the trigram index, so a row left there from the old text would
  // still be found.
  EXPECT_EQ(found_by("天气很好"), std::vector<std::string>{});
  EXPECT_EQ(found_by("明天下雨"), std::vector<std::string>{"weather"});
  sql("DELETE FROM chat_messages WHERE id = 'mixed'");
  EXPECT_EQ(found_by("数据分析"), std::vector<std::string>{});
}

}  // namespace
