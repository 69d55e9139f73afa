// The workbench's access to the database: reads on the read pool, one write
// actor operation per change, and the one audit writer of the workbench
// actions. Every failure is the plain text the page is answered with (the
// display text of the error, or "channel closed" for a dropped reply).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane::storage {
class StorageEngine;
namespace sqlite {
class Statement;
}
namespace write_actor {
class WriteTx;
}
}  // namespace orvane::storage

namespace orvane::workbench {

using Json = nlohmann::json;
using Record = nlohmann::ordered_json;

template <typename T>
using TextResult = std::expected<T, std::string>;

inline std::unexpected<std::string> text_error(std::string text) { return std::unexpected(std::move(text)); }

// The error's display text, nothing added.
std::string map_err(const OrvaneError& error);

// The text of a lookup that expected a row and found none.
inline constexpr std::string_view kRowNotFound = "no rows returned by a query that expected to return at least one row";

// One result row; required columns refuse NULL with a storage error's text.
class Row {
 public:
  explicit Row(const storage::sqlite::Statement& stmt) : stmt_(stmt) {}
  TextResult<std::string> text(int column) const;
  std::optional<std::string> opt_text(int column) const;
  TextResult<std::int64_t> int64(int column) const;
  bool is_null(int column) const;

 private:
  std::string null_error(int column) const;
  const storage::sqlite::Statement& stmt_;
};

using RowFn = std::function<TextResult<void>(const Row&)>;

// Runs one SELECT on the read pool with bound parameters and hands every row
// to `on_row` in order; the first failure ends it.
runtime::Task<TextResult<void>> for_each_row(storage::StorageEngine& storage, std::string_view sql,
                                             std::vector<Json> params, RowFn on_row);
// The same for at most one row: true when one was there.
runtime::Task<TextResult<bool>> first_row(storage::StorageEngine& storage, std::string_view sql,
                                          std::vector<Json> params, RowFn on_row);

// One statement through the write actor, awaited.
runtime::Task<TextResult<void>> exec_write(const storage::write_actor::WriteTx& tx, std::string sql,
                                           std::vector<Json> params);
// The same, answering the number of rows changed.
runtime::Task<TextResult<std::uint64_t>> exec_write_count(const storage::write_actor::WriteTx& tx, std::string sql,
                                                          std::vector<Json> params);

// One audit_log row; the detail is stored as compact JSON with sorted keys.
runtime::Task<TextResult<void>> write_audit(const storage::write_actor::WriteTx& tx, std::string_view action,
                                            Json detail);

// A generic JSON value as an answer member, its object keys in ascending order.
inline Record sorted(const Json& value) { return Record(value); }

}  // namespace orvane::workbench
