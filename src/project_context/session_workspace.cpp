/*
 * Gives chat sessions folders of their own in the data directory and sweeps out those that went
 * unused. A lease is a folder with a README and a marker file naming its id and expiry; claiming
 * it registers the folder as a project, creates a session with the same id and removes the marker.
 * prepare_claimed_session_workspace sweeps, then hands out an existing prepared session or makes
 * and claims a new lease. ensure_session_workspace serves a session that already exists. Folder,
 * rows and path gate change separately, so the order of steps decides what a failure leaves
 * behind.
 */
#include "project_context/session_workspace.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "chat/claimed_sessions.hpp"
#include "chat/session.hpp"
#include "chat/text.hpp"
#include "chat/write_reply.hpp"
#include "logging/logger.hpp"
#include "project_context/permission.hpp"
#include "project_context/project_context_manager.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/file_read.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/uuid_text.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::project_context::session_workspace {

namespace {

namespace fs = std::filesystem;
namespace wa = storage::write_actor;
using nlohmann::json;
using nlohmann::ordered_json;
using chat::project::ChatProject;
using chat::project::Owner;

constexpr std::string_view kLogTarget = "orvane::commands::project_context";

// Null stands for "no owner". Each owner check binds this value twice, once for `? IS NULL` and
// once for the comparison, which is never true for NULL.
json owner_json(const Owner& owner) { return owner ? json(*owner) : json(nullptr); }

// A modifier for SQLite's datetime('now', ?). With a lifetime of 1800 it reads "-1800 seconds" and
// gives the moment 30 minutes ago as the cut-off.
std::string age_modifier() { return "-" + std::to_string(kLeaseLifetimeSeconds) + " seconds"; }

std::string os_error_text(int error) { return std::generic_category().message(error); }

// Writes `text` whole, replacing the file; the OS error text on failure.
std::optional<std::string> write_file(const fs::path& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return os_error_text(errno);
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // errno is saved at once, because the fclose below may overwrite it.
  int write_error = errno;
  // The file is closed even after a failed write, so the handle is released. The result counts as
  // well, since buffered bytes may reach the file only now and a full disk can show up here first.
  bool closed = std::fclose(file) == 0;
  if (!written) return os_error_text(write_error);
  if (!closed) return os_error_text(errno);
  return std::nullopt;
}

// A folder that already exists is no error, so register_workspace can run again on the folder that
// prepare_session_lease made.
std::optional<std::string> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "创建会话工作目录失败: " + ec.message();
  return std::nullopt;
}

// The marker goes through a temporary file and a rename, so a sweep running
// beside the preparation never reads half a marker.
std::optional<std::string> write_marker(const fs::path& folder, const json& marker) {
  auto final_path = folder / kMarkerName;
  // The temporary file lies in the same folder because a rename replaces its target in one step
  // only within one file system. The fresh UUID keeps two writers from sharing a temporary file.
  auto temp_path = folder / (std::string(kMarkerName) + "." + util::new_uuid_v4() + ".tmp");
  auto failed = write_file(temp_path, marker.dump(2));
  std::error_code ec;
  if (!failed) {
    fs::rename(temp_path, final_path, ec);
    if (ec) failed = ec.message();
  }
  if (failed) {
    // The failure text is already held in `failed`, so reusing `ec` here loses nothing, and a
    // failed removal does not hide the first error.
    fs::remove(temp_path, ec);
    return "写入会话 lease marker 失败: " + *failed;
  }
  return std::nullopt;
}

// Without its marker a folder is passed over by sweep_lease_folder and can no longer be claimed.
// Errors are dropped, so a marker that is already gone does no harm.
void remove_marker(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kMarkerName, ec);
}

std::optional<json> parse_json(std::string_view text) {
  // The false argument turns exceptions off: bad text gives a discarded value, which becomes
  // nullopt.
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Gives nullopt alike for a missing key, a value that is not a string and a time that does not
// parse. claim_session_lease takes that as a damaged lease, sweep_lease_folder as an expired one.
std::optional<util::TimePoint> string_time(const json& marker, std::string_view key) {
  auto it = marker.find(key);
  if (it == marker.end() || !it->is_string()) return std::nullopt;
  auto time = util::parse_rfc3339(it->get<std::string>());
  if (!time) return std::nullopt;
  return *time;
}

// The folder of `session_id` made (or kept) and registered as the owner's
// project "会话工作区".
runtime::Task<Answer<ChatProject>> register_workspace(ProjectContextManager& manager, storage::StorageEngine& storage,
                                                      Owner owner, std::string session_id) {
  auto folder = chat::session_workspace_dir(storage.data_dir(), session_id);
  if (auto failed = create_folder(folder)) co_return std::unexpected(*failed);
  if (auto failed = write_session_workspace_readme(folder, session_id)) co_return std::unexpected(*failed);
  // The folder must exist by now, because add_project resolves it on disk. The canonical root it
  // returns is what gets stored, so that the row and the gate name the folder alike.
  auto added = manager.add_project(folder.string());
  if (!added) co_return std::unexpected(added.error().display());
  auto project =
      co_await chat::project::upsert_project(storage, owner, std::string(chat::kSessionWorkspaceName), added->root_path);
  if (!project) co_return std::unexpected(project.error().display());
  co_return std::move(*project);
}

// Decides the fate of one folder. With no marker it is left alone; with a damaged marker, or one
// whose session exists, only the marker goes; the folder itself is removed only when no session
// has the lease's id and the lease has run out.
runtime::Task<void> sweep_lease_folder(storage::StorageEngine& storage, fs::path folder, util::TimePoint now) {
  auto text = util::read_whole_file(folder / kMarkerName);
  if (!text) co_return;  // no marker: a claimed session's or an ensured workspace
  auto marker = parse_json(*text);
  // The object check must come first, since operator[] with a key throws on an array or a number.
  // On an object a missing key is inserted as null, so a marker without lease_id also fails the
  // string test.
  if (!marker || !marker->is_object() || !(*marker)["lease_id"].is_string()) {
    remove_marker(folder);
    co_return;
  }
  std::string lease_id = (*marker)["lease_id"];
  std::vector<json> params{lease_id};
  auto sessions =
      co_await storage::query_count(storage.pool(), "SELECT COUNT(*) FROM chat_sessions WHERE id = ?", std::move(params));
  // When the count cannot be read the folder stays, because it might belong to a session in use.
  if (!sessions) {
    logging::warn(kLogTarget, "跳过会话 lease 清理：无法确认 DB session 状态",
                  {{"lease_id", lease_id}, {"error", sessions.error().display()}});
    co_return;
  }
  // claim_session_lease creates the session before it removes the marker. If it stopped between
  // the two, the work is finished here and the folder is kept for its session.
  if (*sessions > 0) {
    remove_marker(folder);
    co_return;
  }
  // A lease that expires at 10:30 is kept by a sweep at 10:29 and removed by one at 10:30. A
  // missing or unreadable expiry does not protect the folder.
  auto expires = string_time(*marker, "expires_at");
  if (expires && *expires > now) co_return;
  chat::remove_session_folder(storage.data_dir(), folder);
}

// One row of the query in cleanup_expired_prepared_sessions. The project fields are empty when the
// LEFT JOIN found no project.
struct StaleSession {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> project_id;
  std::optional<std::string> project_path;
  std::optional<std::string> project_name;
};

// The caller must have checked that id and status are set, since both are dereferenced without a
// test.
runtime::Task<void> sweep_prepared_session(storage::StorageEngine& storage, StaleSession row) {
  // Only a workspace made for a session may go together with it. For a session prepared on a
  // folder the user added, just the session row is deleted and the project stays.
  bool own_workspace = row.project_id && row.project_path && row.project_name &&
                       chat::is_own_workspace_root(storage.data_dir(), *row.project_name, *row.project_path);
  std::vector<wa::Statement> statements;
  // The status condition spares a session that has changed since the query, for example from
  // "prepared" to "claimed".
  statements.emplace_back("DELETE FROM chat_sessions WHERE id = ? AND status = ?", std::vector<json>{*row.id, *row.status});
  // This comes after the session's own delete, because a session row still in place would make NOT
  // EXISTS false. For the same reason a project that any session uses is kept.
  if (own_workspace)
    statements.emplace_back(
        "DELETE FROM chat_projects WHERE id = ? AND NOT EXISTS (SELECT 1 FROM chat_sessions WHERE project_id = ?)",
        std::vector<json>{*row.project_id, *row.project_id});
  auto done = co_await chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
    return wa::ExecTransaction{.statements = std::move(statements), .reply = std::move(reply)};
  });
  // The branches differ only in what they log. Each of them leaves the folder in place, since the
  // rows may still refer to it.
  if (!done) {
    const auto& error = done.error();
    if (error.kind() == OrvaneError::Kind::WriteActorClosed) {
      logging::warn(kLogTarget, "prepared session 清理失败：write actor 已关闭", {{"session_id", *row.id}});
    } else if (error.kind() == OrvaneError::Kind::Other) {
      logging::warn(kLogTarget, "prepared session 清理响应失败", {{"session_id", *row.id}, {"error", error.display()}});
    } else {
      logging::warn(kLogTarget, "prepared session 清理写入失败", {{"session_id", *row.id}, {"error", error.display()}});
    }
    co_return;
  }
  // The folder goes only once the project row is confirmed deleted. The transaction also succeeds
  // when its conditions matched nothing, and then the files are still needed.
  if (own_workspace && co_await chat::workspace_project_was_deleted(storage, row.project_id))
    chat::remove_session_folder(storage.data_dir(), *row.project_path);
}

}  // namespace

// Boost.Describe knows only the members listed here, so a field added to either struct must be
// added to its list as well.
BOOST_DESCRIBE_STRUCT(SessionWorkspaceLease, (), (lease_id, workspace_path, expires_at))
BOOST_DESCRIBE_STRUCT(ClaimedSessionWorkspaceLease, (), (session_id, project))

void to_json(ordered_json& j, const SessionWorkspaceLease& lease) { util::write_record(j, lease); }
void to_json(ordered_json& j, const ClaimedSessionWorkspaceLease& lease) { util::write_record(j, lease); }

// Both tests are needed: a user's own project may bear the same name, and the location alone does
// not show that the project was registered as a session workspace. list_local_projects uses this
// to leave workspaces out.
bool is_session_workspace_project(const fs::path& data_dir, const ChatProject& project) {
  return project.name == chat::kSessionWorkspaceName && permission::is_within(data_dir / "workspaces", project.root_path);
}

std::optional<std::string> write_session_workspace_readme(const fs::path& folder, std::string_view session_id) {
  std::string text = "# Orvane 会话工作区\n\n本目录由 Orvane 为 chat 会话自动创建，它像真实员工一样在此目录中执行任务。\n\n会话 ID: `" +
                     std::string(session_id) + "`\n";
  if (auto failed = write_file(folder / "README.md", text)) return "写入会话工作区 README 失败: " + *failed;
  return std::nullopt;
}

// Sets the status whatever it was before, and an unknown id is not reported. It also restarts
// updated_at, from which the age limits for reuse, claiming and sweeping are counted.
runtime::Task<Answer<void>> mark_session_status(storage::StorageEngine& storage, std::string session_id,
                                                std::string status) {
  auto done = co_await chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
    return wa::ExecRawWithParams{.sql = "UPDATE chat_sessions SET status = ?, updated_at = datetime('now') WHERE id = ?",
                                 .params = {status, session_id},
                                 .reply = std::move(reply)};
  });
  if (!done) {
    if (done.error().kind() == OrvaneError::Kind::Other) co_return std::unexpected(std::string("channel closed"));
    co_return std::unexpected(done.error().display());
  }
  co_return Answer<void>{};
}

runtime::Task<void> cleanup_expired_session_leases(storage::StorageEngine& storage) {
  std::error_code ec;
  fs::directory_iterator it(storage.data_dir() / "workspaces", ec);
  if (ec) co_return;
  auto now = std::chrono::system_clock::now();
  // The paths are collected before any sweeping, because sweep_lease_folder removes folders and a
  // directory must not change under its iterator. All of them are judged against the same `now`.
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !entry_ec) folders.push_back(it->path());
  }
  for (auto& folder : folders) co_await sweep_lease_folder(storage, std::move(folder), now);
}

// Picks sessions that are prepared or claimed, hold no message and were last updated at least the
// lease lifetime ago. One message is enough to keep a session, however old it is.
runtime::Task<void> cleanup_expired_prepared_sessions(storage::StorageEngine& storage) {
  std::vector<json> params{age_modifier()};
  auto rows = co_await storage::query_rows(
      storage.pool(),
      "SELECT s.id AS session_id, s.status AS session_status, p.id AS project_id, p.root_path AS project_path, "
      "p.name AS project_name FROM chat_sessions s LEFT JOIN chat_projects p ON p.id = s.project_id "
      "WHERE s.status IN ('prepared', 'claimed') AND s.updated_at <= datetime('now', ?) "
      "AND NOT EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = s.id LIMIT 1)",
      std::move(params), [](storage::sqlite::Statement& s) {
        return StaleSession{s.column_optional_text(0), s.column_optional_text(1), s.column_optional_text(2),
                            s.column_optional_text(3), s.column_optional_text(4)};
      });
  if (!rows) {
    logging::warn(kLogTarget, "跳过 prepared session 清理：查询失败", {{"error", rows.error().display()}});
    co_return;
  }
  for (auto& row : *rows) {
    // sweep_prepared_session needs both values to name the row it deletes, so a row lacking either
    // is skipped.
    if (!row.id || !row.status) continue;
    co_await sweep_prepared_session(storage, std::move(row));
  }
}

runtime::Task<Answer<SessionWorkspaceLease>> prepare_session_lease(storage::StorageEngine& storage) {
  co_await cleanup_expired_session_leases(storage);
  co_await cleanup_expired_prepared_sessions(storage);
  auto lease_id = util::new_uuid_v4();
  auto folder = chat::session_workspace_dir(storage.data_dir(), lease_id);
  if (auto failed = create_folder(folder)) co_return std::unexpected(*failed);
  if (auto failed = write_session_workspace_readme(folder, lease_id)) co_return std::unexpected(*failed);
  auto leased_at = std::chrono::system_clock::now();
  // The expiry is turned into text once and used both in the marker and in the returned lease, so
  // the two agree.
  auto expires_at = util::to_rfc3339_offset(leased_at + std::chrono::seconds(kLeaseLifetimeSeconds));
  json marker = {{"created_at", util::now_rfc3339_offset()},
                 {"expires_at", expires_at},
                 {"lease_id", lease_id},
                 {"version", kMarkerVersion}};
  // The marker is written last, when folder and README are in place, because it is what makes the
  // lease claimable.
  if (auto failed = write_marker(folder, marker)) co_return std::unexpected(*failed);
  co_return SessionWorkspaceLease{lease_id, folder.string(), expires_at};
}

runtime::Task<Answer<ClaimedSessionWorkspaceLease>> claim_session_lease(ProjectContextManager& manager,
                                                                        storage::StorageEngine& storage, Owner owner,
                                                                        std::string lease_id,
                                                                        std::optional<std::string> title) {
  // The folder path is built from the parsed UUID and not from the text passed in, so other text
  // cannot lead to a different folder.
  auto session_id = util::parse_uuid(lease_id);
  if (!session_id) co_return std::unexpected(std::string("无效会话 lease"));
  auto folder = chat::session_workspace_dir(storage.data_dir(), *session_id);
  auto text = util::read_whole_file(folder / kMarkerName);
  if (!text) co_return std::unexpected(std::string("会话 lease 不存在或已过期"));
  auto marker = parse_json(*text);
  if (!marker || !marker->is_object() || !(*marker)["lease_id"].is_string())
    co_return std::unexpected(std::string("会话 lease 已损坏"));
  // The marker must name the folder it lies in; one copied from another lease is refused.
  if ((*marker)["lease_id"].get<std::string>() != *session_id) co_return std::unexpected(std::string("会话 lease 不匹配"));
  auto expires = string_time(*marker, "expires_at");
  if (!expires) co_return std::unexpected(std::string("会话 lease 已损坏"));
  // The expiry moment itself already counts as expired, as it does in sweep_lease_folder. The
  // folder is removed right away instead of waiting for the next sweep.
  if (std::chrono::system_clock::now() >= *expires) {
    chat::remove_session_folder(storage.data_dir(), folder);
    co_return std::unexpected(std::string("会话 lease 已过期"));
  }

  // The project comes before the session because the session row carries its id.
  auto project = co_await register_workspace(manager, storage, owner, *session_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  chat::session::NewSession fields{.adapter_kind = "agent", .owner = owner, .title = std::move(title),
                                   .project_id = project->id};
  // The session takes the lease's UUID as its id. sweep_lease_folder relies on this when it looks
  // for a session by lease_id.
  auto created = co_await chat::session::create_session_with_project_id(storage.writer(), *session_id, std::move(fields));
  if (!created) co_return std::unexpected(created.error().display());
  // The marker goes last: if a step above fails, it is still there, so the lease can be claimed
  // again until it expires and swept afterwards.
  remove_marker(folder);
  co_return ClaimedSessionWorkspaceLease{*session_id, std::move(*project)};
}

namespace {

// The page keeps three prepared sessions ready; without reuse every page load
// left two or three empty sessions behind. While the owner has that many
// unclaimed ones, the one handed out longest ago is handed out again, its age
// restarted; claiming stays the only way to take one, so two pages holding
// the same session never both get it.
constexpr std::size_t kReusedPreparedSessions = 3;
// Limits the rounds lost to other callers. After the last one reuse_prepared_session gives
// nothing, and its caller makes a new lease.
constexpr int kReuseAttempts = 8;

// The LIKE condition demands that the project's folder be named after the session, which leaves
// out sessions prepared on a user's own project. The age test is the reverse of the sweep's, so a
// session old enough to be swept is not handed out. Ties in updated_at go to the lower rowid.
constexpr std::string_view kReusableSql =
    "SELECT s.id, s.updated_at, s.project_id FROM chat_sessions s JOIN chat_projects p ON p.id = s.project_id "
    "WHERE s.status = 'prepared' AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?) "
    "AND p.name = ? AND p.root_path LIKE '%/workspaces/' || s.id AND s.updated_at > datetime('now', ?) "
    "AND NOT EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = s.id) "
    "ORDER BY s.updated_at ASC, s.rowid ASC";

// Handing out again only when the row still holds what was read: of two
// callers that read the same session, the second finds it changed.
constexpr std::string_view kHandOutSql =
    "UPDATE chat_sessions SET updated_at = ? WHERE id = ? AND status = 'prepared' AND updated_at = ?";

// updated_at is kept as the exact text that was read, because kHandOutSql compares it with the
// stored value.
struct Reusable {
  std::string id;
  std::string updated_at;
  std::string project_id;
};

// The time in SQLite's form with microseconds, later than `after`.
std::string hand_out_time(const std::string& after) {
  const auto now = std::chrono::system_clock::now();
  // The microseconds within the second, padded to six digits so that comparing texts follows time:
  // 42 becomes ".000042".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string text = util::to_sqlite_datetime(now) + fmt::format(".{:06d}", micros);
  // The value must change, or kHandOutSql could not tell a second caller that the row was taken.
  // If the clock is not past `after`, an added digit makes the text sort later: "10:00:05.000200"
  // becomes "10:00:05.0002001".
  return text > after ? text : after + "1";
}

runtime::Task<Answer<std::optional<ClaimedSessionWorkspaceLease>>> reuse_prepared_session(
    ProjectContextManager& manager, storage::StorageEngine& storage, Owner owner) {
  for (int attempt = 0; attempt < kReuseAttempts; ++attempt) {
    std::vector<json> params{owner_json(owner), owner_json(owner), std::string(chat::kSessionWorkspaceName),
                             age_modifier()};
    auto rows = co_await storage::query_rows(storage.pool(), std::string(kReusableSql), std::move(params),
                                             [](storage::sqlite::Statement& s) {
                                               return Reusable{s.column_text(0), s.column_text(1), s.column_text(2)};
                                             });
    if (!rows) co_return std::unexpected(rows.error().display());
    // With two prepared sessions the answer is empty and a third gets made. With A, B and C ready,
    // the next ask gives A, whose time then becomes the newest, and the one after that gives B.
    if (rows->size() < kReusedPreparedSessions) co_return std::nullopt;
    const Reusable& oldest = rows->front();
    auto reply = wa::Reply<std::uint64_t>::create();
    wa::WriteOp op = wa::ExecRawWithParamsCount{
        .sql = std::string(kHandOutSql),
        .params = {hand_out_time(oldest.updated_at), oldest.id, oldest.updated_at},
        .reply = std::move(reply.first)};
    if (auto sent = co_await storage.writer().send(std::move(op)); !sent) co_return std::unexpected(sent.error().display());
    auto answer = co_await reply.second.receive();
    if (!answer) co_return std::unexpected(chat::session::reply_dropped().display());
    if (!*answer) co_return std::unexpected(answer->error().display());
    if (**answer != 1) continue;  // taken or handed out meanwhile: the next oldest
    auto project = co_await chat::project::get_project(storage, owner, oldest.project_id);
    if (!project) co_return std::unexpected(project.error().display());
    if (!*project) continue;
    // After a restart the path gate holds only what was added since.
    (void)manager.add_project((*project)->root_path);
    co_return ClaimedSessionWorkspaceLease{oldest.id, std::move(**project)};
  }
  co_return std::nullopt;
}

}  // namespace

// Whether reused or new, the session returned is left "prepared", and the page still has to claim
// it.
runtime::Task<Answer<ClaimedSessionWorkspaceLease>> prepare_claimed_session_workspace(ProjectContextManager& manager,
                                                                                      storage::StorageEngine& storage,
                                                                                      Owner owner) {
  // Swept at every ask, not only when a new lease is made: while sessions are
  // handed out again, new leases are rare.
  co_await cleanup_expired_prepared_sessions(storage);
  auto reused = co_await reuse_prepared_session(manager, storage, owner);
  // Only an empty answer leads on to a new lease; a database error ends the call here.
  if (!reused) co_return std::unexpected(std::move(reused.error()));
  if (*reused) co_return std::move(**reused);
  auto lease = co_await prepare_session_lease(storage);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto claimed = co_await claim_session_lease(manager, storage, std::move(owner), lease->lease_id, std::nullopt);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // Marking the session "prepared" opens it to claim_prepared_session and makes it count towards
  // the sessions kept for reuse.
  if (auto marked = co_await mark_session_status(storage, claimed->session_id, "prepared"); !marked)
    co_return std::unexpected(std::move(marked.error()));
  co_return std::move(*claimed);
}

runtime::Task<Answer<ChatProject>> ensure_session_workspace(ProjectContextManager& manager,
                                                            storage::StorageEngine& storage, Owner owner,
                                                            std::string session_id) {
  auto parsed = util::parse_uuid(chat::trim(session_id));
  if (!parsed) co_return std::unexpected(OrvaneError::invalid_input("无效会话 ID").display());
  auto id = *parsed;
  std::vector<json> params{id, owner_json(owner), owner_json(owner)};
  auto rows = co_await storage::query_rows(
      storage.pool(),
      "SELECT id, project_id FROM chat_sessions WHERE id = ? AND "
      "((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)",
      std::move(params),
      [](storage::sqlite::Statement& s) { return s.column_optional_text(1); });
  if (!rows) co_return std::unexpected(rows.error().display());
  // The query also filters by owner, so a session of someone else is answered in the same way as
  // one that does not exist.
  if (rows->empty()) co_return std::unexpected(OrvaneError::invalid_input("会话不存在").display());

  // A session that already has a project keeps it, and the root is admitted again since the gate
  // starts empty with each process. A blank project id, or one whose project is not found for this
  // owner, falls through to a new workspace.
  if (auto project_id = rows->front(); project_id && !chat::trim(*project_id).empty()) {
    auto found = co_await chat::project::get_project(storage, owner, *project_id);
    if (!found) co_return std::unexpected(found.error().display());
    if (*found) {
      (void)manager.add_project((*found)->root_path);
      co_return std::move(**found);
    }
  }

  // The folder is derived from the session id, so a repeated call arrives at the same folder.
  auto project = co_await register_workspace(manager, storage, owner, id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  // The session is bound only after the project is stored, because the update needs its id. The
  // owner test is repeated so that the write keeps to the same rule as the query above.
  auto bound = co_await chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
    return wa::ExecRawWithParams{
        .sql = "UPDATE chat_sessions SET project_id = ?, adapter_kind = 'agent', updated_at = datetime('now') "
               "WHERE id = ? AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)",
        .params = {project->id, id, owner_json(owner), owner_json(owner)},
        .reply = std::move(reply)};
  });
  if (!bound) co_return std::unexpected(bound.error().display());
  co_return std::move(*project);
}

}  // namespace orvane::project_context::session_workspace
