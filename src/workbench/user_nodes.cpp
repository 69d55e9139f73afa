/*
 * Reads user_nodes into a JSON array with one object per row. A single column table drives both
 * halves: it spells out the SELECT list and tells the row reader which key and conversion belong
 * to each result index. Adding or moving a column therefore takes one edit in that table.
 */
#include "workbench/user_nodes.hpp"

#include <array>

namespace orvane::workbench {

namespace {

// Text, Flag and Int reads can fail and pass their error on; OptText has no error path, and a
// missing value becomes null.
enum class Column { Text, OptText, Flag, Int };

struct UserNodeColumn {
  std::string_view name;
  Column kind;
};

// In table order; the answer's keys are these names in this order.
constexpr std::array<UserNodeColumn, 29> kColumns = {{
    {"id", Column::Text},
    {"name", Column::Text},
    {"version", Column::Text},
    {"kind", Column::Text},
    {"source", Column::Text},
    {"inputs_schema", Column::Text},
    {"outputs_schema", Column::Text},
    {"description", Column::OptText},
    {"generated_by", Column::Text},
    {"confirmed_by_user", Column::Flag},
    {"enabled", Column::Flag},
    {"created_at", Column::Text},
    {"updated_at", Column::Text},
    {"maturity", Column::Text},
    {"scope", Column::Text},
    {"recurrence", Column::OptText},
    {"execution_count", Column::Int},
    {"last_output_schema_hash", Column::OptText},
    {"recent_schema_hashes", Column::OptText},
    {"promoted_at", Column::OptText},
    {"promoted_from", Column::OptText},
    {"promotion_offered_count", Column::Int},
    {"last_promotion_offered_at", Column::OptText},
    {"promotion_decision", Column::OptText},
    {"compliance_status", Column::Text},
    {"legal_basis", Column::OptText},
    {"legal_review_due_at", Column::OptText},
    {"expires_at", Column::OptText},
    {"deprecated_at", Column::OptText},
}};

std::string list_sql() {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kColumns[i].name;
  }
  // The id breaks ties between rows whose two timestamps are equal, so the order stays the same
  // from call to call.
  sql += "\nFROM user_nodes\nORDER BY updated_at DESC, created_at DESC, id ASC";
  return sql;
}

// The loop index serves as both table index and result index, which holds only while list_sql
// emits the columns in table order.
TextResult<Record> to_record(const Row& row) {
  Record out = Record::object();
  for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
    const auto& c = kColumns[i];
    std::string key(c.name);
    switch (c.kind) {
      case Column::Text: {
        auto v = row.text(i);
        if (!v) return text_error(v.error());
        out[key] = *v;
        break;
      }
      case Column::OptText: {
        auto v = row.opt_text(i);
        out[key] = v ? Record(*v) : Record(nullptr);
        break;
      }
      case Column::Flag:
      case Column::Int: {
        auto v = row.int64(i);
        if (!v) return text_error(v.error());
        // A flag is true for any nonzero number, so a stored 2 gives true, while an Int column
        // would give 2.
        out[key] = c.kind == Column::Flag ? Record(*v != 0) : Record(*v);
        break;
      }
    }
  }
  return out;
}

}  // namespace

runtime::Task<TextResult<Record>> list_user_nodes_rows(storage::StorageEngine& storage) {
  // Built on the first call and kept for the life of the program, so the text outlives every
  // suspension of the coroutine.
  static const std::string sql = list_sql();
  Record out = Record::array();
  auto ran = co_await for_each_row(storage, sql, {}, [&](const Row& row) -> TextResult<void> {
    // An unreadable row returns its error rather than being skipped.
    auto record = to_record(row);
    if (!record) return text_error(record.error());
    out.push_back(std::move(*record));
    return {};
  });
  if (!ran) co_return text_error(std::move(ran.error()));
  co_return out;
}

}  // namespace orvane::workbench
