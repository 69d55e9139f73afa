// Session workspaces: a private folder per chat session under the data
// directory's "workspaces", registered as the local project "会话工作区", and
// handed out as leases (a fresh folder with a marker file, claimable once
// within 1800 s into a new session). Every lease preparation first sweeps
// expired lease folders and stale prepared or claimed sessions without
// messages. Failures are plain message texts for the page; removals are only
// ever of real session folders and never fail a command.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "chat/project.hpp"
#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::project_context {

class ProjectContextManager;

namespace session_workspace {

inline constexpr int kLeaseLifetimeSeconds = 1800;
inline constexpr std::string_view kMarkerName = ".orvane-session-lease.json";
inline constexpr std::string_view kMarkerVersion = "orvane.session_lease.v1";

template <typename T>
using Answer = std::expected<T, std::string>;

struct SessionWorkspaceLease {
  std::string lease_id;
  std::string workspace_path;
  std::string expires_at;
};
void to_json(nlohmann::ordered_json& j, const SessionWorkspaceLease& lease);

struct ClaimedSessionWorkspaceLease {
  std::string session_id;
  chat::project::ChatProject project;
};
void to_json(nlohmann::ordered_json& j, const ClaimedSessionWorkspaceLease& lease);

// Named "会话工作区" with a root inside the data directory's "workspaces".
bool is_session_workspace_project(const std::filesystem::path& data_dir, const chat::project::ChatProject& project);

std::optional<std::string> write_session_workspace_readme(const std::filesystem::path& folder,
                                                          std::string_view session_id);

// Sets one session's status and `updated_at`, whatever number of rows it changes.
runtime::Task<Answer<void>> mark_session_status(storage::StorageEngine& storage, std::string session_id,
                                                std::string status);

// The two sweeps; every failure is logged and swallowed.
runtime::Task<void> cleanup_expired_session_leases(storage::StorageEngine& storage);
runtime::Task<void> cleanup_expired_prepared_sessions(storage::StorageEngine& storage);

runtime::Task<Answer<SessionWorkspaceLease>> prepare_session_lease(storage::StorageEngine& storage);
runtime::Task<Answer<ClaimedSessionWorkspaceLease>> claim_session_lease(ProjectContextManager& manager,
                                                                        storage::StorageEngine& storage,
                                                                        chat::project::Owner owner,
                                                                        std::string lease_id,
                                                                        std::optional<std::string> title);
// A session in status "prepared" with its own workspace: while the owner has
// three unclaimed ones, the one handed out longest ago (handed out again, its
// age restarted); otherwise a new lease claimed at once.
runtime::Task<Answer<ClaimedSessionWorkspaceLease>> prepare_claimed_session_workspace(ProjectContextManager& manager,
                                                                                      storage::StorageEngine& storage,
                                                                                      chat::project::Owner owner);
// The session's own active project, else a new workspace bound to it.
runtime::Task<Answer<chat::project::ChatProject>> ensure_session_workspace(ProjectContextManager& manager,
                                                                           storage::StorageEngine& storage,
                                                                           chat::project::Owner owner,
                                                                           std::string session_id);

}  // namespace session_workspace
}  // namespace orvane::project_context
