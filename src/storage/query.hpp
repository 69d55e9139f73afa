// Read-pool queries in one call: borrow a connection, bind the JSON
// parameters in order, step through the rows and hand each to a reader.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/read_pool.hpp"

namespace orvane::storage {

template <typename Read>
auto query_rows(read_pool::ReadPool& pool, std::string_view sql, std::vector<nlohmann::json> params, Read read)
    -> runtime::Task<Result<std::vector<decltype(read(std::declval<sqlite::Statement&>()))>>> {
  using Row = decltype(read(std::declval<sqlite::Statement&>()));
  auto lease = co_await pool.acquire();
  if (!lease) co_return fail(std::move(lease.error()));
  auto stmt = lease->connection().prepare(sql);
  if (!stmt) co_return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_all_json(params); !bound) co_return fail(std::move(bound.error()));
  std::vector<Row> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) co_return fail(std::move(step.error()));
    if (!*step) break;
    rows.push_back(read(*stmt));
  }
  co_return rows;
}

// The first column of the first row as an integer (0 when there is no row).
inline runtime::Task<Result<std::int64_t>> query_count(read_pool::ReadPool& pool, std::string_view sql,
                                                        std::vector<nlohmann::json> params) {
  auto rows = co_await query_rows(pool, sql, std::move(params), [](sqlite::Statement& s) { return s.column_int64(0); });
  if (!rows) co_return fail(std::move(rows.error()));
  co_return rows->empty() ? 0 : rows->front();
}

}  // namespace orvane::storage
