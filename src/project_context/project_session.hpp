// Project sessions: chat sessions bound to a local project with the adapter
// kind "agent". The page prepares them ahead ("prepared"), claims one within
// 1800 s of its last update ("claimed"), and creates or lists ordinary ones.
// Failures of the text-style operations are the error's display text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/project.hpp"
#include "chat/session.hpp"
#include "project_context/session_workspace.hpp"

namespace orvane::project_context::project_session {

using session_workspace::Answer;
using session_workspace::ClaimedSessionWorkspaceLease;

// The owner's active project, or the display text of "项目不存在" or of the lookup error.
runtime::Task<Answer<chat::project::ChatProject>> require_project(storage::StorageEngine& storage,
                                                                  chat::project::Owner owner, std::string project_id);

runtime::Task<Answer<ClaimedSessionWorkspaceLease>> prepare_project_session(storage::StorageEngine& storage,
                                                                            chat::project::Owner owner,
                                                                            std::string project_id);
// True when this owner's fresh prepared session in an active project of the
// same owner became "claimed".
runtime::Task<Result<bool>> claim_prepared_session(storage::StorageEngine& storage, chat::project::Owner owner,
                                                   std::string session_id);
// The new active session's id.
runtime::Task<Answer<std::string>> create_project_session(storage::StorageEngine& storage, chat::project::Owner owner,
                                                          std::string project_id, std::optional<std::string> title,
                                                          std::optional<std::string> adapter_kind);
runtime::Task<Answer<std::vector<chat::session::ChatSession>>> list_project_sessions(storage::StorageEngine& storage,
                                                                                     chat::project::Owner owner,
                                                                                     std::string project_id);

}  // namespace orvane::project_context::project_session
