/*
 * Answers the board as one record of columns and tasks, and moves a task by rewriting its status.
 * The stored column list is read leniently, with the defaults as a fallback, while the tasks are
 * read strictly, so that one bad required value fails the whole answer. A column and its tasks are
 * tied by text alone: the status of a task is answered as its columnId, and a move writes the
 * target column into that status.
 */
#include "workbench/kanban.hpp"

#include "storage/engine.hpp"

namespace orvane::workbench {

namespace {

constexpr std::string_view kBoardSql = "SELECT columns FROM boards ORDER BY created_at ASC LIMIT 1";
// The task callback reads these by position, from 0 for id to 7 for updated_at. There is no filter
// by board, and the newest tasks come first.
constexpr std::string_view kTasksSql =
    "SELECT id, status, title, detail, source_node_id, priority, created_at, updated_at FROM tasks "
    "ORDER BY created_at DESC";
constexpr std::string_view kMoveSql = "UPDATE tasks SET status = ?, updated_at = datetime('now') WHERE id = ?";

Record column(std::string id, std::string title, Record accent) {
  return Record{{"id", std::move(id)}, {"title", std::move(title)}, {"accent", std::move(accent)}};
}

// A column is an object with text `id` and `title` and an optional text
// `accent`, or an array [id, title] or [id, title, accent].
std::optional<Record> read_column(const Json& element) {
  const Json *id = nullptr, *title = nullptr, *accent = nullptr;
  if (element.is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = element.find(key);
      return it == element.end() ? nullptr : &*it;
    };
    id = find("id");
    title = find("title");
    accent = find("accent");
  } else if (element.is_array() && (element.size() == 2 || element.size() == 3)) {
    id = &element[0];
    title = &element[1];
    if (element.size() == 3) accent = &element[2];
  } else {
    return std::nullopt;
  }
  if (id == nullptr || !id->is_string() || title == nullptr || !title->is_string()) return std::nullopt;
  // An accent may be missing, null or text; another type, such as a number, makes the column
  // unreadable.
  if (accent != nullptr && !accent->is_null() && !accent->is_string()) return std::nullopt;
  Record accent_value = accent != nullptr && accent->is_string() ? Record(accent->get<std::string>()) : Record(nullptr);
  return column(id->get<std::string>(), title->get<std::string>(), std::move(accent_value));
}

// The stored list, or nothing when any part of it does not read.
std::optional<Record> read_columns(const std::string& text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is
  // tested next.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  Record out = Record::array();
  for (const auto& element : parsed) {
    auto c = read_column(element);
    // One bad element gives up the whole list, so the caller shows the defaults and not a board
    // with a gap. An empty array reads well and yields a board without columns.
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

// Null when the detail is not an object, the key is absent or its value is not text, so an odd
// detail never fails the task list.
Record detail_text(const Json& detail, const char* key) {
  if (!detail.is_object()) return nullptr;
  auto it = detail.find(key);
  return it != detail.end() && it->is_string() ? Record(it->get<std::string>()) : Record(nullptr);
}

}  // namespace

Record default_columns() {
  return Record::array({column("todo", "待处理", "warn"), column("doing", "进行中", "info"),
                        column("review", "待审核", "accent"), column("done", "已完成", "success")});
}

std::string priority_label(std::int64_t priority) {
  if (priority >= 2) return "P0";
  if (priority == 1) return "P1";
  return "P2";
}

runtime::Task<TextResult<Record>> kanban_get_columns(storage::StorageEngine& storage) {
  std::optional<std::string> stored;
  auto board = co_await first_row(storage, kBoardSql, {}, [&](const Row& row) -> TextResult<void> {
    auto text = row.text(0);
    // A board whose columns value is NULL is an error; the defaults are for text that does not
    // read, or for no board at all.
    if (!text) return text_error(text.error());
    stored = std::move(*text);
    return {};
  });
  if (!board) co_return text_error(std::move(board.error()));
  std::optional<Record> columns;
  if (stored) columns = read_columns(*stored);
  // Covers both cases: no board row, and a stored list that read_columns refused.
  if (!columns) columns = default_columns();

  Record tasks = Record::array();
  auto ran = co_await for_each_row(storage, kTasksSql, {}, [&](const Row& row) -> TextResult<void> {
    auto id = row.text(0);
    // Id, status, title, priority and created_at are required, and the first that fails ends the
    // query with its error. The remaining columns may be NULL.
    if (!id) return text_error(id.error());
    auto status = row.text(1);
    if (!status) return text_error(status.error());
    auto title = row.text(2);
    if (!title) return text_error(title.error());
    auto priority = row.int64(5);
    if (!priority) return text_error(priority.error());
    auto created = row.text(6);
    if (!created) return text_error(created.error());
    // Starts as null and stays so when the column is NULL; unparsable text is set back to null.
    // The description and workflow id are then both null.
    Json detail;
    if (auto text = row.opt_text(3)) {
      detail = Json::parse(*text, nullptr, false);
      if (detail.is_discarded()) detail = nullptr;
    }
    auto node = row.opt_text(4);
    auto updated = row.opt_text(7);
    // The status is passed on unchecked, so a columnId may name a column that is not in the list.
    tasks.push_back(Record{{"id", *id},
                           {"columnId", *status},
                           {"title", *title},
                           {"description", detail_text(detail, "description")},
                           {"priority", priority_label(*priority)},
                           {"nodeId", node ? Record(*node) : Record(nullptr)},
                           {"workflowId", detail_text(detail, "workflow_id")},
                           {"createdAt", *created},
                           {"updatedAt", updated ? Record(*updated) : Record(nullptr)}});
    return {};
  });
  if (!ran) co_return text_error(std::move(ran.error()));
  co_return Record{{"columns", std::move(*columns)}, {"tasks", std::move(tasks)}};
}

runtime::Task<TextResult<void>> kanban_move_task(storage::StorageEngine& storage, std::string task_id,
                                                 std::string target_column) {
  // Status first, then id, as kMoveSql expects. The strings are copied, since the error text and
  // the audit entry need them again.
  std::vector<Json> params = {target_column, task_id};
  auto moved = co_await exec_write_count(storage.writer(), std::string(kMoveSql), std::move(params));
  if (!moved) co_return text_error(std::move(moved.error()));
  // No row changed means that no task has this id. SQLite counts rows matched by the UPDATE even
  // when the value stays the same, so moving a task to the column it is already in counts as 1 and
  // is audited.
  if (*moved == 0) co_return text_error("任务 " + task_id + " 不存在");
  Json detail = {{"task_id", task_id}, {"target_column", target_column}};
  co_return co_await write_audit(storage.writer(), "kanban.move", std::move(detail));
}

}  // namespace orvane::workbench
