// What the workbench actions store and what their refusals say, through the
// dispatcher on a real database: texts longer than their kind allows are
// refused before anything is written, an action on a target that is not
// there fails and writes nothing (audit rows included), and a refusal quotes
// no more than a short, redacted excerpt and never the database's message.
#include "workbench/workbench_test_support.hpp"

namespace orvane::testing {
namespace {

using StoredArgumentsTest = WorkbenchTest;

std::string bytes(std::size_t n) { return std::string(n, 'k'); }

ipc::Json confirmation(ipc::Json changes) {
  ipc::Json input = {{"sourceType", "workflow"}, {"sourceId", "w1"}, {"kind", "review"},
                     {"title", "Check"},         {"summary", "s"},     {"payloadJson", {{"a", 1}}}};
  input.update(changes);
  return {{"input", std::move(input)}};
}

TEST_F(StoredArgumentsTest, OverlongTextsAreRefusedAndNothingIsWritten) {
  sql("INSERT INTO tasks (id, board_id, title) VALUES ('t', 'b', 'title')");
  sql("INSERT INTO script_review_queue (id, audit_id, node_id, output_data) VALUES ('r', 'a', 'n', '{}')");
  struct Case {
    std::string command;
    ipc::Json args;
    bool argument_fault;  // refused by the argument reader, else by the action with its own text
  };
  const Case cases[] = {
      {"kanban_move_task", {{"taskId", bytes(513)}, {"targetColumn", "done"}}, true},
      {"kanban_move_task", {{"taskId", "t"}, {"targetColumn", bytes(64 * 1024 + 1)}}, true},
      {"review_reject", {{"ids", {"r", bytes(513)}}, {"reason", "r"}}, true},
      {"review_reject", {{"ids", {"r"}}, {"reason", bytes(10 * 1024 * 1024)}}, true},
      // An identifier inside a record is bounded as well; the record's other texts by the record.
      {"confirmation_create", confirmation({{"sourceId", bytes(513)}}), true},
      {"confirmation_create", confirmation({{"title", bytes(64 * 1024 + 1)}}), false},
      {"confirmation_create", confirmation({{"summary", bytes(10 * 1024 * 1024)}}), false},
      {"confirmation_create", confirmation({{"payloadJson", {{"big", bytes(1024 * 1024)}}}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 80));
    if (c.argument_fault) {
      expect_refused(c.command, c.args);
    } else {
      EXPECT_LE(error_text(c.command, c.args).size(), 240u);
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
  EXPECT_EQ(scalar("SELECT status FROM tasks"), "todo");
  EXPECT_EQ(scalar("SELECT status FROM script_review_queue"), "pending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM confirmation_requests"), "0");

  // At the bound the texts are taken.
  EXPECT_EQ(ok("kanban_move_task", {{"taskId", "t"}, {"targetColumn", bytes(64 * 1024)}}), nullptr);
  EXPECT_TRUE(error_text("kanban_move_task", {{"taskId", bytes(512)}, {"targetColumn", "done"}}).ends_with(" 不存在"));
  EXPECT_TRUE(ok("confirmation_create", confirmation({{"title", bytes(64 * 1024)}})).is_object());
}

TEST_F(StoredArgumentsTest, ActionsOnMissingTargetsFailAndWriteNothing) {
  sql("INSERT INTO tasks (id, board_id, title) VALUES ('t', 'b', 'title')");
  sql("INSERT INTO script_review_queue (id, audit_id, node_id, output_data) VALUES ('r', 'a', 'n', '{}')");
  struct Case {
    std::string command;
    ipc::Json args;
    std::string error;
  };
  const Case cases[] = {
      {"review_approve", {{"ids", {"r", "missing"}}}, "审核项 missing 不存在"},
      {"review_reject", {{"ids", {"missing", "r"}}, {"reason", "no"}}, "审核项 missing 不存在"},
      {"confirmation_resolve", {{"id", "script:missing"}, {"decision", "approved"}}, "审核项 missing 不存在"},
      {"kanban_move_task", {{"taskId", "missing"}, {"targetColumn", "done"}}, "任务 missing 不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error_text(c.command, c.args), c.error);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
  EXPECT_EQ(scalar("SELECT status || IFNULL(reviewed_at, '') FROM script_review_queue"), "pending");
  EXPECT_EQ(scalar("SELECT status FROM tasks"), "todo");
}

TEST_F(StoredArgumentsTest, RefusalsQuoteARedactedExcerptAndNoDatabaseMessage) {
  auto personal = error_text("adapter_get_detail", {{"adapterId", "mail me@example.com"}});
  EXPECT_EQ(personal, "适配器 mail [REDACTED_EMAIL] 不存在");

  // The database's own message stays in the log.
  sql("INSERT INTO tasks (id, board_id, title) VALUES ('t', 'b', 'title')");
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed'); END");
  EXPECT_EQ(error_text("kanban_move_task", {{"taskId", "t"}, {"targetColumn", "done"}}), "存储错误: 本地数据读写失败");
  // A message of the application's own, raised the same way, is kept.
  sql("DROP TRIGGER refuse");
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, '任务已锁定'); END");
  EXPECT_EQ(error_text("kanban_move_task", {{"taskId", "t"}, {"targetColumn", "done"}}), "存储错误: 任务已锁定");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
}

}  // namespace
}  // namespace orvane::testing
