// The one kanban board: the columns of the oldest board (or the four
// defaults) and every task of every board, and moving a task to a column,
// which is recorded in the audit log.
#pragma once

#include <cstdint>
#include <string>

#include "workbench/db.hpp"

namespace orvane::workbench {

Record default_columns();
// 2 or more "P0", 1 "P1", 0 or less "P2".
std::string priority_label(std::int64_t priority);

runtime::Task<TextResult<Record>> kanban_get_columns(storage::StorageEngine& storage);
// Any column text is accepted; an unknown task fails and nothing is audited.
runtime::Task<TextResult<void>> kanban_move_task(storage::StorageEngine& storage, std::string task_id,
                                                 std::string target_column);

}  // namespace orvane::workbench
