// The review queue view, one node's history and the approve and reject
// decisions through the dispatcher, with their audit rows.
#include "workbench/workbench_test_support.hpp"

#include <fmt/format.h>

namespace orvane::testing {
namespace {

// Seeds queue items and user nodes with direct SQL, then reads them back through the view and
// history commands or decides them with approve and reject. An item points to its node by id
// alone, and the node's kind determines how the item is shown. Decisions are checked twice, in the
// queue row and in the audit log, because a failed or empty call must leave no audit row.
class ReviewQueueTest : public WorkbenchTest {
 protected:
  // The arguments are spliced into the statement, so none may contain a single quote. The creation
  // time is always explicit since the views sort by it, and the output is fixed to a small object
  // that the history test expects back as text.
  void item(const std::string& id, const std::string& node, const std::string& status, const std::string& created) {
    sql("INSERT INTO script_review_queue (id, audit_id, node_id, output_data, status, created_at) VALUES ('" + id +
        "', 'audit', '" + node + "', '{\"x\":1}', '" + status + "', '" + created + "')");
  }
  // Only the kind varies between nodes; the view derives an item's type and risk from it.
  void user_node(const std::string& id, const std::string& kind) {
    sql("INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by) VALUES ('" + id +
        "', 'n', '" + kind + "', 's', '{}', '{}', 'agent')");
  }
  // Keeps the order of the answer, so comparing the result checks sorting as well as membership.
  std::vector<std::string> item_ids(const ipc::Json& payload) {
    std::vector<std::string> ids;
    for (const auto& i : payload["items"]) ids.push_back(i["id"]);
    return ids;
  }
};

TEST_F(ReviewQueueTest, PendingViewAndPerNodeView) {
  user_node("script-node", "script");
  user_node("rule-node", "dsl");
  item("p", "script-node", "pending", "2026-01-03 00:00:00");
  item("ok", "script-node", "approved", "2026-01-02 00:00:00");
  item("no", "script-node", "rejected", "2026-01-01 00:00:00");
  item("rule", "rule-node", "pending", "2026-01-04 00:00:00");
  // No user node exists under this id. The item must still be listed, as deterministic with medium
  // risk, so the view cannot depend on finding the node.
  item("gone", "deleted-node", "pending", "2026-01-05 00:00:00");

  auto pending = ordered("review_get_data");
  EXPECT_EQ(keys_of(pending), (std::vector<std::string>{"items", "columns"}));
  // The approved and rejected items are left out. The remaining three come newest first: gone,
  // rule, p.
  ASSERT_EQ(pending["items"].size(), 3u);
  EXPECT_EQ(pending["items"][0].dump(),
            R"({"id":"gone","time":"2026-01-05 00:00:00","node":"deleted-node","type":"deterministic",)"
            R"("source":"script_review_queue","assignee":"user","risk":"med","state":"pending_review"})");
  EXPECT_EQ(pending["items"][1]["type"], "deterministic");
  EXPECT_EQ(pending["items"][2]["id"], "p");
  // The script kind is what makes an item LLM with high risk; the dsl node's item above is
  // deterministic.
  EXPECT_EQ(pending["items"][2]["type"], "LLM");
  EXPECT_EQ(pending["items"][2]["risk"], "high");

  const auto& columns = pending["columns"];
  ASSERT_EQ(columns.size(), 7u);
  EXPECT_EQ(columns[0].dump(), R"({"key":"time","title":"时间","dataIndex":"time","render":"date","width":160})");
  EXPECT_EQ(columns[6].dump(), R"({"key":"state","title":"状态","dataIndex":"state","render":"chip","width":120})");
  EXPECT_EQ(columns[5]["width"], 96);

  auto per_node = ok("review_get_data", {{"nodeId", "script-node"}});
  // Naming a node lifts the pending filter, so decided items appear too. Their state is the stored
  // status, while pending is shown as pending_review.
  EXPECT_EQ(item_ids(per_node), (std::vector<std::string>{"p", "ok", "no"}));
  EXPECT_EQ(per_node["items"][1]["state"], "approved");
  EXPECT_EQ(per_node["items"][2]["state"], "rejected");
  // The empty id is a node id like any other, not the pending view.
  EXPECT_EQ(ok("review_get_data", {{"nodeId", ""}})["items"], ipc::Json::array());
}

TEST_F(ReviewQueueTest, PendingViewHoldsThe200Newest) {
  std::string values;
  for (int i = 0; i < 250; ++i) {
    if (i > 0) values += ", ";
    // Items are one second apart, with i split into minutes and seconds: i249 gets 00:04:09. The
    // doubled braces are how fmt writes a literal {}.
    values += fmt::format("('i{:03}', 'a', 'n', '{{}}', 'pending', '2026-01-01 00:{:02}:{:02}')", i, i / 60, i % 60);
  }
  sql("INSERT INTO script_review_queue (id, audit_id, node_id, output_data, status, created_at) VALUES " + values);
  auto ids = item_ids(ok("review_get_data"));
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "i249");
  // The 200 newest run from i249 down to i050, since 249 - 199 = 50; the 50 oldest are cut off.
  EXPECT_EQ(ids.back(), "i050");
}

TEST_F(ReviewQueueTest, HistoryIsNewestFirstWithItsLimit) {
  // Odd numbers are approved and even ones pending, so the history has to mix statuses to return
  // them in plain time order.
  for (int i = 0; i < 12; ++i)
    item(fmt::format("h{:02}", i), "n", i % 2 ? "approved" : "pending", fmt::format("2026-01-01 00:00:{:02}", i));
  // Two items share the latest second, and tie-b must come first although tie-a was inserted after
  // it.
  item("tie-b", "n", "pending", "2026-01-01 00:00:30");
  item("tie-a", "n", "pending", "2026-01-01 00:00:30");

  auto history = ordered("list_script_review_history", {{"nodeId", "n"}});
  // There are 12 + 2 = 14 rows, so a size of 10 shows the default limit.
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history[0]["id"], "tie-b");
  EXPECT_EQ(history[1]["id"], "tie-a");
  // The output stays a string holding JSON and is not expanded into an object. The review fields
  // are null because the approved status was seeded directly, without a decision.
  EXPECT_EQ(history[2].dump(),
            R"({"id":"h11","status":"approved","reviewed_by":null,"review_notes":null,)"
            R"("created_at":"2026-01-01 00:00:11","reviewed_at":null,"output_data":"{\"x\":1}"})");
  // Zero is a real limit that gives an empty list; it does not fall back to the default of 10.
  EXPECT_EQ(ok("list_script_review_history", {{"nodeId", "n"}, {"limit", 0}}), ipc::Json::array());
  EXPECT_EQ(ok("list_script_review_history", {{"nodeId", "n"}, {"limit", 100}}).size(), 14u);
  expect_refused("list_script_review_history", {{"nodeId", "n"}, {"limit", -1}});
  expect_refused("list_script_review_history", {{"nodeId", "n"}, {"limit", 1.5}});
  expect_refused("list_script_review_history", {{"limit", 3}});
}

TEST_F(ReviewQueueTest, ApproveRunsEveryIdAndAuditsTheCallOnce) {
  item("a", "n", "pending", "2026-01-01 00:00:00");
  // An empty list succeeds but decides nothing, so it writes no audit row.
  EXPECT_EQ(ok("review_approve", {{"ids", ipc::Json::array()}}), nullptr);
  EXPECT_TRUE(audits("review.approve").empty());

  // A repeated id is neither dropped nor refused: the second pass finds the item already approved
  // and still succeeds. The single audit row counts ids as given, hence 2.
  EXPECT_EQ(ok("review_approve", {{"ids", {"a", "a"}}}), nullptr);
  EXPECT_EQ(audits("review.approve"), (std::vector<std::string>{R"({"count":2,"ids":["a","a"]})"}));
  EXPECT_EQ(scalar("SELECT status || '/' || reviewed_by FROM script_review_queue WHERE id = 'a'"), "approved/user");
  expect_refused("review_approve", ipc::Json::object());
  expect_refused("review_approve", {{"ids", "a"}});
}

TEST_F(ReviewQueueTest, RejectStoresTheReasonAndApprovingAgainClearsIt) {
  item("r", "n", "pending", "2026-01-01 00:00:00");
  EXPECT_EQ(ok("review_reject", {{"ids", {"r"}}}), nullptr);
  // Two quotes from quote() mean an empty text, not NULL. The audit row, by contrast, records the
  // missing reason as null.
  EXPECT_EQ(scalar("SELECT quote(review_notes) FROM script_review_queue WHERE id = 'r'"), "''");
  EXPECT_EQ(audits("review.reject"), (std::vector<std::string>{R"({"count":1,"ids":["r"],"reason":null})"}));

  // An item that is already rejected can be decided again, and the new reason replaces the stored
  // one.
  EXPECT_EQ(ok("review_reject", {{"ids", {"r"}}, {"reason", "wrong total"}}), nullptr);
  EXPECT_EQ(scalar("SELECT review_notes FROM script_review_queue WHERE id = 'r'"), "wrong total");
  // Moves the stamp far back, so the approval's new time differs even if both decisions fall in
  // the same second.
  sql("UPDATE script_review_queue SET reviewed_at = '2000-01-01 00:00:00' WHERE id = 'r'");

  EXPECT_EQ(ok("review_approve", {{"ids", {"r"}}}), nullptr);
  // quote() is needed for the cleared notes: joining a bare NULL with || would make the whole
  // result NULL.
  EXPECT_EQ(scalar("SELECT status || '/' || quote(review_notes) FROM script_review_queue WHERE id = 'r'"),
            "approved/NULL");
  EXPECT_NE(scalar("SELECT reviewed_at FROM script_review_queue WHERE id = 'r'"), "2000-01-01 00:00:00");
}

TEST_F(ReviewQueueTest, AStoppedWriteActorFailsTheDecisionWithoutAudit) {
  item("a", "n", "pending", "2026-01-01 00:00:00");
  // The item is seeded before the writer is closed. If closing timed out, the checks below would
  // prove nothing, so the test stops here.
  ASSERT_TRUE(engine->writer().close_and_wait(std::chrono::seconds(5)));
  EXPECT_EQ(error_text("review_approve", {{"ids", {"a"}}}), "write-actor 通道关闭");
  // The decision goes through the write actor, so with that closed the item stays pending and no
  // audit row claims otherwise.
  EXPECT_EQ(scalar("SELECT status FROM script_review_queue WHERE id = 'a'"), "pending");
  EXPECT_TRUE(audits("review.approve").empty());
}

}  // namespace
}  // namespace orvane::testing
