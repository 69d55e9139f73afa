// Local projects: folders the user added to the chat workspace, one row of
// `chat_projects` per owner and folder. Every statement is owner-scoped (an
// absent owner matches only ownerless rows); rows are never removed here, only
// marked deleted. Reads run on the read pool, writes through the write actor.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "util/time.hpp"

namespace orvane::storage {
class StorageEngine;
namespace sqlite {
class Statement;
}
}  // namespace orvane::storage

namespace orvane::chat::project {

using Owner = std::optional<std::string>;

inline constexpr std::size_t kListLimit = 100;

struct ChatProject {
  std::string id;
  std::string name;
  std::string root_path;
  util::TimePoint created_at;
  util::TimePoint updated_at;
  std::optional<util::TimePoint> last_opened_at;
};

// The six members in order; times as RFC 3339 UTC with "Z".
void to_json(nlohmann::ordered_json& j, const ChatProject& project);

// Columns id, name, root_path, created_at, updated_at, last_opened_at.
ChatProject row_to_project(storage::sqlite::Statement& row);

runtime::Task<Result<std::optional<ChatProject>>> get_project(storage::StorageEngine& storage, Owner owner,
                                                              std::string id);
runtime::Task<Result<std::optional<ChatProject>>> find_project_by_path(storage::StorageEngine& storage, Owner owner,
                                                                       std::string root_path);
// Newest first by last opened (else updated) time, then by name; at most 100.
runtime::Task<Result<std::vector<ChatProject>>> list_projects(storage::StorageEngine& storage, Owner owner);
// The project of this folder: touched when it exists (a deleted one is made
// active again, keeping its id and name), else inserted.
runtime::Task<Result<ChatProject>> upsert_project(storage::StorageEngine& storage, Owner owner, std::string name,
                                                  std::string root_path);
runtime::Task<Result<void>> touch_project(storage::StorageEngine& storage, Owner owner, std::string id);
// Trims the name; a blank one is refused (invalidInput "项目名不能为空").
// Renaming or deleting a project the owner does not have fails with
// invalidInput "项目不存在" and changes nothing.
runtime::Task<Result<void>> rename_project(storage::StorageEngine& storage, Owner owner, std::string id,
                                          std::string name);
// Detaches the owner's sessions and marks the project deleted, in one transaction.
runtime::Task<Result<void>> delete_project(storage::StorageEngine& storage, Owner owner, std::string id);

}  // namespace orvane::chat::project
