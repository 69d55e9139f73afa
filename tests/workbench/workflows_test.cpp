// The workflow queries and the overview figures through the dispatcher, on
// rows seeded the way the workflow designer writes them.
#include "workbench/workbench_test_support.hpp"

namespace orvane::testing {
namespace {

// Seeds workflow rows with plain SQL and checks what the workflow queries make of them, including
// drafts that are missing, malformed or only partly usable. Each test inserts its rows first, then
// calls a command by name and compares the answer. Answers read through ordered keep their member
// order, so keys_of and dump check the order of the keys as well as the values. The last test
// needs no rows, since the overview figures it reads are constants.
class WorkflowQueriesTest : public WorkbenchTest {
 protected:
  // `draft` is an SQL expression (NULL or a quoted text).
  void workflow(const std::string& id, const std::string& updated_at, int preset, const std::string& status,
                const std::string& draft = "NULL", const std::string& extra_columns = "",
                const std::string& extra_values = "") {
    // Everything is spliced into the statement as text. The id and status get their quotes here,
    // while updated_at, draft and extra_values are SQL, so the caller supplies quotes for
    // literals. Both extra strings must begin with a comma and name as many values as columns.
    sql("INSERT INTO workflows (id, name, description, is_preset, status, draft_document, created_at, updated_at" +
        extra_columns + ") VALUES ('" + id + "', 'name-" + id + "', NULL, " + std::to_string(preset) + ", '" + status +
        "', " + draft + ", '2026-01-01 00:00:00', " + updated_at + extra_values + ")");
  }
};

TEST_F(WorkflowQueriesTest, ListsPresetsFirstWithStatusAndStoredNodeCount) {
  EXPECT_EQ(ok("workflow_list"), ipc::Json::array());
  sql("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'Project One', '/tmp/p1')");
  sql("INSERT INTO chat_sessions (id, title, project_id) VALUES ('s1', 't', 'p1')");
  // All three array elements count for the list, the empty object and the bare number too, hence
  // the nodeCount of 3 below. The project name is reached in two steps: the workflow's creating
  // session s1, then that session's project p1.
  workflow("recent", "datetime('now', '-1 second')", 0, "", R"('{"nodes":[{"id":"a"},{},5]}')",
           ", created_from_chat_session_id", ", 's1'");
  // The preset's updated_at is decades older than the other row's, so it can come first only
  // because presets sort ahead of the date. Its draft is not JSON, which must give a node count of
  // 0 and not fail the whole list.
  workflow("old-preset", "'2000-01-01 00:00:00'", 1, "published", "'not json'");

  auto listed = ordered("workflow_list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "old-preset");
  EXPECT_EQ(listed[0]["nodeCount"], 0);
  EXPECT_EQ(listed[0]["status"], "published");
  EXPECT_EQ(listed[0]["projectName"], nullptr);
  const auto& recent = listed[1];
  EXPECT_EQ(keys_of(recent), (std::vector<std::string>{"id", "name", "description", "isPreset", "templateStatus",
                                                        "nodeCount", "runs", "avgDuration", "lastRun", "status",
                                                        "projectName"}));
  // templateStatus repeats the stored column, even when empty, while status turns an empty column
  // into "idle". A stored "published" passes through, as the preset row shows.
  EXPECT_EQ(recent["templateStatus"], "");
  EXPECT_EQ(recent["status"], "idle");
  EXPECT_EQ(recent["nodeCount"], 3);
  EXPECT_EQ(recent["isPreset"], false);
  EXPECT_EQ(recent["projectName"], "Project One");
  EXPECT_EQ(recent["runs"], 0);
}

// The last run is the start of the newest run on files: its prompt, stored as
// a user message in one of the workflow's sessions. Other messages of those
// sessions (the chat about the workflow) are no runs.
TEST_F(WorkflowQueriesTest, ListsTheStartOfTheNewestRunOnFilesAsTheLastRun) {
  // Neither row is a preset, so the later updated_at puts "ran" at index 0 and "never" at index 1.
  workflow("ran", "'2026-01-02 00:00:00'", 0, "draft");
  workflow("never", "'2026-01-01 00:00:00'", 0, "draft");
  sql("INSERT INTO chat_sessions (id, title, workflow_id) VALUES ('run-1', 't', 'ran'), ('chat-1', 't', 'ran'), "
      "('chat-2', 't', 'never')");
  const std::string head = "请在当前项目目录的真实文件上执行工作流「name-ran」。\n像真实员工一样";
  // Only m1 and m2 are runs, and m2 is the newer. The later rows each miss one condition: m3 has
  // the prompt but not the user role, m4 is a user message with other text, and m5 has the prompt
  // behind a prefix instead of at the start.
  sql("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES "
      "('m1', 'run-1', 'user', '" + head + "', '2026-03-04 05:06:07'), "
      "('m2', 'run-1', 'user', '" + head + "', '2026-03-05 08:09:10'), "
      "('m3', 'run-1', 'assistant', '" + head + "', '2026-03-06 00:00:00'), "
      "('m4', 'chat-1', 'user', '改一下第二步', '2026-03-07 00:00:00'), "
      "('m5', 'chat-2', 'user', '说明：" + head + "', '2026-03-07 00:00:00')");

  auto listed = ordered("workflow_list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "ran");
  // The stored "2026-03-05 08:09:10" comes back with a T and a Z. A workflow without runs gives
  // null, not an empty string.
  EXPECT_EQ(listed[0]["lastRun"], "2026-03-05T08:09:10Z");
  EXPECT_EQ(listed[1]["lastRun"], nullptr);
}

TEST_F(WorkflowQueriesTest, DetailKeepsUsableNodesAndEdgesOfTheDraft) {
  // Eight entries are stored, and the empty object and the 5 have no id, so six nodes remain. The
  // other entries vary one thing at a time: the type member, the spelling of the approval flag,
  // and a flag given as text.
  const std::string draft = R"('{"nodes":[{"id":"a"},{},5,)"
                            R"({"id":"n","node_type":"llm"},{"id":"t","node_type":"llm","type":7},)"
                            R"({"id":"snake","requires_approval":true,"sub":"s"},{"id":"camel","requiresApproval":true},)"
                            R"({"id":"text","requires_approval":"true"}],)"
                            R"("connections":[{"from":"a","to":"n","label":"x"},{"from":"a"}],"zeta":1,"alpha":2}')";
  workflow("w", "datetime('now')", 0, "", draft);

  auto detail = ordered("workflow_get_detail", {{"workflowId", "w"}});
  EXPECT_EQ(keys_of(detail),
            (std::vector<std::string>{"id", "name", "description", "isPreset", "templateStatus", "nodeCount", "runs",
                                      "avgDuration", "lastRun", "status", "projectName", "workflowStatus",
                                      "draftRevisionId", "publishedRevisionId", "linkedChatSessionId",
                                      "draftDocument", "nodes", "edges", "revisions"}));
  EXPECT_EQ(detail["workflowStatus"], "");
  EXPECT_EQ(detail["status"], "idle");
  // Here the count covers the usable nodes only, whereas the list counts each stored element.
  EXPECT_EQ(detail["nodeCount"], 6);
  const auto& nodes = detail["nodes"];
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[0].dump(), R"({"id":"a","label":"","type":"deterministic","status":"idle","sub":null})");
  // Without a type member, node_type supplies both the type and the label.
  EXPECT_EQ(nodes[1].dump(), R"({"id":"n","label":"llm","type":"llm","status":"idle","sub":null})");
  // A type member that is not text gives "deterministic" and does not fall back to node_type; the
  // label still comes from node_type.
  EXPECT_EQ(nodes[2].dump(), R"({"id":"t","label":"llm","type":"deterministic","status":"idle","sub":null})");
  EXPECT_EQ(nodes[3].dump(), R"({"id":"snake","label":"","type":"deterministic","status":"paused","sub":"s"})");
  // The designer stores the flag in camel case; its steps show paused too.
  EXPECT_EQ(nodes[4]["status"], "paused");
  // Only a boolean true pauses a step; the text "true" leaves it idle.
  EXPECT_EQ(nodes[5]["status"], "idle");
  // The connection without a "to" is dropped, and the label of the kept one is not passed on.
  EXPECT_EQ(detail["edges"].dump(), R"([{"from":"a","to":"n"}])");
  // Generic members keep their content with sorted keys.
  EXPECT_EQ(keys_of(detail["draftDocument"]), (std::vector<std::string>{"alpha", "connections", "nodes", "zeta"}));
  EXPECT_EQ(detail["linkedChatSessionId"], nullptr);
  EXPECT_EQ(detail["revisions"], ipc::AnswerJson::array());
}

TEST_F(WorkflowQueriesTest, DetailOfAMissingOrUnusableDraftServesAFreshDocument) {
  workflow("null-draft", "datetime('now')", 0, "draft");
  workflow("array-draft", "datetime('now')", 0, "draft", R"('[{"id":"a"}]')");
  sql("UPDATE workflows SET description = 'about' WHERE id = 'null-draft'");

  auto fresh = ordered("workflow_get_detail", {{"workflowId", "null-draft"}});
  // A NULL draft is replaced by a default document that takes its name and description from the
  // row's columns, which is why the description was set above.
  EXPECT_EQ(fresh["draftDocument"].dump(),
            R"({"connections":[],"description":"about","name":"name-null-draft","nodes":[],"openQuestions":[],)"
            R"("settings":{},"tests":[]})");
  EXPECT_EQ(fresh["nodes"], ipc::AnswerJson::array());
  EXPECT_EQ(fresh["edges"], ipc::AnswerJson::array());

  auto array = ordered("workflow_get_detail", {{"workflowId", "array-draft"}});
  // An array is valid JSON, so it is served as stored and not replaced, but it yields no nodes
  // even though its element has an id.
  EXPECT_EQ(array["draftDocument"].dump(), R"([{"id":"a"}])");
  EXPECT_EQ(array["nodeCount"], 0);

  EXPECT_EQ(error_text("workflow_get_detail", {{"workflowId", "nope"}}),
            "no rows returned by a query that expected to return at least one row");
  // The id is bound as given: no trimming.
  EXPECT_EQ(error_text("workflow_get_detail", {{"workflowId", " null-draft"}}),
            "no rows returned by a query that expected to return at least one row");
  expect_refused("workflow_get_detail", ipc::Json::object());
  expect_refused("workflow_get_detail", {{"workflowId", 5}});
}

TEST_F(WorkflowQueriesTest, DetailListsRevisionsNewestFirstAndTheLinkedSession) {
  // Both pointers name the middle revision, so the two flags can only come from the pointers and
  // not from the highest version. The creating session has no row of its own here; its id is
  // reported as stored.
  workflow("w", "datetime('now')", 0, "draft", "NULL", ", current_draft_revision_id, current_published_revision_id, created_from_chat_session_id",
           ", 'r2', 'r2', 'creator'");
  for (int v = 1; v <= 3; ++v) {
    std::string n = std::to_string(v);
    // Only version 1 gets a note. The loop number is also the last digit of the day, so this date
    // pattern holds for single digits only.
    sql("INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json, note, created_at) VALUES ('r" +
        n + "', 'w', " + n + ", '{}', " + (v == 1 ? "'first'" : "NULL") + ", '2026-01-0" + n + " 00:00:00')");
  }
  auto detail = ordered("workflow_get_detail", {{"workflowId", "w"}});
  const auto& revisions = detail["revisions"];
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions[0].dump(),
            R"({"id":"r3","versionNumber":3,"note":null,"sourceChatSessionId":null,"createdAt":"2026-01-03 00:00:00",)"
            R"("isCurrentDraft":false,"isPublished":false})");
  EXPECT_EQ(revisions[1]["id"], "r2");
  EXPECT_EQ(revisions[1]["isCurrentDraft"], true);
  EXPECT_EQ(revisions[1]["isPublished"], true);
  EXPECT_EQ(revisions[2]["note"], "first");
  EXPECT_EQ(revisions[2]["isCurrentDraft"], false);
  EXPECT_EQ(detail["draftRevisionId"], "r2");
  // No chat session points at it: the creating session is the link.
  EXPECT_EQ(detail["linkedChatSessionId"], "creator");

  // Sessions that point at the workflow take precedence over the creating one, and among them the
  // latest updated_at wins.
  sql("INSERT INTO chat_sessions (id, title, workflow_id, updated_at) VALUES ('older', 't', 'w', '2026-01-01 00:00:00'),"
      " ('newer', 't', 'w', '2026-02-01 00:00:00')");
  EXPECT_EQ(ordered("workflow_get_detail", {{"workflowId", "w"}})["linkedChatSessionId"], "newer");
}

TEST_F(WorkflowQueriesTest, OverviewIsFixedZeros) {
  auto stats = ordered("overview_get_stats");
  // Comparing the dumped text also fixes the number kinds: rates are written 0.0 and the other
  // figures 0. Each spark series has seven entries.
  EXPECT_EQ(stats.dump(),
            R"({"totalProcessed":0,"ruleHitRate":0.0,"openTasks":0,"cashOnHand":0,)"
            R"("totalProcessedSpark":[0,0,0,0,0,0,0],"ruleHitSpark":[0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
            R"("openTasksSpark":[0,0,0,0,0,0,0],"cashSpark":[0,0,0,0,0,0,0]})");
}

}  // namespace
}  // namespace orvane::testing
