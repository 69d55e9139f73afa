// Tables a database should have but does not. A migration that ran once is
// never run again, so a table lost afterwards (dropped by hand, a tool, a
// damaged restore) would leave every command on it failing. After the
// migrations, the schema they build is made once in memory and compared with
// the file: each missing table is created again as the current schema has it,
// with its indexes, its triggers and the rows the migrations put into it, in
// one transaction. A table that cannot be created again fails the start.
// The names of the current schema's tables are kept in "_schema_tables", so
// that a start finds a lost table with one query and builds the schema in
// memory only when it has to.
#pragma once

#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "storage/fwd.hpp"

namespace orvane::storage::schema_repair {

// The names of the tables created again, in schema order.
Result<std::vector<std::string>> restore_missing_tables(sqlite::Connection& conn);

}  // namespace orvane::storage::schema_repair
