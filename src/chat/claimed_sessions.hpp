// Project sessions as start-up sees them: releasing claimed sessions that an
// earlier process left empty, with the workspace folder they own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::chat {

inline constexpr std::string_view kSessionWorkspaceName = "会话工作区";

// `base`/"workspaces"/`session_id`: path arithmetic only.
std::filesystem::path session_workspace_dir(const std::filesystem::path& base, std::string_view session_id);

// A project that is some session's own workspace: named "会话工作区" and rooted
// at exactly one session folder (a lower-case UUID entry of "workspaces").
bool is_own_workspace_root(const std::filesystem::path& data_dir, std::string_view name, std::string_view root_path);

// Removes a session folder with everything in it, but only an entry of
// `data_dir`/"workspaces" named by a lower-case UUID that is a real directory
// (a link is never followed); failures are ignored.
void remove_session_folder(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// Deletes a session that is still claimed by `owner` and has no messages and no
// agent runs, with its own workspace project and folder; true when it is gone.
runtime::Task<Result<bool>> release_failed_claimed_session(storage::StorageEngine& storage, std::string session_id,
                                                           std::optional<std::string> owner);

runtime::Task<bool> workspace_project_was_deleted(storage::StorageEngine& storage,
                                                  std::optional<std::string> project_id);

// Releases every empty claimed session; the number released, or the first error.
runtime::Task<Result<std::uint64_t>> cleanup_orphaned_claimed_sessions(storage::StorageEngine& storage);

}  // namespace orvane::chat
