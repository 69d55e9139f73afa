/*
 * Releases chat sessions that are claimed but hold no messages or runs, together with a project
 * and folder that belong to them alone. A release reads the session, deletes the rows in one
 * transaction through the storage writer, looks again to see whether they are gone, and removes
 * the folder last. The cleanup lists such sessions and puts them through the same release.
 */
#include "chat/claimed_sessions.hpp"

#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "util/uuid_text.hpp"

namespace orvane::chat {

namespace {

namespace write_actor = storage::write_actor;
using Json = nlohmann::json;

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

namespace fs = std::filesystem;

// A trailing slash would make filename() empty and parent_path() the folder itself, so
// "/d/workspaces/x/" becomes "/d/workspaces/x". A lone "/" is kept.
fs::path without_trailing_separator(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return fs::path(text);
}

// Refers to the session as s, so a statement using it must give chat_sessions that alias. An agent
// session without runs does not keep the chat session.
constexpr std::string_view kEmptyClaimedCondition =
    "NOT EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = s.id) "
    "AND NOT EXISTS (SELECT 1 FROM agent_runs r JOIN agent_sessions a ON a.id = r.agent_session_id "
    "WHERE a.chat_session_id = s.id)";

}  // namespace

std::filesystem::path session_workspace_dir(const std::filesystem::path& base, std::string_view session_id) {
  return base / "workspaces" / std::string(session_id);
}

bool is_own_workspace_root(const fs::path& data_dir, std::string_view name, std::string_view root_path) {
  if (name != kSessionWorkspaceName) return false;
  auto root = without_trailing_separator(root_path);
  return root.parent_path() == data_dir / "workspaces" && util::is_lower_hyphenated_uuid(root.filename().string());
}

void remove_session_folder(const fs::path& data_dir, const fs::path& folder) {
  auto workspaces = data_dir / "workspaces";
  auto target = without_trailing_separator(folder.string());
  // Tests the location itself, because remove_all below deletes recursively: the folder must be
  // UUID-named and sit directly under workspaces.
  if (target.parent_path() != workspaces || !util::is_lower_hyphenated_uuid(target.filename().string())) return;
  std::error_code ec;
  // Checked without following links: the workspaces folder and the session
  // folder must both be real directories.
  if (!fs::is_directory(fs::symlink_status(workspaces, ec)) || !fs::is_directory(fs::symlink_status(target, ec)))
    return;
  // This overload reports through ec instead of throwing, so a failed removal does not fail the
  // release, whose rows are already gone.
  fs::remove_all(target, ec);
}

runtime::Task<bool> workspace_project_was_deleted(storage::StorageEngine& storage,
                                                  std::optional<std::string> project_id) {
  if (!project_id) co_return false;
  // A failure to find out answers false, which makes the caller keep the folder.
  auto fail_warn = [&](const OrvaneError& error) {
    logging::warn("orvane::commands::project_context", "跳过 prepared workspace 目录删除：无法确认项目状态",
                  {{"project_id", *project_id}, {"error", error.display()}});
    return false;
  };
  auto lease = co_await storage.pool().acquire();
  if (!lease) co_return fail_warn(lease.error());
  auto stmt = lease->connection().prepare("SELECT COUNT(*) FROM chat_projects WHERE id = ?");
  if (!stmt) co_return fail_warn(stmt.error());
  if (auto bound = stmt->bind_text(1, *project_id); !bound) co_return fail_warn(bound.error());
  auto row = stmt->step();
  if (!row) co_return fail_warn(row.error());
  co_return *row && stmt->column_int64(0) == 0;
}

runtime::Task<Result<bool>> release_failed_claimed_session(storage::StorageEngine& storage, std::string session_id,
                                                           std::optional<std::string> owner) {
  std::optional<std::string> project_id;
  std::optional<std::string> root_path;
  std::optional<std::string> project_name;
  {
    // The lease ends with this block, so it is not held while the writer works or the later reads
    // acquire theirs.
    auto lease = co_await storage.pool().acquire();
    if (!lease) co_return fail(lease.error());
    // IS instead of = lets a null owner match sessions without one. The LEFT JOIN still returns a
    // session that has no project, with null project columns.
    auto stmt = lease->connection().prepare(
        "SELECT s.project_id, p.root_path, p.name FROM chat_sessions s LEFT JOIN chat_projects p ON p.id = s.project_id "
        "WHERE s.id = ? AND s.status = 'claimed' AND s.owner_user_id IS ?");
    if (!stmt) co_return fail(stmt.error());
    if (auto b = stmt->bind_text(1, session_id); !b) co_return fail(b.error());
    if (auto b = stmt->bind_optional_text(2, owner); !b) co_return fail(b.error());
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) co_return false;
    project_id = stmt->column_optional_text(0);
    root_path = stmt->column_optional_text(1);
    project_name = stmt->column_optional_text(2);
  }

  auto workspace = session_workspace_dir(storage.data_dir(), session_id);
  // A project counts as the session's own just when its root is the folder named after this
  // session id; a project rooted elsewhere keeps both its row and its folder.
  bool owns_project = project_id && root_path && project_name &&
                      is_own_workspace_root(storage.data_dir(), *project_name, *root_path) &&
                      without_trailing_separator(*root_path) == workspace;

  std::vector<write_actor::Statement> statements;
  // State, owner and emptiness are tested in the delete itself, because a message may have arrived
  // since the read above; it then matches no row.
  statements.push_back({"DELETE FROM chat_sessions AS s WHERE s.id = ? AND s.status = 'claimed' AND "
                        "s.owner_user_id IS ? AND " +
                            std::string(kEmptyClaimedCondition),
                        {Json(session_id), optional_json(owner)}});
  // Must follow the session delete in the same transaction: while the session's row exists, the
  // subquery finds it and the project stays. Another session using the project also keeps it.
  if (owns_project)
    statements.push_back({"DELETE FROM chat_projects WHERE id = ? AND NOT EXISTS "
                          "(SELECT 1 FROM chat_sessions WHERE project_id = ?)",
                          {Json(*project_id), Json(*project_id)}});
  auto done = co_await write_actor::request<void>(storage.writer(), [&](write_actor::Done reply) {
    return write_actor::WriteOp{write_actor::ExecTransaction{std::move(statements), std::move(reply)}};
  });
  if (!done) co_return fail(done.error());

  bool released = false;
  {
    // The writer's reply carries no row count, so a fresh read tells whether the session is gone.
    auto lease = co_await storage.pool().acquire();
    if (!lease) co_return fail(lease.error());
    auto stmt = lease->connection().prepare("SELECT COUNT(*) FROM chat_sessions WHERE id = ?");
    if (!stmt) co_return fail(stmt.error());
    if (auto b = stmt->bind_text(1, session_id); !b) co_return fail(b.error());
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    released = *row && stmt->column_int64(0) == 0;
  }
  // The folder goes last, once both rows are confirmed gone, so a surviving project keeps its
  // files.
  if (released && owns_project && co_await workspace_project_was_deleted(storage, project_id)) {
    remove_session_folder(storage.data_dir(), workspace);
  }
  co_return released;
}

runtime::Task<Result<std::uint64_t>> cleanup_orphaned_claimed_sessions(storage::StorageEngine& storage) {
  std::vector<std::pair<std::string, std::optional<std::string>>> candidates;
  {
    auto lease = co_await storage.pool().acquire();
    if (!lease) co_return fail(lease.error());
    auto stmt = lease->connection().prepare("SELECT s.id, s.owner_user_id FROM chat_sessions s WHERE s.status = "
                                            "'claimed' AND " +
                                            std::string(kEmptyClaimedCondition));
    if (!stmt) co_return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      candidates.emplace_back(stmt->column_text(0), stmt->column_optional_text(1));
    }
  }
  std::uint64_t released = 0;
  for (auto& [id, owner] : candidates) {
    // The release tests the session again; one that has gained messages since the listing gives
    // false and is not counted.
    auto one = co_await release_failed_claimed_session(storage, id, owner);
    // The first error ends the sweep; sessions already released stay released.
    if (!one) co_return fail(one.error());
    if (*one) ++released;
  }
  co_return released;
}

}  // namespace orvane::chat
