/*
 * Lists script review items, shows the review history of one node, and approves or rejects items
 * in batches. The list and the history turn rows into records and replace NULLs instead of failing
 * on them. Both decisions take the same path: an empty batch ends at once, every id is checked for
 * existence, the items are updated one after another, and a single audit entry then covers the
 * batch. The reads go through the read pool, the updates and the audit through the write actor.
 */
#include "workbench/review_queue.hpp"

#include <algorithm>

#include "storage/engine.hpp"

namespace orvane::workbench {

namespace {

// ?1 is bound once and used in three places. With NULL the first condition leaves the pending
// items of all nodes; with a node id it lets every status through and the second keeps that node's
// items. The LEFT JOIN retains items whose node no longer exists, with a NULL kind. At most the
// 200 newest are returned.
constexpr std::string_view kQueueSql =
    "SELECT q.id, q.node_id, q.status, q.created_at, n.kind\n"
    "FROM script_review_queue q\n"
    "LEFT JOIN user_nodes n ON n.id = q.node_id\n"
    "WHERE ( ?1 IS NOT NULL OR q.status = 'pending' )\n"
    "AND ( ?1 IS NULL OR q.node_id = ?1 )\n"
    "ORDER BY q.created_at DESC\n"
    "LIMIT 200";

// The id breaks ties between items created at the same time, so the order, and what the limit cuts
// off, stays the same from call to call.
constexpr std::string_view kHistorySql =
    "SELECT id, status, reviewed_by, review_notes, created_at, reviewed_at, output_data\n"
    "FROM script_review_queue\n"
    "WHERE node_id = ?\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT ?";

// There is no condition on the current status, so a later decision replaces an earlier one.
// Clearing review_notes removes the reason of a former rejection.
constexpr std::string_view kApproveSql =
    "UPDATE script_review_queue SET status = 'approved', reviewed_by = 'user', reviewed_at = datetime('now'), "
    "review_notes = NULL WHERE id = ?";
// The notes are bound before the id, an order that update_each relies on.
constexpr std::string_view kRejectSql =
    "UPDATE script_review_queue SET status = 'rejected', reviewed_by = 'user', reviewed_at = datetime('now'), "
    "review_notes = ? WHERE id = ?";

constexpr std::uint32_t kDefaultHistoryLimit = 10;

struct ColumnDef {
  const char* key;
  const char* title;
  const char* render;
  std::uint32_t width;
};

// Each key doubles as dataIndex, so it has to equal a member name of the items built in
// review_get_data_impl. The item's id is a member without a column.
constexpr ColumnDef kReviewColumns[] = {
    {"time", "时间", "date", 160},     {"node", "节点", "text", 160},   {"type", "类型", "chip", 120},
    {"source", "来源", "text", 140},   {"assignee", "处理人", "text", 120}, {"risk", "风险", "chip", 96},
    {"state", "状态", "chip", 120},
};

Record opt_record(const std::optional<std::string>& text) { return text ? Record(*text) : Record(nullptr); }

Json ids_json(const std::vector<std::string>& ids) { return Json(ids); }

// Every id names a queue item (nothing deletes them, so the check holds for
// the updates that follow).
runtime::Task<TextResult<void>> all_queued(storage::StorageEngine& storage, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    std::vector<Json> by_id = {id};
    // The row's content does not matter, so the callback ignores it; the returned flag alone tells
    // whether the item exists.
    auto found = co_await first_row(storage, "SELECT 1 FROM script_review_queue WHERE id = ?", std::move(by_id),
                                    [](const Row&) { return TextResult<void>{}; });
    if (!found) co_return text_error(std::move(found.error()));
    if (!*found) co_return text_error("审核项 " + id + " 不存在");
  }
  co_return TextResult<void>{};
}

// One update per id, each awaited before the next; the first failure ends it.
runtime::Task<TextResult<void>> update_each(const storage::write_actor::WriteTx& tx, std::string_view sql,
                                            const std::vector<std::string>& ids, const std::optional<Json>& notes) {
  for (const auto& id : ids) {
    std::vector<Json> params;
    // Notes come first to fit kRejectSql. Approval passes none, which leaves the id as the single
    // value for the one placeholder of kApproveSql.
    if (notes) params.push_back(*notes);
    params.emplace_back(id);
    if (auto done = co_await exec_write(tx, std::string(sql), std::move(params)); !done) co_return done;
  }
  co_return TextResult<void>{};
}

}  // namespace

Record default_review_columns() {
  Record out = Record::array();
  for (const auto& c : kReviewColumns)
    out.push_back(Record{{"key", c.key}, {"title", c.title}, {"dataIndex", c.key}, {"render", c.render}, {"width", c.width}});
  return out;
}

runtime::Task<TextResult<Record>> review_get_data_impl(storage::StorageEngine& storage,
                                                       std::optional<std::string> node_id) {
  struct Item {
    std::string time;
    Record record;
  };
  std::vector<Item> items;
  // Without a node id an explicit null is still bound, because the query tests ?1 for NULL to
  // choose between its two modes.
  Json param = node_id ? Json(*node_id) : Json(nullptr);
  std::vector<Json> by_key = {param};
  auto ran = co_await for_each_row(storage, kQueueSql, by_key, [&](const Row& row) -> TextResult<void> {
    // Unreadable values never fail the view.
    std::string time = row.opt_text(3).value_or("");
    // Comparing an empty optional with a text is false, so an item with a missing node or a NULL
    // kind is shown as "deterministic" with risk "med".
    bool script = row.opt_text(4) == "script";
    auto status = row.opt_text(2);
    // Only the two final states keep their name. Any other status, including "pending" and NULL,
    // becomes "pending_review".
    std::string state = status == "approved" || status == "rejected" ? *status : "pending_review";
    items.push_back({time, Record{{"id", row.opt_text(0).value_or("")},
                                  {"time", time},
                                  {"node", row.opt_text(1).value_or("")},
                                  {"type", script ? "LLM" : "deterministic"},
                                  {"source", "script_review_queue"},
                                  {"assignee", "user"},
                                  {"risk", script ? "high" : "med"},
                                  {"state", state}}});
    return {};
  });
  if (!ran) co_return text_error(std::move(ran.error()));
  // Compares the times as text, newest first. Being stable, it keeps the order of the query for
  // equal times, and items without a time, held as "", go last.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time > b.time; });
  Record list = Record::array();
  for (auto& item : items) list.push_back(std::move(item.record));
  co_return Record{{"items", std::move(list)}, {"columns", default_review_columns()}};
}

runtime::Task<TextResult<Record>> list_script_review_history_impl(storage::StorageEngine& storage,
                                                                  std::string node_id,
                                                                  std::optional<std::uint32_t> limit) {
  Record out = Record::array();
  // The values follow the placeholders: node id, then limit. Without a limit 10 rows are returned
  // at most; an explicit 0 gives an empty list.
  std::vector<Json> params = {node_id, limit.value_or(kDefaultHistoryLimit)};
  auto ran = co_await for_each_row(storage, kHistorySql, std::move(params), [&](const Row& row) -> TextResult<void> {
    // NULL becomes "" for the id, status, created_at and output_data, but stays null for the
    // reviewer, notes and review time, where it shows that nothing was recorded. The output is
    // passed on as stored text, not parsed.
    out.push_back(Record{{"id", row.opt_text(0).value_or("")},
                         {"status", row.opt_text(1).value_or("")},
                         {"reviewed_by", opt_record(row.opt_text(2))},
                         {"review_notes", opt_record(row.opt_text(3))},
                         {"created_at", row.opt_text(4).value_or("")},
                         {"reviewed_at", opt_record(row.opt_text(5))},
                         {"output_data", row.opt_text(6).value_or("")}});
    return {};
  });
  if (!ran) co_return text_error(std::move(ran.error()));
  co_return out;
}

// An empty batch succeeds without an audit entry. Checking all ids before the first update means
// that for "a" and an unknown "b" the call fails with "a" still unchanged.
runtime::Task<TextResult<void>> review_approve_impl(storage::StorageEngine& storage, std::vector<std::string> ids) {
  if (ids.empty()) co_return TextResult<void>{};
  if (auto queued = co_await all_queued(storage, ids); !queued) co_return queued;
  if (auto done = co_await update_each(storage.writer(), kApproveSql, ids, std::nullopt); !done) co_return done;
  // The count is the length of the list as given, so an id listed twice is updated twice and
  // counted as 2.
  Json detail = {{"count", ids.size()}, {"ids", ids_json(ids)}};
  co_return co_await write_audit(storage.writer(), "review.approve", std::move(detail));
}

runtime::Task<TextResult<void>> review_reject_impl(storage::StorageEngine& storage, std::vector<std::string> ids,
                                                   std::optional<std::string> reason) {
  if (ids.empty()) co_return TextResult<void>{};
  if (auto queued = co_await all_queued(storage, ids); !queued) co_return queued;
  // A missing reason is stored as empty notes, while the audit detail below records it as null, so
  // the log still tells "no reason given" from an empty one.
  if (auto done = co_await update_each(storage.writer(), kRejectSql, ids, Json(reason.value_or(""))); !done)
    co_return done;
  Json detail = {{"count", ids.size()}, {"ids", ids_json(ids)}, {"reason", reason ? Json(*reason) : Json(nullptr)}};
  co_return co_await write_audit(storage.writer(), "review.reject", std::move(detail));
}

}  // namespace orvane::workbench
