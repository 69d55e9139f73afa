/*
 * Converts SQLite rows into memory records and builds the SQL statements that change the memory
 * tables. Each row reader fills its record through a chain of named columns, asks once for the
 * combined result, and only then interprets text such as kinds or JSON. The builders execute
 * nothing: they return the SQL with its parameters, so that a caller can gather several into one
 * transaction. Parameters must stand in the order of the question marks, since nothing else links
 * the two.
 */
#include "memory/rows.hpp"

#include "storage/named_row.hpp"
#include "storage/read_pool.hpp"
#include "storage/sqlite.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
using SqlStatement = storage::sqlite::Statement;

using Row = storage::NamedRow;

// Lenient on purpose of the result type: there is no error path, so text that is not a JSON array
// gives an empty list. One element that is not a string discards the whole list, so ["a", 1] gives
// nothing and not just "a".
std::vector<std::string> reasons_from_text(const std::string& text) {
  // The last argument turns exceptions off; malformed text then gives a discarded value, which the
  // array test below rejects.
  auto parsed = json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// An unknown kind or status fails the whole row, while unreadable scan reasons only come back
// empty.
Result<MemoryEntry> entry_from_row(const SqlStatement& stmt) {
  Row row(stmt);
  MemoryEntry e;
  // These three columns need converting, so they are read as plain text first.
  std::string kind, status, reasons;
  Columns c(row);
  c.text("id", e.id).optional_text("account_id", e.account_id).text("profile_id", e.profile_id);
  c.text("surface", e.surface).optional_text("project_id", e.project_id).optional_text("workspace_id", e.workspace_id);
  c.text("kind", kind).text("status", status).text("content", e.content).integer("confidence", e.confidence);
  c.text("provenance", e.provenance).optional_text("source_session_id", e.source_session_id);
  c.optional_text("source_message_id", e.source_message_id).integer("revision", e.revision);
  c.text("scan_status", e.scan_status).text("scan_reasons", reasons);
  c.optional_text("approved_at", e.approved_at).optional_text("deleted_at", e.deleted_at);
  c.text("created_at", e.created_at).text("updated_at", e.updated_at);
  // Checked before the names are parsed; otherwise a column that could not be read would show up
  // as an unknown kind or status.
  if (auto read = c.result(); !read) return fail(read.error());
  auto parsed_kind = MemoryKind::parse(kind);
  if (!parsed_kind) return fail(parsed_kind.error());
  auto parsed_status = MemoryStatus::parse(status);
  if (!parsed_status) return fail(parsed_status.error());
  e.kind = *parsed_kind;
  e.status = *parsed_status;
  e.scan_reasons = reasons_from_text(reasons);
  return e;
}

Result<MemoryJourneyEvent> journey_from_row(const SqlStatement& stmt) {
  Row row(stmt);
  MemoryJourneyEvent e;
  std::string metadata;
  Columns c(row);
  c.text("id", e.id).text("profile_id", e.profile_id).optional_text("account_id", e.account_id);
  c.optional_text("entry_id", e.entry_id).text("event_type", e.event_type).text("actor", e.actor);
  c.optional_text("reason", e.reason).text("metadata", metadata).text("created_at", e.created_at);
  if (auto read = c.result(); !read) return fail(read.error());
  auto parsed = json::parse(metadata, nullptr, false);
  // Malformed metadata becomes an empty object, so the event can still be shown. Valid JSON of
  // another type, such as an array, is kept as it is.
  e.metadata = parsed.is_discarded() ? json::object() : std::move(parsed);
  return e;
}

// Takes the numbers as stored. The limits are the business of validate_settings, which is not
// called here.
Result<MemorySettings> settings_from_row(const SqlStatement& stmt) {
  Row row(stmt);
  MemorySettings s;
  Columns c(row);
  c.text("account_id", s.account_id).text("profile_id", s.profile_id).flag("enabled", s.enabled);
  c.flag("review_enabled", s.review_enabled).flag("session_search_enabled", s.session_search_enabled);
  c.flag("skill_learning_enabled", s.skill_learning_enabled).text("notification_level", s.notification_level);
  c.integer("review_turn_interval", s.review_turn_interval).integer("user_capacity_chars", s.user_capacity_chars);
  c.integer("memory_capacity_chars", s.memory_capacity_chars).optional_text("updated_at", s.updated_at);
  if (auto read = c.result(); !read) return fail(read.error());
  return s;
}

// Columns are found by name, so the SELECT * behind list_review_runs does not depend on the column
// order of the table.
Result<MemoryReviewRun> review_run_from_row(const SqlStatement& stmt) {
  Row row(stmt);
  MemoryReviewRun r;
  Columns c(row);
  c.text("id", r.id).text("account_id", r.account_id).text("profile_id", r.profile_id);
  c.optional_text("session_id", r.session_id).text("trigger_kind", r.trigger_kind).text("status", r.status);
  c.integer("prompt_tokens", r.prompt_tokens).integer("completion_tokens", r.completion_tokens);
  c.integer("total_tokens", r.total_tokens).integer("candidate_count", r.candidate_count);
  c.integer("approved_count", r.approved_count).integer("rejected_count", r.rejected_count);
  c.integer("duplicate_count", r.duplicate_count).integer("interception_count", r.interception_count);
  c.text("notification_level", r.notification_level).text("created_at", r.created_at);
  if (auto read = c.result(); !read) return fail(read.error());
  return r;
}

Result<SessionSearchHit> search_hit_from_row(const SqlStatement& stmt) {
  Row row(stmt);
  SessionSearchHit hit;
  Columns c(row);
  c.text("session_id", hit.session_id).optional_text("session_title", hit.session_title);
  c.text("message_id", hit.message_id).text("role", hit.role).text("content", hit.content);
  c.text("created_at", hit.created_at).optional_text("project_id", hit.project_id).text("surface", hit.surface);
  if (auto read = c.result(); !read) return fail(read.error());
  // Rows stored under "local" or "orvane" are reported as "desktop", so callers see one name for
  // that surface.
  hit.surface = normalize_surface(hit.surface);
  // The score is looked up by hand because it is optional in two ways: the query may have no such
  // column, or its value may be NULL. In both cases the hit's score stays empty, which differs
  // from a score of 0.
  for (int i = 0; i < stmt.column_count(); ++i)
    if (stmt.column_name(i) == "score" && !stmt.column_is_null(i)) hit.score = stmt.column_double(i);
  return hit;
}

// Absent optionals are bound as null. created_at is not in the column list, so its value comes
// from the table's default.
memory::Statement journey_statement(std::string id, std::string profile_id, std::optional<std::string> account_id,
                                    std::optional<std::string> entry_id, std::string event_type, std::string actor,
                                    std::optional<std::string> reason, json metadata) {
  return {"INSERT INTO memory_v2_journey (id, profile_id, account_id, entry_id, event_type, actor, reason, metadata)\n"
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {std::move(id), std::move(profile_id), optional_json(account_id), optional_json(entry_id),
           std::move(event_type), std::move(actor), optional_json(reason), std::move(metadata)}};
}

// Stores the hash of the deleted text and not the text itself. The revision is one above that of
// the entry passed in, so an entry at revision 3 leaves a tombstone at 4, the number a soft delete
// would also give it. The entry must therefore be the state before the deletion.
memory::Statement tombstone_statement(const MemoryEntry& entry) {
  return {"INSERT OR REPLACE INTO memory_v2_tombstones (id, profile_id, account_id, content_hash, revision)\n"
          "VALUES (?, ?, ?, ?, ?)",
          {entry.id, entry.profile_id, optional_json(entry.account_id), content_hash(entry.content),
           entry.revision + 1}};
}

// The entry must be the one the caller read, because its revision guards the write: if the row has
// moved on from revision 5 to 6, the WHERE clause matches nothing and no change is lost.
// approved_at is set on the first activation and kept afterwards. deleted_at is cleared by any
// status other than deleted, so restoring an entry needs no extra step.
memory::Statement entry_update_statement(const MemoryEntry& entry, const std::string& content, std::string scan_status,
                                         std::vector<std::string> scan_reasons, MemoryStatus status,
                                         std::int64_t confidence) {
  // Bound three times: once as the new status and once for each CASE test, which must see the new
  // value and not the one in the row.
  const std::string name(status.name());
  return {"UPDATE memory_v2_entries\n"
          "   SET content = ?, content_hash = ?, status = ?, confidence = ?, scan_status = ?, scan_reasons = ?,\n"
          "       revision = revision + 1,\n"
          "       approved_at = CASE WHEN ? = 'active' AND approved_at IS NULL THEN datetime('now') ELSE approved_at END,\n"
          "       deleted_at = CASE WHEN ? = 'deleted' THEN datetime('now') ELSE NULL END,\n"
          "       updated_at = datetime('now')\n"
          " WHERE id = ? AND revision = ?",
          {content, content_hash(content), name, confidence, std::move(scan_status), json(std::move(scan_reasons)), name,
           name, entry.id, entry.revision}};
}

// Goes by id alone, with no revision test, so it applies whatever revision the row has reached.
// The content stays in the row.
memory::Statement soft_delete_statement(const std::string& id) {
  return {"UPDATE memory_v2_entries\n"
          "   SET status = 'deleted', deleted_at = datetime('now'), updated_at = datetime('now'), revision = revision + 1\n"
          " WHERE id = ?",
          {id}};
}

// Removes the row for good, content included. A tombstone needs the entry's hash and revision, so
// the entry must be read before this runs.
memory::Statement purge_statement(const std::string& id) { return {"DELETE FROM memory_v2_entries WHERE id=?", {id}}; }

// The entry starts out active with approved_at set, so it never passes through the pending state.
// Account, profile, surface and source session come from the runtime scope and not from separate
// arguments.
memory::Statement active_insert_statement(std::string id, const RuntimeMemoryScope& scope, MemoryKind kind,
                                          std::string content, std::int64_t confidence, std::string provenance,
                                          std::string scan_status, std::vector<std::string> scan_reasons) {
  // Only the Memory kind is tied to the project; a User entry gets null even when the scope has a
  // project.
  json project = kind == MemoryKind::Memory ? optional_json(scope.project_id) : json(nullptr);
  // Must be computed before the parameter list below, which moves the content away.
  auto hash = content_hash(content);
  return {"INSERT INTO memory_v2_entries (id, account_id, profile_id, surface, project_id, kind, status, content,\n"
          "  content_hash, confidence, provenance, source_session_id, scan_status, scan_reasons, approved_at)\n"
          "VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, ?, ?, ?, datetime('now'))",
          {std::move(id), scope.account_id, scope.profile_id, scope.surface, std::move(project),
           std::string(kind.name()), std::move(content), std::move(hash), clamp_confidence(confidence),
           std::move(provenance), scope.session_id, std::move(scan_status), json(std::move(scan_reasons))}};
}

// Only an absent value becomes null; an empty string stays an empty string.
json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Copies the SQL text into the statement, so the view passed in need not outlive the call.
memory::Statement statement(std::string_view sql, std::vector<json> params) {
  memory::Statement s;
  s.first.assign(sql);
  s.second = std::move(params);
  return s;
}

}  // namespace orvane::memory
