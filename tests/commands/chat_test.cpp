// The session, history and rating commands through the real dispatcher on a
// real database file, with the owner taken from the settings on every call.
#include <gtest/gtest.h>

#include "chat/message/history.hpp"
#include "commands/chat_test_support.hpp"

namespace {

using orvane::ipc::Json;
using orvane::testing::ChatTest;

// Adds only the agent session to the shared fixture. Sessions, messages, sign-in and the captured
// fault events come from the base, and rows that its helpers cannot express are written with SQL
// in the tests.
class ChatCommandsTest : public ChatTest {
 protected:
  // The agent session "as" of chat session "s", whose runs the tests add.
  void agent_session() {
    // The runtime id rt-1 turns up again as runtimeSessionId in the expected summaries. The
    // snapshot id there comes from the hash on the run, not from the one on this row.
    sql("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory,"
        " provider_id, resource_snapshot_hash) VALUES ('as', 's', 'rt-1', '/p', '/w', 'orvane', 'h')");
  }
};

TEST_F(ChatCommandsTest, ListsOnlyTheCurrentOwnersSessions) {
  session("free", "");
  session("mine", "U");
  session("theirs", "V");
  EXPECT_EQ(listed_ids("chat_list_sessions"), std::vector<std::string>{"free"});
  // Signing in hides the session without an owner as well: the lists of different owners do not
  // overlap, and signing out brings the first list back.
  sign_in_as("U");
  EXPECT_EQ(listed_ids("chat_list_sessions"), std::vector<std::string>{"mine"});
  sign_out();
  EXPECT_EQ(listed_ids("chat_list_sessions"), std::vector<std::string>{"free"});
}

TEST_F(ChatCommandsTest, ListHoldsTheHundredNewest) {
  std::string values;
  // Session i was updated i minutes ago, so s0 is the newest and s149 the oldest. The hundred
  // newest are s0 to s99, and s100 is the first to be cut off.
  for (int i = 0; i < 150; ++i) {
    if (i) values += ",";
    values += "('s" + std::to_string(i) + "', datetime('now', '-" + std::to_string(i) + " minutes'), 'agent')";
  }
  // No owner is given, and the signed-out list still has to find these rows.
  sql("INSERT INTO chat_sessions (id, updated_at, adapter_kind) VALUES " + values);
  auto ids = listed_ids("chat_list_sessions");
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "s0");
  EXPECT_EQ(ids.back(), "s99");
}

TEST_F(ChatCommandsTest, OldArchivedSessionDropsOutOfTheListButRestores) {
  // The two ages stand on either side of the 30 days that the archived list reaches back.
  session("old", "", "datetime('now', '-31 days')", "archived");
  session("recent", "", "datetime('now', '-29 days')", "archived");
  EXPECT_EQ(listed_ids("chat_list_archived_sessions"), std::vector<std::string>{"recent"});
  // Restoring goes by the id alone, so it works for a session that the archived list no longer
  // shows.
  auto restored = call("chat_restore_session", {{"sessionId", "old"}});
  EXPECT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(listed_ids("chat_list_sessions"), std::vector<std::string>{"old"});
  EXPECT_TRUE(call("chat_archive_session", {{"sessionId", "old"}}).ok);
  // Archiving a session that is already archived succeeds and changes nothing, so a repeated click
  // is harmless.
  EXPECT_TRUE(call("chat_archive_session", {{"sessionId", "old"}}).ok);
  EXPECT_EQ(scalar("SELECT status FROM chat_sessions WHERE id = 'old'"), "archived");
}

TEST_F(ChatCommandsTest, RenameTrimsCountsCharactersAndStaysWithinTheOwner) {
  session("s", "");
  session("other", "V");
  // Eighty of these characters take 240 bytes in UTF-8. Accepting them shows that the limit counts
  // characters; a limit in bytes would refuse the title.
  std::string cjk80;
  for (int i = 0; i < 80; ++i) cjk80 += "会";
  // The stored field is the title expected in the database after the call. It is empty for the
  // missing session, where there is no row to look up.
  struct Case {
    std::string id;
    std::string title;
    std::string source_kind;  // empty: accepted
    std::string stored;
  };
  // The cases build on each other: once cjk80 is stored, each refused title for s must leave it
  // there. An 81st character, a title of blanks (the wide U+3000 included), a NUL and a line break
  // are refused. The NUL case needs an explicit length, since the literal would otherwise end at
  // "a". A session of another owner fails just like one that does not exist, so the answer does
  // not reveal it.
  const Case cases[] = {
      {"s", "  x  ", "", "x"},
      {"s", cjk80, "", cjk80},
      {"s", cjk80 + "话", "validation", cjk80},
      {"s", " \u3000 ", "validation", cjk80},
      {"s", std::string("a\0b", 3), "validation", cjk80},
      {"s", "a\nb", "validation", cjk80},
      {"other", "taken", "validation", "t-other"},
      {"missing", "x", "validation", ""},
  };
  for (const auto& c : cases) {
    auto answer = call("chat_rename_session", {{"sessionId", c.id}, {"title", c.title}});
    if (c.source_kind.empty()) {
      EXPECT_TRUE(answer.ok) << c.title << answer.value.dump();
    } else {
      EXPECT_EQ(fault_code(answer), "OVX-FILE-4003") << c.title;
      // All refusals share one code; the source kind in the logged fault tells that the input was
      // at fault and not the storage.
      EXPECT_EQ(events->last_fault()["source_kind"], c.source_kind) << c.title;
      EXPECT_EQ(events->last_fault()["operation"], "chat.session.rename");
    }
    if (!c.stored.empty()) {
      EXPECT_EQ(scalar("SELECT title FROM chat_sessions WHERE id = '" + c.id + "'"), c.stored);
    }
  }
}

TEST_F(ChatCommandsTest, CreateUsesTheOwnerAndDefaultModelSettings) {
  sign_in_as("U");
  auto answer = call("chat_create_session");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto created = page_json(answer);
  // Pins the number of members the page receives for a session, so adding or removing one must be
  // done here too.
  EXPECT_EQ(created.size(), 20u);
  EXPECT_TRUE(created["title"].is_null());
  EXPECT_EQ(created["adapter_kind"], "agent");
  EXPECT_EQ(created["thinking_type"], "disabled");
  std::string id = created["id"];
  // The three columns are joined in one query: U, active and disabled. In SQLite a NULL in one of
  // them would make the whole result NULL, so a missing value cannot slip through.
  EXPECT_EQ(scalar("SELECT owner_user_id || status || thinking_type FROM chat_sessions WHERE id = '" + id + "'"),
            "Uactivedisabled");
  EXPECT_EQ(fault_code(call("chat_rename_session", {{"sessionId", id}})), "OVX-FILE-4003");  // missing argument
}

TEST_F(ChatCommandsTest, CreateChecksAGivenTitleLikeRenameAndStoresNothingItRefuses) {
  // Here stored is the title in the answer, null when none was given. It is not looked at for
  // refused titles.
  struct Case {
    Json title;
    bool ok;
    Json stored;
  };
  // The limit lies between 80 and 81 characters, and 10 MiB must be refused the same way. A tab
  // inside the title is kept and the blanks around it are trimmed, but NUL and DEL are refused.
  // "a\x7f" and "b" are separate literals because the b would otherwise be read as part of the hex
  // escape. A null title is valid and means no title, while one of blanks is an error.
  const Case cases[] = {
      {std::string(10 * 1024 * 1024, 'x'), false, nullptr},
      {std::string(81, 'y'), false, nullptr},
      {std::string("a\0b", 3), false, nullptr},
      {"a\x7f" "b", false, nullptr},
      {"  ", false, nullptr},
      {"  Plan\tA  ", true, "Plan\tA"},
      {std::string(80, 'z'), true, std::string(80, 'z')},
      {nullptr, true, nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that a failure does not print the 10 MiB title.
    SCOPED_TRACE(c.title.is_string() ? c.title.get<std::string>().substr(0, 20) : "null");
    auto before = listed_ids("chat_list_sessions");
    auto answer = call("chat_create_session", {{"title", c.title}});
    if (!c.ok) {
      EXPECT_EQ(fault_code(answer), "OVX-FILE-4003");
      EXPECT_EQ(events->last_fault()["source_kind"], "validation");
      // The same ids as before the call show that no session was left behind by the refused title.
      EXPECT_EQ(listed_ids("chat_list_sessions"), before);
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.value.dump().substr(0, 200);
    EXPECT_EQ(page_json(answer)["title"], c.stored);
  }
}

TEST_F(ChatCommandsTest, StoredTimesReachThePageAsUtc) {
  // A time without a zone is read as UTC. The other one is 11:04:05 at +08:00, and taking off
  // eight hours gives 03:04:05, so both rows must show the same text ending in Z.
  session("plain", "", "'2025-01-02 03:04:05'");
  session("offset", "", "'2025-01-02T11:04:05+08:00'");
  auto listed = page_json(call("chat_list_sessions"));
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) EXPECT_EQ(s["updated_at"], "2025-01-02T03:04:05Z") << s["id"];
}

TEST_F(ChatCommandsTest, MaintenanceLinksNeverNameAnotherOwnersSession) {
  sql("INSERT INTO chat_projects (id, owner_user_id, name, root_path) VALUES ('p', 'V', 'proj', '/tmp/p')");
  session("mine", "U");
  session("theirs", "V", "'2026-02-01 00:00:00'");
  // There is no WHERE, so both sessions land in the same workflow and project. Only the owner then
  // separates them as targets for the link.
  sql("UPDATE chat_sessions SET workflow_id = 'w', project_id = 'p'");
  sign_in_as("U");
  auto listed = page_json(call("chat_list_sessions"));
  ASSERT_EQ(listed.size(), 1u);
  // U's session links to itself; the session of V in the same workflow must not be named, since U
  // cannot open it.
  EXPECT_EQ(listed[0]["workflow_maintenance_session_id"], "mine");
  EXPECT_EQ(listed[0]["project_name"], "proj");
}

// The link names the newest active agent session with a project in the
// workflow, even one far below the page of 100.
TEST_F(ChatCommandsTest, MaintenanceLinkIsTheNewestQualifyingSessionOutsideThePage) {
  sql("INSERT INTO chat_projects (id, owner_user_id, name, root_path) VALUES ('p', 'U', 'proj', '/tmp/p'),"
      " ('q', 'U', 'other', '/tmp/q')");
  // One possible link target. Each row apart from "chosen" misses exactly one condition.
  struct Candidate {
    const char* id;
    const char* status;
    const char* kind;
    const char* project;  // SQL literal
    const char* owner;
    int days_old;
  };
  // The four wrong ones of 40 days are newer than "chosen" at 50 days, so dropping the check on
  // status, kind, project or owner would make one of them win. "older" meets every condition but
  // is 60 days old, which tests the order by age.
  const Candidate candidates[] = {
      {"older", "active", "agent", "'q'", "U", 60},
      {"chosen", "active", "agent", "'p'", "U", 50},
      {"archived", "archived", "agent", "'q'", "U", 40},
      {"plain", "active", "orvane", "'q'", "U", 40},
      {"unprojected", "active", "agent", "NULL", "U", 40},
      {"elsewhere", "active", "agent", "'q'", "V", 40},
  };
  for (const auto& c : candidates)
    sql(std::string("INSERT INTO chat_sessions (id, status, adapter_kind, project_id, owner_user_id, workflow_id,"
                    " updated_at) VALUES ('") +
        c.id + "', '" + c.status + "', '" + c.kind + "', " + c.project + ", '" + c.owner + "', 'w', datetime('now', '-" +
        std::to_string(c.days_old) + " days'))");
  std::string values;
  // The fillers are at most two hours old, so f0 to f99 fill the page and push all candidates off
  // it. Those with odd numbers are in workflow w but have no project, which keeps them from
  // becoming the target themselves.
  for (int i = 0; i < 120; ++i) {
    if (i) values += ",";
    values += "('f" + std::to_string(i) + "', 'U', '" + (i % 2 ? "w" : "none") + "', datetime('now', '-" +
              std::to_string(i) + " minutes'))";
  }
  sql("INSERT INTO chat_sessions (id, owner_user_id, workflow_id, updated_at) VALUES " + values);
  sign_in_as("U");
  auto listed = page_json(call("chat_list_sessions"));
  ASSERT_EQ(listed.size(), 100u);
  for (const auto& s : listed) {
    SCOPED_TRACE(s["id"].get<std::string>());
    const bool in_workflow = s["workflow_id"] == "w";
    // Sessions outside the workflow get null for both members. The project id must be that of the
    // chosen session, p, because the listed fillers have none.
    EXPECT_EQ(s["workflow_maintenance_session_id"], in_workflow ? Json("chosen") : Json(nullptr));
    EXPECT_EQ(s["workflow_maintenance_project_id"], in_workflow ? Json("p") : Json(nullptr));
  }
}

TEST_F(ChatCommandsTest, HistoryKeepsTheNewestTwoHundredOldestFirst) {
  session("s", "");
  std::string values;
  // Message i lies i / 2 seconds after the start, so m50 and m51 share second 25. Keeping 200 of
  // 250 cuts exactly in front of that pair, and the result shows whether they stay in insertion
  // order.
  for (int i = 0; i < 250; ++i) {
    if (i) values += ",";
    // Pairs of messages share a second: insertion order breaks the tie.
    values += "('m" + std::to_string(i) + "', 's', 'user', 'c', datetime('2026-01-01', '+" + std::to_string(i / 2) +
              " seconds'))";
  }
  sql("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES " + values);
  // The limit of 500 is above the cap, so 200 messages come back without an error.
  auto answer = call("chat_load_history", {{"sessionId", "s"}, {"limit", 500}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto history = page_json(answer);
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history.front()["id"], "m50");
  EXPECT_EQ(history[1]["id"], "m51");
  EXPECT_EQ(history.back()["id"], "m249");
  // Two kinds of absence: tool_calls is present as null, whereas metadata is left out altogether.
  EXPECT_TRUE(history.front()["tool_calls"].is_null());
  EXPECT_FALSE(history.front().contains("metadata"));
  // A negative limit is refused; it must not reach SQLite, where a negative LIMIT means no limit.
  EXPECT_EQ(fault_code(call("chat_load_history", {{"sessionId", "s"}, {"limit", -1}})), "OVX-FILE-4003");
}

TEST_F(ChatCommandsTest, HistorySkipsAnUnreadableRowAndIsOwnerScoped) {
  session("s", "");
  message("a", "s", "user", "hello", "2026-01-01 00:00:01");
  // The role is matched with its case, so "User" makes the row unreadable. It costs that one
  // message and not the whole history.
  message("bad", "s", "User", "x", "2026-01-01 00:00:02");
  message("b", "s", "assistant", "# Title", "2026-01-01 00:00:03");
  // Damaged metadata is milder than a bad role: the message stays and just loses the metadata. The
  // stored blocks are valid, but this is a user message, so they are not passed on.
  sql("UPDATE chat_messages SET metadata = '{broken', content_blocks = '[{\"type\":\"paragraph\",\"segments\":[]}]'"
      " WHERE id = 'a'");
  auto history = page_json(call("chat_load_history", {{"sessionId", "s"}, {"limit", 10}}));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], "a");
  EXPECT_FALSE(history[0].contains("content_blocks"));  // not an assistant message
  EXPECT_FALSE(history[0].contains("metadata"));
  // No blocks are stored for this reply; they are made from its Markdown text, where "# Title"
  // becomes a heading.
  EXPECT_EQ(history[1]["content_blocks"][0]["type"], "heading");
  ASSERT_EQ(events->with_message("消息记录无法读取，已跳过").size(), 1u);
  EXPECT_EQ(events->with_message("message metadata 损坏，已忽略").size(), 1u);
  sign_in_as("U");
  // A session of another owner gives an empty history, not a fault.
  EXPECT_EQ(page_json(call("chat_load_history", {{"sessionId", "s"}, {"limit", 10}})).size(), 0u);
}

TEST_F(ChatCommandsTest, HistoryAttachesRunSummaries) {
  session("s", "");
  const std::string uuid = "0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69";
  message("done", "s", "assistant", "ok", "2026-01-01 00:00:01");
  message("broke", "s", "assistant", "", "2026-01-01 00:00:02");
  message("stopped", "s", "assistant", "x", "2026-01-01 00:00:03");
  message("asked", "s", "user", "q", "2026-01-01 00:00:04");
  // A summary stored earlier supplies the counts that the run row does not hold. The count of 3 is
  // kept, and the negative one must come out as 0.
  sql("UPDATE chat_messages SET metadata = '{\"keep\":1,\"agentRunSummary\":{\"messageCount\":3,\"retryCount\":-1}}'"
      " WHERE id = 'done'");
  // This old fault sits on a reply whose run was aborted, and it has to disappear when that run is
  // applied.
  sql("UPDATE chat_messages SET metadata = '{\"fault\":{\"schemaVersion\":1,\"code\":\"OVX-NET-2001\","
      "\"incidentId\":\"x\"}}' WHERE id = 'stopped'");
  agent_session();
  // The failed run has a UUID as its id because that id becomes the incidentId of the new fault.
  // Its usage 'nope' is not JSON and turns into null. With no started_at given, created_at takes
  // its place, even as the plain text 'c'. Run r4 names a user message, which must stay without a
  // summary.
  sql("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status,"
      " error_category, usage_json, resource_snapshot_hash, created_at) VALUES"
      " ('r1', 'as', 'done', 'p', 'm', 'settled', NULL, '{\"in\":1}', '0123456789abcdef', '2026-01-01 00:00:00'),"
      " ('" + uuid + "', 'as', 'broke', 'p', 'm', 'failed', 'forced_termination', 'nope', 'short', 'c'),"
      " ('r3', 'as', 'stopped', 'p', 'm', 'aborted', NULL, NULL, 'h', 'c'),"
      " ('r4', 'as', 'asked', 'p', 'm', 'settled', NULL, NULL, 'h', 'c')");
  auto history = page_json(call("chat_load_history", {{"sessionId", "s"}, {"limit", 10}}));
  ASSERT_EQ(history.size(), 4u);
  auto done = history[0]["metadata"];
  // Members of the metadata that have nothing to do with runs survive the merge.
  EXPECT_EQ(done["keep"], 1);
  EXPECT_EQ(done["agentExecutionId"], "r1");
  EXPECT_EQ(done["agentRunSummary"]["status"], "completed");
  // The snapshot id takes the first 12 characters of the run's hash: 0123456789abcdef gives
  // 0123456789ab.
  EXPECT_EQ(done["agentRunSummary"]["snapshotId"], "snapshot:0123456789ab");
  EXPECT_EQ(done["agentRunSummary"]["messageCount"], 3);
  EXPECT_EQ(done["agentRunSummary"]["retryCount"], 0);
  EXPECT_EQ(done["agentRunSummary"]["usage"]["in"], 1);
  EXPECT_EQ(done["agentRunSummary"]["runtimeSessionId"], "rt-1");
  auto broke = history[1]["metadata"];
  // The error category forced_termination on the run is what selects this code.
  EXPECT_EQ(broke["fault"]["code"], "OVX-AGENT-3103");
  EXPECT_EQ(broke["fault"]["incidentId"], uuid);
  EXPECT_TRUE(broke["agentRunSummary"]["usage"].is_null());
  EXPECT_EQ(broke["agentRunSummary"]["startedAt"], "c");
  // An empty reply without stored blocks gets no content_blocks member, not even an empty list.
  EXPECT_FALSE(history[1].contains("content_blocks"));
  auto stopped = history[2]["metadata"];
  // Status names are translated for the page: settled becomes completed and aborted becomes
  // cancelled. A cancelled run is no failure, so the stored fault is gone.
  EXPECT_EQ(stopped["agentRunSummary"]["status"], "cancelled");
  EXPECT_FALSE(stopped.contains("fault"));
  // Only a reply carries a run's summary.
  EXPECT_FALSE(history[3].contains("metadata"));
}

// A message named by several runs takes them newest first (ties in insertion
// order), each built on what the one before left; runs of messages outside
// the loaded page, or of none, or of another chat session's agent session,
// change nothing.
TEST_F(ChatCommandsTest, HistoryAppliesEveryRunOfAMessageInTurn) {
  session("s", "");
  const std::string failed_id = "7d0c3a52-9f1e-4c2b-8a6d-5e4f3a2b1c0d";
  // The oldest of three replies; with the limit of 2 below it falls outside the page, and its run
  // r6 must not matter.
  message("old", "s", "assistant", "o", "2026-01-01 00:00:01");
  message("b", "s", "assistant", "b", "2026-01-01 00:00:02");
  message("c", "s", "assistant", "c", "2026-01-01 00:00:03");
  // The count of 7 has to pass through all three runs of b to reach the final summary.
  sql("UPDATE chat_messages SET metadata = '{\"agentRunSummary\":{\"messageCount\":7}}' WHERE id = 'b'");
  sql("UPDATE chat_messages SET metadata = '{\"fault\":{\"schemaVersion\":1,\"code\":\"OVX-NET-2002\","
      "\"incidentId\":\"x\"}}' WHERE id = 'c'");
  agent_session();
  // For b the order is r2, r3, r1: the first two share second 09 and keep insertion order, and r1
  // is the oldest, so its values remain. For c the running r5 comes first and clears the stored
  // OVX-NET-2002 fault. The failed run then finds none and builds its own from runtime_protocol.
  // If r5 were skipped, the old network fault would still be there.
  sql("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status,"
      " error_category, started_at, resource_snapshot_hash, created_at) VALUES"
      " ('r1', 'as', 'b', 'p', 'm', 'settled', NULL, NULL, 'abcdef0123456789', '2026-01-01 00:00:05'),"
      " ('r2', 'as', 'b', 'p', 'm', 'failed', 'network', NULL, 'abcdef0123456789', '2026-01-01 00:00:09'),"
      " ('r3', 'as', 'b', 'p', 'm', 'aborted', NULL, NULL, 'abcdef0123456789', '2026-01-01 00:00:09'),"
      " ('" + failed_id + "', 'as', 'c', 'p', 'm', 'failed', 'runtime_protocol', NULL, 'abcdef0123456789',"
      " '2026-01-01 00:00:01'),"
      " ('r5', 'as', 'c', 'p', 'm', 'running', NULL, '2026-01-01 00:00:04', 'abcdef0123456789', '2026-01-01 00:00:02'),"
      " ('r6', 'as', 'old', 'p', 'm', 'failed', NULL, NULL, 'abcdef0123456789', '2026-01-01 00:00:07'),"
      " ('r7', 'as', NULL, 'p', 'm', 'settled', NULL, NULL, 'abcdef0123456789', '2026-01-01 00:00:08')");
  session("t", "");
  // A second chat session with its own agent session. Its runs name b and c and are the newest of
  // all, so they would show up in the result if runs were picked by message id alone.
  sql("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory,"
      " provider_id, resource_snapshot_hash) VALUES ('at', 't', 'rt-2', '/q', '/w', 'orvane', 'h')");
  sql("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status,"
      " resource_snapshot_hash, created_at) VALUES"
      " ('r8', 'at', 'b', 'p', 'm', 'failed', 'abcdef0123456789', '2026-01-01 00:00:10'),"
      " ('r9', 'at', 'c', 'p', 'm', 'settled', 'abcdef0123456789', '2026-01-01 00:00:10')");

  auto history = page_json(call("chat_load_history", {{"sessionId", "s"}, {"limit", 2}}));
  ASSERT_EQ(history.size(), 2u);
  // Builds a whole summary, so that leftovers of an earlier run in other members are noticed too.
  // The fault argument is raw JSON, either null or an object, and is put in without quotes.
  auto summary = [](const std::string& run, const std::string& status, const std::string& started,
                    const std::string& fault, int messages) {
    return R"({"executionId":")" + run + R"(","sessionId":"s","runtimeSessionId":"rt-1",)" +
           R"("snapshotId":"snapshot:abcdef012345","status":")" + status + R"(","startedAt":")" + started +
           R"(","settledAt":null,"durationMs":null,"stopReason":null,"messageCount":)" + std::to_string(messages) +
           R"(,"toolCallCount":0,"compactionCount":0,"retryCount":0,"usage":null,"fault":)" + fault + "}";
  };
  // The last run applied is r1, with its created_at as the start. The failure of r2 leaves no
  // fault behind.
  EXPECT_EQ(history[0]["metadata"],
            Json::parse(R"({"agentExecutionId":"r1","agentRunSummary":)" +
                        summary("r1", "completed", "2026-01-01 00:00:05", "null", 7) + "}"));
  // The fault appears twice, in the metadata and inside the summary, and the two must be equal.
  // Its incidentId is the id of the failed run.
  const std::string fault = R"({"schemaVersion":1,"code":"OVX-AGENT-3102","incidentId":")" + failed_id + R"("})";
  EXPECT_EQ(history[1]["metadata"],
            Json::parse(R"({"agentExecutionId":")" + failed_id + R"(","fault":)" + fault + R"(,"agentRunSummary":)" +
                        summary(failed_id, "failed", "2026-01-01 00:00:01", fault, 0) + "}"));
}

// The page relies on the exact text of each message, member order included:
// each row kind (no run, a run with usage, a failed run with a stored or a new
// fault, a run after tool calls, several runs) against the text the history
// gives for it.
TEST_F(ChatCommandsTest, HistoryTextOfEachKindOfRowIsExact) {
  session("s", "");
  agent_session();
  const std::string uuid = "0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69";
  // The expected field is the complete text of the message. An empty metadata string means that
  // the column is left alone.
  struct Row {
    std::string id, role, metadata, expected;
  };
  // A member that already exists is replaced where it stands, and a new one goes to the end. In
  // "usage" the summary therefore stays between a and z while agentExecutionId follows z; in
  // "error" the old id and the null fault keep their places. The row "stored" keeps its saved
  // OVX-NET-2001 fault, whereas "error" has none and gets one from its run. For "twice" the older
  // run is applied last, so r-first is what remains, with the compactionCount of 2 carried along.
  const Row rows[] = {
      {"none", "assistant", R"({"keep":1})",
       R"({"id":"none","session_id":"s","role":"assistant","content":"text of none","message_kind":"normal",)"
       R"("tool_calls":null,"metadata":{"keep":1},"content_blocks":[{"type":"paragraph","segments":[{"type":"text",)"
       R"("text":"text of none"}]}],"created_at":"2026-01-01T00:00:01Z"})"},
      {"usage", "assistant", R"({"a":1,"agentRunSummary":{"messageCount":4,"toolCallCount":2,"retryCount":1},"z":[1]})",
       R"({"id":"usage","session_id":"s","role":"assistant","content":"text of usage","message_kind":"normal",)"
       R"("tool_calls":null,"metadata":{"a":1,"agentRunSummary":{"executionId":"r-usage","sessionId":"s",)"
       R"("runtimeSessionId":"rt-1","snapshotId":"snapshot:0123456789ab","status":"completed","startedAt":"2026-01-01 00:01:00",)"
       R"("settledAt":"2026-01-01 00:01:01","durationMs":900,"stopReason":"stop","messageCount":4,)"
       R"("toolCallCount":2,"compactionCount":0,"retryCount":1,"usage":{"input":10,"output":3,"cost":0.5},)"
       R"("fault":null},"z":[1],"agentExecutionId":"r-usage"},"content_blocks":[{"type":"paragraph",)"
       R"("segments":[{"type":"text","text":"text of usage"}]}],"created_at":"2026-01-01T00:00:02Z"})"},
      {"stored", "assistant", R"({"fault":{"schemaVersion":1,"code":"OVX-NET-2001","incidentId":"x"},"b":true})",
       R"({"id":"stored","session_id":"s","role":"assistant","content":"text of stored","message_kind":"normal",)"
       R"("tool_calls":null,"metadata":{"fault":{"schemaVersion":1,"code":"OVX-NET-2001","incidentId":"x"},)"
       R"("b":true,"agentExecutionId":"r-stored","agentRunSummary":{"executionId":"r-stored","sessionId":"s",)"
       R"("runtimeSessionId":"rt-1","snapshotId":"snapshot:h","status":"failed","startedAt":"c","settledAt":null,)"
       R"("durationMs":null,"stopReason":"error","messageCount":0,"toolCallCount":0,"compactionCount":0,)"
       R"("retryCount":0,"usage":null,"fault":{"schemaVersion":1,"code":"OVX-NET-2001","incidentId":"x"}}},)"
       R"("content_blocks":[{"type":"paragraph","segments":[{"type":"text","text":"text of stored"}]}],)"
       R"("created_at":"2026-01-01T00:00:03Z"})"},
      {"error", "assistant", R"({"agentExecutionId":"old","fault":null})",
       R"({"id":"error","session_id":"s","role":"assistant","content":"text of error","message_kind":"normal",)"
       R"("tool_calls":null,"metadata":{"agentExecutionId":"0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69",)"
       R"("fault":{"schemaVersion":1,"code":"OVX-LLM-2201","incidentId":"0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69"},)"
       R"("agentRunSummary":{"executionId":"0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69","sessionId":"s",)"
       R"("runtimeSessionId":"rt-1","snapshotId":"snapshot:fedcba987654","status":"failed","startedAt":"2026-01-01 00:01:59",)"
       R"("settledAt":"2026-01-01 00:02:00","durationMs":5,"stopReason":null,"messageCount":0,"toolCallCount":0,)"
       R"("compactionCount":0,"retryCount":0,"usage":null,"fault":{"schemaVersion":1,"code":"OVX-LLM-2201",)"
       R"("incidentId":"0b6f5c2e-3c1a-4b7e-9a55-1f2d3c4b5a69"}}},"content_blocks":[{"type":"paragraph",)"
       R"("segments":[{"type":"text","text":"text of error"}]}],"created_at":"2026-01-01T00:00:04Z"})"},
      {"tools", "assistant", "",
       R"({"id":"tools","session_id":"s","role":"assistant","content":"text of tools","message_kind":"normal",)"
       R"("tool_calls":[{"id":"t1","name":"read","arguments":{"path":"/a"}}],"metadata":{"agentExecutionId":"r-tools",)"
       R"("agentRunSummary":{"executionId":"r-tools","sessionId":"s","runtimeSessionId":"rt-1","snapshotId":"snapshot:aaaaaaaaaaaa",)"
       R"("status":"running","startedAt":"2026-01-01 00:03:00","settledAt":null,"durationMs":null,)"
       R"("stopReason":null,"messageCount":0,"toolCallCount":0,"compactionCount":0,"retryCount":0,)"
       R"("usage":{},"fault":null}},"content_blocks":[{"type":"paragraph","segments":[]}],"token_usage":{"input":5},)"
       R"("reasoning_duration_ms":1200,"feedback":"up","created_at":"2026-01-01T00:00:05Z"})"},
      {"user", "user", "",
       R"({"id":"user","session_id":"s","role":"user","content":"text of user","message_kind":"normal",)"
       R"("tool_calls":null,"created_at":"2026-01-01T00:00:06Z"})"},
      {"twice", "assistant", R"({"agentRunSummary":{"compactionCount":2}})",
       R"({"id":"twice","session_id":"s","role":"assistant","content":"text of twice","message_kind":"normal",)"
       R"("tool_calls":null,"metadata":{"agentRunSummary":{"executionId":"r-first","sessionId":"s",)"
       R"("runtimeSessionId":"rt-1","snapshotId":"snapshot:b","status":"cancelled","startedAt":"2026-01-01 00:04:00",)"
       R"("settledAt":null,"durationMs":null,"stopReason":"aborted","messageCount":0,"toolCallCount":0,)"
       R"("compactionCount":2,"retryCount":0,"usage":null,"fault":null},"agentExecutionId":"r-first"},)"
       R"("content_blocks":[{"type":"paragraph","segments":[{"type":"text","text":"text of twice"}]}],)"
       R"("created_at":"2026-01-01T00:00:07Z"})"},
  };
  int second = 0;
  for (const auto& row : rows) {
    // The time is "0" plus one digit, so the table can hold nine rows before the seconds become
    // invalid. Rising times also make the history return the rows in table order, which the
    // comparison by index needs.
    message(row.id, "s", row.role, "text of " + row.id, "2026-01-01 00:00:0" + std::to_string(++second));
    if (!row.metadata.empty()) sql("UPDATE chat_messages SET metadata = '" + row.metadata + "' WHERE id = '" + row.id + "'");
  }
  // These columns are filled in for one row alone. Its stored blocks hold an empty paragraph
  // although the content has text, so the expected output shows that stored blocks win over blocks
  // made from the text.
  sql("UPDATE chat_messages SET tool_calls = '[{\"id\":\"t1\",\"name\":\"read\",\"arguments\":{\"path\":\"/a\"}}]',"
      " content_blocks = '[{\"type\":\"paragraph\",\"segments\":[]}]', token_usage = '{\"input\":5}',"
      " reasoning_duration_ms = 1200 WHERE id = 'tools'");
  sql("INSERT INTO chat_message_feedback (message_id, session_id, rating) VALUES ('tools', 's', 'up')");
  // The usage column is tested in several states: an object is passed on in its own member order,
  // an empty object stays {}, and the text 'broken' becomes null. Short hashes such as 'h' and 'b'
  // are used whole. The rate_limited category gives OVX-LLM-2201, while r-first has the category
  // cancelled but gets no fault, because its status is aborted.
  sql("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status,"
      " stop_reason, error_category, usage_json, duration_ms, started_at, completed_at, resource_snapshot_hash,"
      " created_at) VALUES"
      " ('r-usage', 'as', 'usage', 'p', 'm', 'settled', 'stop', NULL, '{\"input\":10,\"output\":3,\"cost\":0.5}', 900,"
      " '2026-01-01 00:01:00', '2026-01-01 00:01:01', '0123456789abcdef', '2026-01-01 00:00:59'),"
      " ('r-stored', 'as', 'stored', 'p', 'm', 'failed', 'error', 'network', NULL, NULL, NULL, NULL, 'h', 'c'),"
      " ('" + uuid + "', 'as', 'error', 'p', 'm', 'failed', NULL, 'rate_limited', 'broken', 5, NULL,"
      " '2026-01-01 00:02:00', 'fedcba9876543210', '2026-01-01 00:01:59'),"
      " ('r-tools', 'as', 'tools', 'p', 'm', 'running', NULL, NULL, '{}', NULL, '2026-01-01 00:03:00', NULL,"
      " 'aaaaaaaaaaaaaaaa', '2026-01-01 00:03:00'),"
      " ('r-first', 'as', 'twice', 'p', 'm', 'aborted', 'aborted', 'cancelled', NULL, NULL, NULL, NULL, 'b', '2026-01-01 00:04:00'),"
      " ('r-second', 'as', 'twice', 'p', 'm', 'settled', 'stop', NULL, '[1]', 7, NULL, NULL, 'b', '2026-01-01 00:05:00')");
  auto answer = call("chat_load_history", {{"sessionId", "s"}, {"limit", 10}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Stops here on a wrong count, since the loop would otherwise read past the end. The raw answer
  // is used rather than page_json, as its member order is part of what is compared.
  ASSERT_EQ(answer.value.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(answer.value[i].dump(), rows[i].expected);
  }
}

TEST_F(ChatCommandsTest, RatingsAreOwnerScopedAndAudited) {
  session("s", "");
  session("other", "V");
  message("reply", "s", "assistant", "answer");
  message("question", "s", "user", "q");
  message("foreign", "other", "assistant", "theirs");
  struct Case {
    std::string id;
    Json rating;
    bool ok;
    std::string stored;  // rating after the call, "NULL" when none
  };
  // The cases run in order on the same reply: a trimmed "up" is stored, the refused "UP" leaves it
  // alone, "down" replaces it, and an empty string or null removes it. A user message, a reply in
  // V's session and a blank id are refused.
  const Case cases[] = {
      {"reply", "  up ", true, "up"},     {"reply", "UP", false, "up"},       {"reply", "down", true, "down"},
      {"reply", "", true, "NULL"},        {"reply", nullptr, true, "NULL"},   {"question", "up", false, "NULL"},
      {"foreign", "up", false, "NULL"},   {"   ", "up", false, "NULL"},
  };
  for (const auto& c : cases) {
    auto answer = call("chat_set_message_feedback", {{"messageId", c.id}, {"rating", c.rating}});
    EXPECT_EQ(answer.ok, c.ok) << c.id << " " << c.rating.dump();
    if (!c.ok) {
      // Refused ratings are reported as a storage fault, also where the input itself is wrong;
      // this differs from the title commands, which report validation.
      EXPECT_EQ(fault_code(answer), "OVX-STORAGE-4103");
      EXPECT_EQ(events->last_fault()["operation"], "chat.feedback.save");
      EXPECT_EQ(events->last_fault()["source_kind"], "storage");
    }
    // A blank id has no row of its own, so the check looks at "reply" instead, whose rating was
    // removed by the cases before and must still be absent.
    std::string id = c.id == "   " ? "reply" : c.id;
    auto rating = column("SELECT rating FROM chat_message_feedback WHERE message_id = '" + id + "'");
    EXPECT_EQ(rating.empty() ? "NULL" : rating[0], c.stored) << c.id << " " << c.rating.dump();
  }
  // Four calls were accepted: up, down, the empty string and null. Removing a rating that was
  // already gone is recorded too, and refused calls leave no entry.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'chat.message_feedback'"), "4");
  // The first entry holds the trimmed rating "up", not the text with blanks that was sent.
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'chat.message_feedback' ORDER BY rowid LIMIT 1"),
            R"({"message_id":"reply","rating":"up","session_id":"s"})");
  // Rated again after the audit count was taken, so this call does not disturb it. The history
  // must then carry the new rating with the reply.
  call("chat_set_message_feedback", {{"messageId", "reply"}, {"rating", "down"}});
  auto history = page_json(call("chat_load_history", {{"sessionId", "s"}, {"limit", 10}}));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], "reply");
  EXPECT_EQ(history[0]["feedback"], "down");
}

}  // namespace
