// The list of user nodes behind the page's node list: every row of
// user_nodes, newest update first, its columns copied through as stored.
#pragma once

#include "workbench/db.hpp"

namespace orvane::workbench {

runtime::Task<TextResult<Record>> list_user_nodes_rows(storage::StorageEngine& storage);

}  // namespace orvane::workbench
