// Reading query results by column name: `NamedRow` finds a row's columns by
// name and checks every read (a missing column, a NULL where a value is
// required or a non-integer where one is expected is a storage error), and
// `for_each_row` runs one statement on a pooled read connection.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::storage {

class NamedRow {
 public:
  explicit NamedRow(const sqlite::Statement& stmt);

  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;

 private:
  Result<int> column(std::string_view name) const;

  const sqlite::Statement& stmt_;
  std::unordered_map<std::string, int> index_;
};

using RowFn = std::function<Result<void>(const sqlite::Statement&)>;

// Runs one statement on a pooled connection and hands every row to `on_row`;
// the first failure (of the database or of `on_row`) ends the read. `sql` must
// outlive the call.
runtime::Task<Result<void>> for_each_row(read_pool::ReadPool& pool, std::string_view sql,
                                         std::vector<nlohmann::json> params, RowFn on_row);

}  // namespace orvane::storage
