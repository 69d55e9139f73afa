/*
 * Keeps two records of the user's projects in step: the rows in chat_projects, which have owners
 * and last, and the path gate in ProjectContextManager, which has neither. Adding goes through the
 * gate first and then storage, deleting through storage first and then the gate, and listing fills
 * the gate again from the rows. Before a root leaves the gate, root_still_active asks whether an
 * active row still needs it.
 */
#include "project_context/local_projects.hpp"

#include "project_context/project_context_manager.hpp"
#include "project_context/session_workspace.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::project_context {

namespace {

using chat::project::ChatProject;
using chat::project::Owner;

// The count has no owner condition, because the gate holds a root once, whichever owner's project
// brought it in.
runtime::Task<Result<bool>> root_still_active(storage::StorageEngine& storage, std::string root_path) {
  std::vector<nlohmann::json> params{root_path};
  auto count = co_await storage::query_count(
      storage.pool(), "SELECT COUNT(*) FROM chat_projects WHERE root_path = ? AND status = 'active'", std::move(params));
  if (!count) co_return fail(std::move(count.error()));
  co_return *count > 0;
}

}  // namespace

runtime::Task<std::expected<ChatProject, AddFailure>> add_local_project(ProjectContextManager& manager,
                                                                       storage::StorageEngine& storage, Owner owner,
                                                                       std::string path) {
  auto added = manager.add_project(path);
  if (!added) co_return std::unexpected(AddFailure{AddFailure::Step::Folder, std::move(added.error())});
  auto stored = co_await chat::project::upsert_project(storage, std::move(owner), added->name, added->root_path);
  if (!stored) {
    // A root the gate already held is left alone, since something else relies on it. Here a failed
    // check counts as "not active" and the root goes, the opposite of delete_local_project.
    if (added->newly_added) {
      auto still = co_await root_still_active(storage, added->root_path);
      if (!still || !*still) manager.remove_project(added->root_path);
    }
    co_return std::unexpected(AddFailure{AddFailure::Step::Storage, std::move(stored.error())});
  }
  co_return std::move(*stored);
}

runtime::Task<Result<std::vector<ChatProject>>> list_local_projects(ProjectContextManager& manager,
                                                                   storage::StorageEngine& storage, Owner owner) {
  auto listed = co_await chat::project::list_projects(storage, std::move(owner));
  if (!listed) co_return fail(std::move(listed.error()));
  std::erase_if(*listed, [&](const ChatProject& p) {
    return session_workspace::is_session_workspace_project(storage.data_dir(), p);
  });
  for (const auto& p : *listed) (void)manager.add_project(p.root_path);
  co_return std::move(*listed);
}

runtime::Task<Result<void>> delete_local_project(ProjectContextManager* manager, storage::StorageEngine& storage,
                                                 Owner owner, std::string id) {
  auto project = co_await chat::project::get_project(storage, owner, id);
  if (!project) co_return fail(std::move(project.error()));
  // The row must be deleted before root_still_active counts, or the project would count itself and
  // its root would stay admitted.
  if (auto deleted = co_await chat::project::delete_project(storage, owner, id); !deleted)
    co_return fail(std::move(deleted.error()));
  if (manager != nullptr && *project) {
    // In doubt (the check failed) the root stays: a refusal later is worse than
    // keeping a folder the user added.
    auto still = co_await root_still_active(storage, (*project)->root_path);
    if (still && !*still) manager->remove_project((*project)->root_path);
  }
  co_return Result<void>{};
}

}  // namespace orvane::project_context
