/*
 * Carries chat sessions that have no agent session over to the agent runtime, with one bridge run
 * for each. The batch function checks the spec, reads the candidates and then takes them in turn:
 * it loads the messages, sends them to the bridge as one line of JSON and checks the answer
 * against what was sent. A bad spec or a database error ends the whole batch, while a session that
 * fails on its own becomes a failed item and the loop goes on. The database is only read here; the
 * outcome goes back to the caller.
 */
#include "agent_runtime/migration/session_migration.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "llm/provider/accounts.hpp"
#include "storage/read_pool.hpp"
#include "util/file_read.hpp"
#include "util/utf8.hpp"

namespace orvane::agent_runtime::migration {

namespace {

namespace fs = std::filesystem;
using Kind = SessionMigrationError::Kind;
using nlohmann::json;

// The first `?` is the default directory, used when a session has no project or the project's root
// path is NULL or empty. `a.id IS NULL` after the LEFT JOIN keeps just the sessions without an
// agent session. EXISTS leaves out sessions with no user or assistant message, which
// execute_session_migration would refuse as empty. The rowid settles equal creation times, so
// LIMIT cuts at a definite place, oldest first.
constexpr std::string_view kCandidatesSql =
    "SELECT s.id, CASE WHEN p.root_path IS NULL OR p.root_path = '' THEN ? ELSE p.root_path END\n"
    "  FROM chat_sessions s\n"
    "  LEFT JOIN chat_projects p ON p.id = s.project_id\n"
    "  LEFT JOIN agent_sessions a ON a.chat_session_id = s.id\n"
    " WHERE a.id IS NULL\n"
    "   AND EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = s.id AND m.role IN ('user', 'assistant'))\n"
    " ORDER BY s.created_at ASC, s.rowid ASC\n"
    " LIMIT ?";

// strftime('%s') counts whole seconds, so 1970-01-01 00:00:02.750 becomes 2000 milliseconds. A
// time SQLite cannot parse gives NULL, which COALESCE turns into 0. The order comes from the
// stored created_at, not the converted number, so messages within one second keep their sequence.
constexpr std::string_view kMessagesSql =
    "SELECT role, content, COALESCE(CAST(strftime('%s', created_at) AS INTEGER) * 1000, 0)\n"
    "  FROM chat_messages\n"
    " WHERE session_id = ? AND role IN ('user', 'assistant')\n"
    " ORDER BY created_at ASC, rowid ASC";

SessionMigrationError invalid(std::string message) { return {Kind::InvalidInput, std::move(message), std::nullopt}; }
SessionMigrationError database(OrvaneError error) { return {Kind::Database, {}, std::move(error)}; }

// Of the three faults only Io has an underlying error to pass on; the other two are told apart by
// kind alone.
SessionMigrationError from_bridge(BridgeFailure failure) {
  switch (failure.kind) {
    case BridgeFault::Io:
      return {Kind::Io, {}, std::move(failure.io)};
    case BridgeFault::Timeout:
      return {Kind::Timeout, {}, std::nullopt};
    case BridgeFault::Protocol:
      break;
  }
  return {Kind::Protocol, {}, std::nullopt};
}

SessionMigrationError protocol() { return {Kind::Protocol, {}, std::nullopt}; }

struct Candidate {
  // The directory beside this id is the project's root or the default, not yet checked to exist.
  std::string id;
  std::string working_directory;
};

runtime::Task<MigrationResult<std::vector<Candidate>>> read_candidates(storage::read_pool::ReadPool& pool,
                                                                       const std::string& default_cwd,
                                                                       std::uint32_t limit) {
  // The lease ends with this coroutine, so no pool connection is held while a bridge runs.
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(database(lease.error()));
  auto stmt = lease->connection().prepare(kCandidatesSql);
  if (!stmt) co_return std::unexpected(database(stmt.error()));
  if (auto bound = stmt->bind_text(1, default_cwd); !bound) co_return std::unexpected(database(bound.error()));
  if (auto bound = stmt->bind_int64(2, limit); !bound) co_return std::unexpected(database(bound.error()));
  std::vector<Candidate> rows;
  while (true) {
    auto step = stmt->step();
    if (!step) co_return std::unexpected(database(step.error()));
    if (!*step) break;
    rows.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  co_return rows;
}

runtime::Task<MigrationResult<std::vector<LegacyVisibleMessage>>> read_messages(storage::read_pool::ReadPool& pool,
                                                                                const std::string& session_id) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(database(lease.error()));
  auto stmt = lease->connection().prepare(kMessagesSql);
  if (!stmt) co_return std::unexpected(database(stmt.error()));
  if (auto bound = stmt->bind_text(1, session_id); !bound) co_return std::unexpected(database(bound.error()));
  std::vector<LegacyVisibleMessage> rows;
  while (true) {
    auto step = stmt->step();
    if (!step) co_return std::unexpected(database(step.error()));
    if (!*step) break;
    auto role = stmt->column_text(0);
    // Repeats the filter of the query, because the mapping below takes whatever is not "user" for
    // the assistant.
    if (role != "user" && role != "assistant") continue;
    rows.push_back({role == "user" ? LegacyVisibleRole::User : LegacyVisibleRole::Assistant, stmt->column_text(1),
                    stmt->column_int64(2)});
  }
  co_return rows;
}

// Builds the request as a single line: indent -1 adds no line breaks and newlines inside the
// content are escaped, so the "\n" that run_bridge appends is the only one. ordered_json writes
// the keys in the order they are set.
std::string bridge_input(const std::string& cwd, const std::string& session_dir,
                         const std::vector<LegacyVisibleMessage>& messages) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& message : messages) {
    nlohmann::ordered_json item;
    item["role"] = message.role == LegacyVisibleRole::User ? "user" : "assistant";
    item["content"] = message.content;
    item["timestampMs"] = message.timestamp_ms;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json input;
  input["schemaVersion"] = 1;
  input["cwd"] = cwd;
  input["sessionDir"] = session_dir;
  input["messages"] = std::move(list);
  // Stored content may hold invalid UTF-8; the bridge gets it replaced.
  return input.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks the shape of the answer only: a field of the wrong type refuses the whole of it, and
// unknown keys are ignored. Whether the fields fit together and match the request is left to
// execute_session_migration.
std::optional<BridgeResponse> read_response(const json& value) {
  if (!value.is_object()) return std::nullopt;
  BridgeResponse response;
  auto ok = value.find("ok");
  if (ok == value.end() || !ok->is_boolean()) return std::nullopt;
  response.ok = ok->get<bool>();
  // False means a value of the wrong type. A missing or null key leaves `out` empty and still
  // succeeds.
  auto optional_text = [&](std::string_view key, std::optional<std::string>& out) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> status;
  if (!optional_text("status", status) || !optional_text("sessionId", response.session_id) ||
      !optional_text("path", response.path))
    return std::nullopt;
  // A name outside these three refuses the answer, while a missing status stays unset and is
  // judged by the caller.
  if (status) {
    if (*status == "created")
      response.status = SessionMigrationStatus::Created;
    else if (*status == "existing")
      response.status = SessionMigrationStatus::Existing;
    else if (*status == "failed")
      response.status = SessionMigrationStatus::Failed;
    else
      return std::nullopt;
  }
  // Null is refused here, unlike in the text fields; a missing key leaves the list as it was.
  if (auto it = value.find("entryIds"); it != value.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& id : *it) {
      if (!id.is_string()) return std::nullopt;
      response.entry_ids.push_back(id.get<std::string>());
    }
  }
  if (auto it = value.find("messageCount"); it != value.end()) {
    // Refuses -1 and 2.0 alike: only a non-negative integer literal counts as unsigned.
    if (!it->is_number_unsigned()) return std::nullopt;
    response.message_count = it->get<std::uint64_t>();
  }
  if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    // An error object has to carry a string code; nothing else in it is read.
    auto code = it->find("code");
    if (code == it->end() || !code->is_string()) return std::nullopt;
    response.error_code = code->get<std::string>();
  }
  return response;
}

SessionMigrationItem failed_item(std::string id, std::string cwd, std::size_t messages, std::string code) {
  SessionMigrationItem item;
  item.chat_session_id = std::move(id);
  item.working_directory = std::move(cwd);
  item.message_count = messages;
  item.error_code = std::move(code);
  item.status = SessionMigrationStatus::Failed;
  return item;
}

}  // namespace

std::string_view SessionMigrationError::code() const {
  switch (kind) {
    case Kind::InvalidInput:
      return "invalid_migration_input";
    case Kind::Database:
      return "migration_database_failed";
    case Kind::Io:
      return "migration_process_failed";
    case Kind::Timeout:
      return "migration_timeout";
    // Leaves the switch so that the last return covers both this kind and a value outside the
    // enum.
    case Kind::Protocol:
      break;
  }
  return "migration_protocol_failed";
}

std::string_view status_name(SessionMigrationStatus status) {
  switch (status) {
    case SessionMigrationStatus::Created:
      return "created";
    case SessionMigrationStatus::Existing:
      return "existing";
    case SessionMigrationStatus::Failed:
      break;
  }
  return "failed";
}

// Codes sent by the bridge pass through here too, so whatever text it chose is reduced to at most
// 80 plain characters, and to the fallback when none remain. The codes written in this code come
// out unchanged.
FailedMigration FailedMigration::make(std::string_view code) {
  return FailedMigration(bounded_failure_code(code, "session_migration_failed"));
}

MigrationResult<void> validate_spec(const SessionMigrationSpec& spec) {
  if (!spec.node_executable.is_absolute()) return std::unexpected(invalid("node executable must be absolute"));
  // The child runs in default_cwd, so a relative script would be checked against this process's
  // directory but opened from another.
  if (!spec.bridge_script.is_absolute()) return std::unexpected(invalid("bridge script must be absolute"));
  if (!spec.session_dir.is_absolute()) return std::unexpected(invalid("session directory must be absolute"));
  if (!spec.default_cwd.is_absolute()) return std::unexpected(invalid("default cwd must be absolute"));
  // The session directory is held only to being absolute; whether it exists is not checked. A
  // batch limit of 0 would select no rows.
  if (!util::is_regular_file(spec.node_executable) || !util::is_regular_file(spec.bridge_script) ||
      !is_existing_directory(spec.default_cwd) || spec.timeout.count() == 0 || spec.batch_limit == 0)
    return std::unexpected(invalid("process paths, directories, timeout, or batch limit are invalid"));
  return {};
}

// A path may hold arbitrary bytes, but JSON needs UTF-8. Bad bytes are refused instead of
// replaced, since a replaced byte would name a different directory.
MigrationResult<std::string> path_text(const fs::path& path) {
  const auto& text = path.native();
  if (!util::is_valid_utf8(text)) return std::unexpected(invalid("path must be UTF-8"));
  return text;
}

runtime::Task<MigrationResult<std::string>> read_bounded(runtime::Child& child, runtime::OutputStream stream,
                                                         std::size_t limit) {
  auto bytes = co_await read_bounded_bytes(child, stream, limit);
  if (!bytes) co_return std::unexpected(from_bridge(std::move(bytes.error())));
  co_return std::move(*bytes);
}

MigrationResult<BridgeResponse> parse_single_result(std::string_view bytes) {
  auto line = single_line(bytes);
  if (!line) return std::unexpected(protocol());
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
  auto value = json::parse(*line, nullptr, false);
  if (value.is_discarded()) return std::unexpected(protocol());
  auto response = read_response(value);
  if (!response) return std::unexpected(protocol());
  return std::move(*response);
}

runtime::Task<MigrationResult<BridgeResponse>> run_bridge(const SessionMigrationSpec& spec, std::string input) {
  runtime::ChildSpec child;
  child.program = spec.node_executable.string();
  child.args = {spec.bridge_script.string()};
  child.cwd = spec.default_cwd;
  // Without this the child would inherit the whole environment, not just the names copied next.
  child.clear_env = true;
  copy_safe_environment(child);
  input.push_back('\n');
  auto output = co_await run_one_shot(std::move(child), std::move(input),
                                      std::chrono::duration_cast<runtime::Duration>(spec.timeout));
  if (!output) co_return std::unexpected(from_bridge(std::move(output.error())));
  // Read before the exit status, because a bridge that fails also reports its error code on
  // standard output. A run without one valid line is a Protocol error whatever its exit code.
  auto response = parse_single_result(output->stdout_bytes);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The exit and the answer have to agree: code 0 goes with ok true, anything else with ok false.
  // Exit 0 with ok false is a Protocol error, and so is a child ended by a signal after answering
  // ok true.
  bool exited_ok = output->status.code == 0 && !output->status.signal;
  if (exited_ok != response->ok) co_return std::unexpected(protocol());
  co_return std::move(*response);
}

// Migrates one session and reports each failure as a short code. The input is checked before a
// process is started, and an ok answer is accepted only once its status, session id, path and
// counts hold up, so the caller can use those fields without testing them again.
runtime::Task<std::expected<BridgeResponse, FailedMigration>> execute_session_migration(
    const SessionMigrationSpec& spec, std::string_view chat_session_id, const std::string& working_directory,
    const std::vector<LegacyVisibleMessage>& messages) {
  auto failed = [](std::string_view code) { return std::unexpected(FailedMigration::make(code)); };
  bool timestamps_ok =
      std::all_of(messages.begin(), messages.end(), [](const LegacyVisibleMessage& m) { return m.timestamp_ms >= 0; });
  // The id is only tested for being blank; it is not part of the request. One negative timestamp
  // refuses the whole session: a message dated 1969-12-31 23:59:59 reads as -1000.
  if (util::trim_white_space(chat_session_id).empty() || messages.empty() ||
      !fs::path(working_directory).is_absolute() || !timestamps_ok)
    co_return failed("invalid_migration_input");
  auto session_dir = path_text(spec.session_dir);
  if (!session_dir) co_return failed("invalid_session_dir");
  std::string input = bridge_input(working_directory, *session_dir, messages);

  auto response = co_await run_bridge(spec, std::move(input));
  if (!response) co_return failed(response.error().code());
  // The bridge's own code is preferred, with the general one standing in when it sent none.
  if (!response->ok) co_return failed(response->error_code.value_or("session_migration_failed"));
  // An unset status equals neither value, so ok true without a status ends here too.
  if (response->status != SessionMigrationStatus::Created && response->status != SessionMigrationStatus::Existing)
    co_return failed("invalid_bridge_status");
  if (!response->session_id || response->session_id->empty()) co_return failed("missing_runtime_session_id");
  if (!response->path || !fs::path(*response->path).is_absolute()) co_return failed("invalid_runtime_session_path");
  // The number sent, the number reported and the number of entry ids must be the same: for 3
  // messages, a messageCount of 3 with 2 entry ids is a mismatch.
  if (response->message_count != messages.size() || response->entry_ids.size() != response->message_count)
    co_return failed("migration_count_mismatch");
  co_return std::move(*response);
}

runtime::Task<MigrationResult<SessionMigrationBatch>> migrate_unmapped_chat_sessions(storage::read_pool::ReadPool& pool,
                                                                                     const SessionMigrationSpec& spec) {
  if (auto valid = validate_spec(spec); !valid) co_return std::unexpected(std::move(valid.error()));
  auto default_cwd = path_text(spec.default_cwd);
  if (!default_cwd) co_return std::unexpected(std::move(default_cwd.error()));
  auto candidates = co_await read_candidates(pool, *default_cwd, spec.batch_limit);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));

  SessionMigrationBatch batch;
  for (auto& candidate : *candidates) {
    // A project directory that no longer exists gives way to the default one, and the item records
    // the directory really used. A relative root that does exist is kept, then refused by
    // execute_session_migration, which makes it a failed item.
    std::string cwd = is_existing_directory(candidate.working_directory) ? candidate.working_directory : *default_cwd;
    auto messages = co_await read_messages(pool, candidate.id);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    // Sessions run one after another and the timeout applies to each run, so a batch of 10 with a
    // timeout of 30 seconds can spend 300 seconds in bridges.
    auto outcome = co_await execute_session_migration(spec, candidate.id, cwd, *messages);
    if (!outcome) {
      batch.items.push_back(failed_item(candidate.id, cwd, messages->size(), outcome.error().code()));
      ++batch.failed;
      continue;
    }
    SessionMigrationItem item;
    item.chat_session_id = candidate.id;
    item.working_directory = cwd;
    item.entry_ids = std::move(outcome->entry_ids);
    item.runtime_session_id = std::move(outcome->session_id);
    item.runtime_session_path = std::move(outcome->path);
    item.message_count = outcome->message_count;
    // execute_session_migration succeeds only with Created or Existing, so the status is set here
    // and the choice between two counters below is complete.
    item.status = *outcome->status;
    ++(item.status == SessionMigrationStatus::Created ? batch.created : batch.existing);
    batch.items.push_back(std::move(item));
  }
  // Each candidate adds exactly one item, failed or not, so this is also the number of candidates
  // read.
  batch.attempted = batch.items.size();
  co_return batch;
}

}  // namespace orvane::agent_runtime::migration
