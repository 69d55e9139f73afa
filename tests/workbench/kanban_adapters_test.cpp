// The kanban board, the task move with its audit row, and the data adapters,
// through the dispatcher.
#include "workbench/workbench_test_support.hpp"

namespace orvane::testing {
namespace {

using KanbanAdaptersTest = WorkbenchTest;

// Stored column definitions are read leniently in shape but replaced as a whole when one entry
// cannot be read. The default list is checked in full first, while there is no board, and then
// serves as the expected value for the unreadable cases.
TEST_F(KanbanAdaptersTest, BoardColumnsComeFromTheOldestBoardOrTheDefaults) {
  auto empty = ordered("kanban_get_columns");
  EXPECT_EQ(keys_of(empty), (std::vector<std::string>{"columns", "tasks"}));
  EXPECT_EQ(empty["columns"].dump(),
            R"([{"id":"todo","title":"待处理","accent":"warn"},{"id":"doing","title":"进行中","accent":"info"},)"
            R"({"id":"review","title":"待审核","accent":"accent"},{"id":"done","title":"已完成","accent":"success"}])");
  EXPECT_EQ(empty["tasks"], ipc::AnswerJson::array());

  struct Case {
    std::string columns;
    std::string expected;
  };
  const std::string defaults = empty["columns"].dump();
  // An empty list is a valid choice and stays empty, but text that is not JSON, or one column
  // without a title, brings back all four defaults. In the last case keys may come in any order,
  // unknown ones are dropped, and a column may also be an array of id, title and an optional
  // accent, which becomes null when absent.
  const Case cases[] = {
      {"[]", "[]"},
      {"not json", defaults},
      {R"([{"id":"x"}])", defaults},
      {R"([{"title":"T","id":"a","extra":1},["b","B"],["c","C",null],["d","D","info"]])",
       R"([{"id":"a","title":"T","accent":null},{"id":"b","title":"B","accent":null},)"
       R"({"id":"c","title":"C","accent":null},{"id":"d","title":"D","accent":"info"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    // Each case needs a clean table, because the same two board ids are inserted again.
    sql("DELETE FROM boards");
    // The newer board goes in first and holds an empty list, so picking a board by insertion order
    // or by latest date would answer [] in the last three cases.
    sql("INSERT INTO boards (id, name, columns, created_at) VALUES ('newer', 'n', '[]', '2026-02-01 00:00:00')");
    auto conn = storage::testing::open_db(engine->db_path());
    auto stmt = conn.prepare("INSERT INTO boards (id, name, columns, created_at) VALUES ('oldest', 'o', ?, '2026-01-01')");
    ASSERT_TRUE(stmt.has_value());
    // Binding the text lets the JSON go in exactly as written, with no SQL quoting.
    ASSERT_TRUE(stmt->bind_text(1, c.columns).has_value());
    ASSERT_TRUE(stmt->run().has_value());
    EXPECT_EQ(ordered("kanban_get_columns")["columns"].dump(), c.expected);
  }
}

TEST_F(KanbanAdaptersTest, TasksOfEveryBoardNewestFirstWithLabelsAndDetail) {
  // The rows span two boards and each has its own date, so newest first gives p5, p2, p1, p0, pm.
  // Their details cover a full object, a description of the wrong type, text that is not JSON,
  // NULL and an array; none of these may make the call fail.
  sql(R"(INSERT INTO tasks (id, board_id, source_node_id, title, detail, status, priority, created_at) VALUES
      ('p5', 'b1', 'node-1', 't5', '{"description":"d","workflow_id":"w"}', 'nowhere', 5, '2026-01-05'),
      ('p2', 'b2', NULL, 't2', '{"description":3}', 'todo', 2, '2026-01-04'),
      ('p1', 'b1', NULL, 't1', 'not json', 'todo', 1, '2026-01-03'),
      ('p0', 'b1', NULL, 't0', NULL, 'todo', 0, '2026-01-02'),
      ('pm', 'b1', NULL, 'tm', '[]', 'todo', -3, '2026-01-01'))");
  auto tasks = ordered("kanban_get_columns")["tasks"];
  ASSERT_EQ(tasks.size(), 5u);
  std::vector<std::string> labels;
  for (const auto& t : tasks) labels.push_back(t["priority"]);
  // Priorities 5, 2, 1, 0 and -3 in that order: 5 and 2 both become P0, 1 becomes P1, and 0 and -3
  // both become P2. A larger stored number thus means a smaller label.
  EXPECT_EQ(labels, (std::vector<std::string>{"P0", "P0", "P1", "P2", "P2"}));
  EXPECT_EQ(keys_of(tasks[0]), (std::vector<std::string>{"id", "columnId", "title", "description", "priority",
                                                          "nodeId", "workflowId", "createdAt", "updatedAt"}));
  // The status is passed on as columnId even though no column has that id.
  EXPECT_EQ(tasks[0]["columnId"], "nowhere");
  EXPECT_EQ(tasks[0]["description"], "d");
  EXPECT_EQ(tasks[0]["workflowId"], "w");
  EXPECT_EQ(tasks[0]["nodeId"], "node-1");
  // A description that is a number reads as null instead of being turned into text; the next task
  // has the same result from a detail that is not JSON.
  EXPECT_EQ(tasks[1]["description"], nullptr);
  EXPECT_EQ(tasks[2]["description"], nullptr);
  EXPECT_EQ(tasks[3]["workflowId"], nullptr);
}

TEST_F(KanbanAdaptersTest, MovingATaskIsAuditedAndAnyColumnTextIsTaken) {
  // The old updated_at makes the new stamp visible however quickly the move follows the insert.
  sql("INSERT INTO tasks (id, board_id, title, updated_at) VALUES ('t', 'b', 'title', '2000-01-01 00:00:00')");
  EXPECT_EQ(ok("kanban_move_task", {{"taskId", "t"}, {"targetColumn", "done"}}), nullptr);
  EXPECT_EQ(scalar("SELECT status FROM tasks WHERE id = 't'"), "done");
  EXPECT_NE(scalar("SELECT updated_at FROM tasks WHERE id = 't'"), "2000-01-01 00:00:00");
  // The target is not looked up among the board's columns, so an unknown name succeeds and gets
  // its own audit row.
  EXPECT_EQ(ok("kanban_move_task", {{"taskId", "t"}, {"targetColumn", "no column"}}), nullptr);
  EXPECT_EQ(audits("kanban.move"), (std::vector<std::string>{R"({"target_column":"done","task_id":"t"})",
                                                              R"({"target_column":"no column","task_id":"t"})"}));
  expect_refused("kanban_move_task", {{"taskId", "t"}});
}

TEST_F(KanbanAdaptersTest, AdaptersListAndDetailReadTheirConfiguration) {
  // The update times fix the list order as empty, full, broken, odd, three, which the indexes
  // below rely on. Of full's five mappings, one lacks a target and one is a bare number; two more
  // carry an optional field of the wrong type.
  sql(R"(INSERT INTO adapters (id, name, adapter_type, config, updated_at) VALUES
      ('empty', 'Empty', 'input', '{}', '2026-01-03'),
      ('broken', 'Broken', 'output', 'not json', '2026-01-01'),
      ('full', 'Full', 'output', '{"status":"","description":"about","mappings":[{"source":"a","target":"b"},)"
      R"({"source":"only"},7,{"source":"c","target":"d","required":"yes","transform":"upper"},)"
      R"({"source":"e","target":"f","required":true,"transform":3}],"source_fields":["x",1,"y"],)"
      R"("target_fields":"z","sample_data":[{"b":1,"a":2},5]}', '2026-01-02'),
      ('odd', 'Odd', 'input', '{"status":3,"sample_data":{"a":1}}', '2025-01-01'),
      ('three', 'Three', 'input', '{"mappings":[{"source":"a","target":"b"},{"source":"only"},7]}', '2024-01-01'))");

  auto list = ordered("adapter_list");
  ASSERT_EQ(list.size(), 5u);
  // Without a mappings entry the list reports a null count, while the detail of the same adapter
  // reports 0.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"empty","name":"Empty","type":"input","status":"active","description":null,"mappingCount":null})");
  EXPECT_EQ(list[1]["id"], "full");
  // An empty status is a string and is kept; active stands in only when the status is missing, is
  // not text, or the configuration cannot be parsed.
  EXPECT_EQ(list[1]["status"], "");
  // The list counts the raw array entries, unusable ones included, so full has 5 here and 3 in its
  // detail, and three has 3 here and 1 there.
  EXPECT_EQ(list[1]["mappingCount"], 5);
  EXPECT_EQ(list[2]["id"], "broken");
  EXPECT_EQ(list[2]["status"], "active");
  EXPECT_EQ(list[3]["status"], "active");
  EXPECT_EQ(list[4]["mappingCount"], 3);

  EXPECT_EQ(ordered("adapter_get_detail", {{"adapterId", "empty"}}).dump(),
            R"({"id":"empty","name":"Empty","type":"input","status":"active","description":null,"mappingCount":0,)"
            R"("mappings":[],"sourceFields":[],"targetFields":[],"sampleData":[]})");
  auto full = ordered("adapter_get_detail", {{"adapterId", "full"}});
  EXPECT_EQ(full["mappingCount"], 3);
  // An entry needs both source and target to survive. A required or transform of the wrong type
  // costs only that field: "yes" and 3 vanish, their mappings stay.
  EXPECT_EQ(full["mappings"].dump(),
            R"([{"source":"a","target":"b"},{"source":"c","target":"d","transform":"upper"},)"
            R"({"source":"e","target":"f","required":true}])");
  // Entries that are not strings are skipped one by one, whereas target_fields, being no array at
  // all, reads as empty.
  EXPECT_EQ(full["sourceFields"].dump(), R"(["x","y"])");
  EXPECT_EQ(full["targetFields"].dump(), "[]");
  // Sample entries may be of any JSON type and pass through, with object keys sorted.
  EXPECT_EQ(full["sampleData"].dump(), R"([{"a":2,"b":1},5])");
  auto three = ordered("adapter_get_detail", {{"adapterId", "three"}});
  EXPECT_EQ(three["mappingCount"], 1);
  EXPECT_EQ(three["mappings"].dump(), R"([{"source":"a","target":"b"}])");
  // sample_data must be an array; a lone object is not wrapped into one.
  EXPECT_EQ(ordered("adapter_get_detail", {{"adapterId", "odd"}})["sampleData"].dump(), "[]");
  EXPECT_EQ(ordered("adapter_get_detail", {{"adapterId", "broken"}})["mappingCount"], 0);

  EXPECT_EQ(error_text("adapter_get_detail", {{"adapterId", "x"}}), "适配器 x 不存在");
}

}  // namespace
}  // namespace orvane::testing
