// Read-side queries of the workflow views and the overview tiles. They read
// the designer's tables (workflows, workflow_revisions) and the chat tables as
// they are; a draft document that is NULL or not JSON is never an error.
#pragma once

#include <string>

#include "workbench/db.hpp"

namespace orvane::workbench {

// Every workflow, presets first, then by latest update.
runtime::Task<TextResult<Record>> workflow_list(storage::StorageEngine& storage);
// One workflow with its graph, revisions (newest first) and linked chat session.
runtime::Task<TextResult<Record>> workflow_get_detail_impl(storage::StorageEngine& storage, std::string workflow_id);
// The overview figures: fixed zeros.
Record overview_stats();

}  // namespace orvane::workbench
