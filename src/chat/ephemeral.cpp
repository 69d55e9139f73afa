/*
 * Records the decisions taken about an ephemeral session as checked transactions on the storage
 * writer. mark sets or clears the flag with one statement. finalize gathers its statements in one
 * list, and for an archived outcome it first runs archive_session, which loads the history,
 * renders it as JSON and hands compression and file writing to the blocking pool. The path and
 * hash of that file go into the archives row, so the file must exist before the transaction is
 * sent. The audit row is a separate write, made after the transaction succeeds.
 */
#include "chat/ephemeral.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "chat/message/history.hpp"
#include "chat/write_reply.hpp"
#include "storage/engine.hpp"
#include "util/file_write.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::chat::ephemeral {

namespace {

using contracts::node_lifecycle::EphemeralOutcome;
using nlohmann::json;
namespace wa = storage::write_actor;

// Takes the owner twice, which is why callers bind owner_json(owner) two times in a row after the
// session id. With no owner the first half matches rows whose owner_user_id is NULL, since `=
// NULL` is never true in SQL; with an owner only the second half can match.
constexpr std::string_view kOwnerClause = " AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

json owner_json(const std::optional<std::string>& owner) { return owner ? json(*owner) : json(nullptr); }

struct Archive {
  std::string bytes;
};

// libarchive calls this with finished output. Returning the full length reports the bytes as
// consumed; a negative value would report an error.
la_ssize_t append_bytes(struct archive*, void* data, const void* buffer, size_t length) {
  static_cast<Archive*>(data)->bytes.append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// A gzip tar holding "session.json".
Result<std::string> pack(const std::string& document) {
  Archive out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Copies the error text before freeing the handle, because libarchive owns that string and it
  // goes away with the archive.
  auto failed = [&](const char* what) {
    std::string text = std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "unknown");
    archive_write_free(a);
    return fail(OrvaneError::internal(std::move(text)));
  };
  if (archive_write_open(a, &out, nullptr, append_bytes, nullptr) != ARCHIVE_OK) return failed("archive open");
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "session.json");
  // The tar header carries the size, so it must be set before the header is written and must equal
  // what archive_write_data gets.
  archive_entry_set_size(entry, static_cast<la_int64_t>(document.size()));
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  archive_entry_set_mtime(entry, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), 0);
  bool ok = archive_write_header(a, entry) == ARCHIVE_OK &&
            archive_write_data(a, document.data(), document.size()) == static_cast<la_ssize_t>(document.size());
  // Freed before the result is looked at, because failed releases only the archive and not the
  // entry.
  archive_entry_free(entry);
  if (!ok) return failed("archive write");
  // Closing sends the end of the tar and the gzip trailer through append_bytes, so out.bytes is
  // complete only after this.
  if (archive_write_close(a) != ARCHIVE_OK) return failed("archive close");
  archive_write_free(a);
  return std::move(out.bytes);
}

// Written whole, so a crash leaves no half file under the recorded name;
// answers its SHA-256.
Result<std::string> write_archive(const std::filesystem::path& path, const std::string& document) {
  auto bytes = pack(document);
  if (!bytes) return fail(bytes.error());
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(OrvaneError::io(ec, path.parent_path().string()));
  if (auto written = util::write_file_replacing(path, *bytes)) return fail(OrvaneError::io(written, path.string()));
  // The hash covers the compressed bytes as stored, not the JSON. The tar entry carries the time
  // of packing, so the same document packed later can hash differently.
  return util::sha256_hex(*bytes);
}

runtime::Task<Result<std::string>> archive_session(runtime::Runtime& rt, storage::StorageEngine& storage,
                                                   const std::optional<std::string>& owner,
                                                   const std::string& session_id, const std::string& archived_at,
                                                   const std::filesystem::path& path) {
  auto messages = co_await chat::message::load_history(storage.pool(), session_id, owner, UINT32_MAX);
  if (!messages) co_return fail(std::move(messages.error()));
  nlohmann::ordered_json document = {{"session_id", session_id}, {"archived_at", archived_at}};
  document["messages"] = nlohmann::ordered_json::array();
  for (auto& m : *messages) document["messages"].push_back(std::move(m));
  // The replace handler turns invalid UTF-8 in a message into U+FFFD; the default handler would
  // throw instead. ordered_json keeps session_id and archived_at ahead of the messages.
  std::string text = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Named first: g++ 12 destroys temporaries inside a co_await twice.
  auto write = [path, text = std::move(text)]() -> runtime::Task<Result<std::string>> {
    co_return write_archive(path, text);
  };
  // Runs the lambda on the blocking executor, so gzip and disk work do not hold up the thread that
  // drives this coroutine.
  auto on_pool = boost::asio::co_spawn(rt.blocking().get_executor(), write, boost::asio::use_awaitable);
  co_return co_await std::move(on_pool);
}

}  // namespace

std::filesystem::path archive_file_path(const std::filesystem::path& data_dir, std::string_view archive_id) {
  return data_dir / kArchiveDir / (std::string(archive_id) + ".tar.gz");
}

// Clearing the flag also sets ephemeral_decided_at back to NULL but leaves ephemeral_outcome as it
// is. finalize writes the same time column again with the moment of the outcome.
runtime::Task<Result<void>> mark(storage::StorageEngine& storage, std::optional<std::string> owner,
                                 std::string session_id, bool is_ephemeral) {
  json flag = is_ephemeral ? 1 : 0;
  json decided = is_ephemeral ? json(util::now_rfc3339_offset()) : json(nullptr);
  std::string sql = "UPDATE chat_sessions SET is_ephemeral = ?, ephemeral_decided_at = ? WHERE id = ?";
  sql += kOwnerClause;
  co_return co_await chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
    std::vector<wa::Statement> statements;
    statements.emplace_back(std::move(sql), std::vector<json>{flag, decided, session_id, owner_json(owner), owner_json(owner)});
    return wa::ExecTransactionChecked{.statements = std::move(statements), .expect_changes = {0}, .reply = std::move(reply)};
  });
}

runtime::Task<Result<void>> finalize(runtime::Runtime& rt, storage::StorageEngine& storage,
                                     std::optional<std::string> owner, std::string session_id,
                                     EphemeralOutcome outcome, std::vector<std::string> selected_node_ids) {
  auto now = std::chrono::system_clock::now();
  // One timestamp serves the session row, the archived document and the archives row, so the three
  // agree.
  std::string decided = util::to_rfc3339_offset(now);
  std::string expires = util::to_rfc3339_offset(now + std::chrono::seconds(kKeepSeconds));
  std::string outcome_text(contracts::node_lifecycle::as_str(outcome));
  json node_ids = selected_node_ids;

  std::vector<wa::Statement> statements;
  std::string session_sql = "UPDATE chat_sessions SET ephemeral_outcome = ?, ephemeral_decided_at = ? WHERE id = ?";
  session_sql += kOwnerClause;
  // Must stay first in the list: expect_changes below names statement 0, so a session that does
  // not match the owner fails the transaction together with the node updates or archives row that
  // follow.
  statements.emplace_back(std::move(session_sql),
                          std::vector<json>{outcome_text, decided, session_id, owner_json(owner), owner_json(owner)});

  std::optional<std::filesystem::path> archive_file;
  switch (outcome) {
    case EphemeralOutcome::Kept90d:
      // An empty selection adds no statements and leaves just the session update.
      for (const auto& node : selected_node_ids)
        statements.emplace_back("UPDATE user_nodes SET expires_at = ? WHERE id = ?", std::vector<json>{expires, node});
      break;
    case EphemeralOutcome::SelectiveKept:
      // Setting expires_at to NULL also drops a deadline left by an earlier Kept90d outcome.
      for (const auto& node : selected_node_ids)
        statements.emplace_back("UPDATE user_nodes SET scope = 'library-candidate', expires_at = NULL WHERE id = ?",
                                std::vector<json>{node});
      break;
    case EphemeralOutcome::Archived:
    // Both outcomes insert an archives row. For a discarded session file_path and file_sha256 stay
    // empty, and the outcome column tells the two apart.
    case EphemeralOutcome::Discarded: {
      std::string archive_id = util::new_uuid_v4();
      std::string file_path;
      std::string file_sha256;
      if (outcome == EphemeralOutcome::Archived) {
        archive_file = archive_file_path(storage.data_dir(), archive_id);
        auto sha = co_await archive_session(rt, storage, owner, session_id, decided, *archive_file);
        // Nothing has been sent to the writer yet, so a failed archive leaves the session row as
        // it was.
        if (!sha) co_return fail(std::move(sha.error()));
        file_path = archive_file->string();
        file_sha256 = std::move(*sha);
      }
      statements.emplace_back(
          "INSERT INTO archives (archive_id, tenant_id, user_id, session_id, archived_at, title, summary, tags, "
          "file_path, file_sha256, related_node_ids, llm_calls_count, tokens_used, duration_seconds, outcome) "
          "VALUES (?, 'default', 'local', ?, ?, ?, ?, NULL, ?, ?, ?, 0, 0, 0, ?)",
          std::vector<json>{archive_id, session_id, decided, "Ephemeral session " + std::string(util::utf8_prefix(session_id, 8)),
                            "Auto-archived by finalize_ephemeral_session", file_path, file_sha256, node_ids.dump(),
                            outcome_text});
      break;
    }
  }

  auto applied = co_await chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
    return wa::ExecTransactionChecked{.statements = std::move(statements), .expect_changes = {0}, .reply = std::move(reply)};
  });
  if (!applied) {
    // The row that would have named the file was never written.
    if (archive_file) {
      // A removal error is dropped so that the caller sees why the transaction failed.
      std::error_code ec;
      std::filesystem::remove(*archive_file, ec);
    }
    co_return fail(std::move(applied.error()));
  }

  json detail = {{"outcome", outcome_text}, {"selected_node_ids", node_ids}, {"session_id", session_id}};
  auto audited = co_await chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
    return wa::InsertAuditLog{.action = "ephemeral_session_outcome", .detail = std::move(detail), .reply = std::move(reply)};
  });
  // The outcome is already committed here, so this error means that the audit entry failed, not
  // that the outcome was undone; an archive file stays in place.
  if (!audited) co_return fail(std::move(audited.error()));
  co_return Result<void>{};
}

}  // namespace orvane::chat::ephemeral
