// The chat sessions of a workflow: the newest active one (made when there is
// none), and where a conversation about the workflow continues. Every query
// applies the owner rule of the store.
#pragma once

#include "workflow_designer/store.hpp"

namespace orvane::workflow_designer {

runtime::Task<TextResult<std::string>> workflow_get_or_create_chat_session_impl(storage::StorageEngine& storage,
                                                                                Owner owner, std::string workflow_id,
                                                                                std::optional<std::string> title);
// A WorkflowContinueSession, or null.
runtime::Task<TextResult<Record>> workflow_resolve_continue_session_impl(storage::StorageEngine& storage, Owner owner,
                                                                         std::string workflow_id);
// From the columns session_id, project_id, project_name, project_path.
TextResult<Record> continue_session_from_row(const std::string& workflow_id, const workbench::Row& row);

}  // namespace orvane::workflow_designer
