// The user's local projects as the page manages them: the store of
// chat::project together with the path gate. A root stays in the gate exactly
// while some active project holds it (or a caller admitted it for other use).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "chat/project.hpp"
#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::project_context {

class ProjectContextManager;

struct AddFailure {
  enum class Step { Folder, Storage } step;
  OrvaneError error;
};

// Admits the folder to the gate and stores it; a failed store takes a root
// this call admitted out of the gate again.
runtime::Task<std::expected<chat::project::ChatProject, AddFailure>> add_local_project(
    ProjectContextManager& manager, storage::StorageEngine& storage, chat::project::Owner owner, std::string path);

// The owner's projects without the session workspaces; each listed root is
// admitted to the gate again (a folder that is gone stays listed).
runtime::Task<Result<std::vector<chat::project::ChatProject>>> list_local_projects(ProjectContextManager& manager,
                                                                                   storage::StorageEngine& storage,
                                                                                   chat::project::Owner owner);

// Marks the project deleted; its root leaves the gate unless another active
// project holds it. `manager` may be null (nothing to forget then).
runtime::Task<Result<void>> delete_local_project(ProjectContextManager* manager, storage::StorageEngine& storage,
                                                 chat::project::Owner owner, std::string id);

}  // namespace orvane::project_context
