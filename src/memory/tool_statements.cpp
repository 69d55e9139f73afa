// The statements of one `memory` batch, built from reads alone: nothing is
// written here. Every statement that changes an existing entry repeats the
// revision that was read, and the whole list must change a row at every
// position, so a change made by anyone after these reads fails the batch.
// The capacity is judged once, on the totals after the whole batch; one read
// of the active entries gives the starting totals.
#include <algorithm>

#include "auth/unicode_text.hpp"
#include "memory/core.hpp"
#include "memory/screening.hpp"
#include "storage/sqlite.hpp"
#include "util/uuid.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
using Op = MemoryToolOperation;

// The counting callback reads these columns by position, kind as 0 and content as 1.
constexpr std::string_view kActiveTotalsSql =
    "SELECT kind, content FROM memory_v2_entries WHERE account_id=? AND profile_id=? AND status='active'";
// Looks up by id alone; account, profile, revision and project are judged on the row afterwards.
constexpr std::string_view kEntrySql = "SELECT * FROM memory_v2_entries WHERE id=?";
// Raising the revision is what makes other writers' copies stale: an entry read at 4 goes to 5,
// and a later statement with revision=4 finds no row.
constexpr std::string_view kContentChangeSql =
    "UPDATE memory_v2_entries SET content=?, content_hash=?, scan_status=?, scan_reasons=?, revision=revision+1,\n"
    "  updated_at=datetime('now') WHERE id=? AND revision=?";
constexpr std::string_view kSoftDeleteSql =
    "UPDATE memory_v2_entries SET status='deleted', deleted_at=datetime('now'), revision=revision+1,\n"
    "  updated_at=datetime('now') WHERE id=? AND revision=?";
constexpr std::string_view kHardDeleteSql = "DELETE FROM memory_v2_entries WHERE id=? AND revision=?";
constexpr std::string_view kArchiveSql =
    "UPDATE memory_v2_entries SET status='archived', revision=revision+1, updated_at=datetime('now')\n"
    " WHERE id=? AND revision=?";

// A sum can overflow only when both numbers have the same sign, so the sign of b tells which end
// to stop at. A wrapped total could slip under the capacity.
std::int64_t saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// The characters of active entries per kind, as the batch would leave them.
struct Totals {
  std::int64_t user = 0;
  std::int64_t memory = 0;

  std::int64_t& of(MemoryKind kind) { return kind == MemoryKind::User ? user : memory; }
  void add(MemoryKind kind, std::string_view text) {
    of(kind) = saturating(of(kind), static_cast<std::int64_t>(auth::scalar_count(text)));
  }
  // Only an active entry counts.
  void subtract(const MemoryEntry& entry) {
    if (entry.status == MemoryStatus::Active)
      of(entry.kind) = saturating(of(entry.kind), -static_cast<std::int64_t>(auth::scalar_count(entry.content)));
  }
};

Statement archive(const MemoryEntry& entry) { return statement(kArchiveSql, {entry.id, entry.revision}); }

Statement new_entry(const RuntimeMemoryScope& scope, MemoryKind kind, MemoryScanResult text, std::int64_t confidence,
                    std::string provenance, std::string id) {
  return active_insert_statement(std::move(id), scope, kind, std::move(text.content), confidence,
                                 std::move(provenance), std::move(text.status), std::move(text.reasons));
}

}  // namespace

// The checks run from existence to owner, revision and project. An entry without a project may be
// used from a session in any project; an entry with one needs the same project in the session, and
// a session without a project does not match it.
runtime::Task<Result<MemoryEntry>> MemoryCore::authorize_tool_entry(std::string id, std::int64_t expected_revision,
                                                                    const RuntimeMemoryScope& scope) const {
  auto pool = pool_;
  std::vector<json> params = {id};
  auto found = co_await read_all<MemoryEntry>(pool, kEntrySql, std::move(params), entry_from_row);
  if (!found) co_return fail(std::move(found.error()));
  if (found->empty()) co_return fail(OrvaneError::validation("记忆不存在"));
  MemoryEntry entry = std::move(found->front());
  if (auto allowed = authorize_entry(entry, scope.account_id, scope.profile_id); !allowed) co_return fail(allowed.error());
  if (entry.revision != expected_revision) co_return fail(OrvaneError::validation("记忆 " + id + " revision 已变化"));
  if (entry.project_id && entry.project_id != scope.project_id)
    co_return fail(OrvaneError::security_violation("记忆不属于当前会话项目"));
  co_return entry;
}

// Entries come back in the order of ids, which the callers rely on: merge can take its kind from
// the first, deduplicate keeps it. Each id needs a revision in the map; revisions for ids that are
// not listed are ignored.
runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::authorize_tool_sources(const std::vector<std::string>& ids,
                                                                                   const RevisionMap& revisions,
                                                                                   std::set<std::string>& touched,
                                                                                   const RuntimeMemoryScope& scope) const {
  std::vector<MemoryEntry> entries;
  for (const auto& id : ids) {
    if (auto once = ensure_untouched(touched, id); !once) co_return fail(once.error());
    auto revision = revisions.find(id);
    if (revision == revisions.end())
      co_return fail(OrvaneError::invalid_input("缺少记忆 " + id + " 的 expectedRevision"));
    auto entry = co_await authorize_tool_entry(id, revision->second, scope);
    if (!entry) co_return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  co_return entries;
}

// Each operation is checked against the stored entries without the batch's own changes, adds its
// statements and moves the totals; the first fault ends the build and drops what was gathered.
runtime::Task<Result<MemoryToolStatements>> MemoryCore::build_memory_tool_statements(
    const RuntimeMemoryScope& scope, std::vector<MemoryToolOperation> operations) const {
  auto settings = co_await get_settings_scoped(scope.account_id, scope.profile_id);
  if (!settings) co_return fail(std::move(settings.error()));
  if (!settings->enabled) co_return fail(OrvaneError::validation("记忆功能已关闭"));

  Totals totals;
  storage::RowFn count = [&](const storage::sqlite::Statement& row) -> Result<void> {
    totals.add(row.column_text(0) == "user" ? MemoryKind::User : MemoryKind::Memory, row.column_text(1));
    return {};
  };
  auto pool = pool_;
  std::vector<json> scope_params = {scope.account_id, scope.profile_id};
  if (auto read = co_await storage::for_each_row(pool, kActiveTotalsSql, std::move(scope_params), std::move(count));
      !read)
    co_return fail(std::move(read.error()));

  MemoryToolStatements out;
  // Shared by the whole batch, since an entry may be named by one operation only. A replace and a
  // delete of m1 would both carry revision 4; the replace makes it 5, so the delete would change
  // no row and fail the batch.
  std::set<std::string> touched;
  for (auto& operation : operations) {
    if (auto* add = std::get_if<Op::Add>(&operation.value)) {
      // The scanned text is what is counted and stored, not the text the agent sent.
      auto text = scan_and_redact(add->content);
      if (!text) co_return fail(std::move(text.error()));
      auto id = util::new_uuid_v4();
      totals.add(add->kind, text->content);
      out.statements.push_back(
          new_entry(scope, add->kind, std::move(*text), add->confidence.value_or(90), "agent_memory_tool", id));
      out.ids.push_back(std::move(id));
    } else if (auto* replace = std::get_if<Op::Replace>(&operation.value)) {
      if (auto once = ensure_untouched(touched, replace->id); !once) co_return fail(once.error());
      auto entry = co_await authorize_tool_entry(replace->id, replace->expected_revision, scope);
      if (!entry) co_return fail(std::move(entry.error()));
      auto text = scan_and_redact(replace->content);
      if (!text) co_return fail(std::move(text.error()));
      // An inactive entry has no characters in the totals, so new text for it adds none. For an
      // active one, 120 characters in place of 300 lower the total by 180.
      if (entry->status == MemoryStatus::Active) {
        totals.subtract(*entry);
        totals.add(entry->kind, text->content);
      }
      auto hash = content_hash(text->content);
      out.statements.push_back(statement(kContentChangeSql, {text->content, std::move(hash), text->status,
                                                             json(text->reasons), replace->id,
                                                             replace->expected_revision}));
      out.ids.push_back(replace->id);
    } else if (auto* remove = std::get_if<Op::Delete>(&operation.value)) {
      if (auto once = ensure_untouched(touched, remove->id); !once) co_return fail(once.error());
      auto entry = co_await authorize_tool_entry(remove->id, remove->expected_revision, scope);
      if (!entry) co_return fail(std::move(entry.error()));
      totals.subtract(*entry);
      // A permanent delete adds a tombstone statement made from the entry read above, then removes
      // the row, and its id is left out of the answer. A soft delete keeps the row and reports the
      // id.
      if (remove->permanent) {
        out.statements.push_back(tombstone_statement(*entry));
        out.statements.push_back(statement(kHardDeleteSql, {remove->id, remove->expected_revision}));
      } else {
        out.statements.push_back(statement(kSoftDeleteSql, {remove->id, remove->expected_revision}));
        out.ids.push_back(remove->id);
      }
    } else if (auto* merge = std::get_if<Op::Merge>(&operation.value)) {
      if (merge->ids.size() < 2) co_return fail(OrvaneError::invalid_input("merge 至少需要两条记忆"));
      auto sources = co_await authorize_tool_sources(merge->ids, merge->expected_revisions, touched, scope);
      if (!sources) co_return fail(std::move(sources.error()));
      auto text = scan_and_redact(merge->content);
      if (!text) co_return fail(std::move(text.error()));
      // The sources may differ in kind here, unlike in compact. With no kind given, the first
      // listed id decides; at least two sources are sure by now, so front() exists.
      const MemoryKind kind = merge->kind.value_or(sources->front().kind);
      // Each active source leaves the total of its own kind, and the merged text joins the chosen
      // one: three active user entries of 100 characters merged into a user entry of 150 lower the
      // user total by 150.
      for (const auto& source : *sources) {
        totals.subtract(source);
        out.statements.push_back(archive(source));
      }
      auto id = util::new_uuid_v4();
      totals.add(kind, text->content);
      out.statements.push_back(new_entry(scope, kind, std::move(*text), 90, "agent_memory_merge", id));
      out.ids.push_back(std::move(id));
    } else if (auto* dedupe = std::get_if<Op::Deduplicate>(&operation.value)) {
      if (dedupe->remove_ids.empty() ||
          std::find(dedupe->remove_ids.begin(), dedupe->remove_ids.end(), dedupe->keep_id) != dedupe->remove_ids.end())
        co_return fail(OrvaneError::invalid_input("deduplicate 参数无效"));
      // The kept entry goes first so that it is checked and marked as touched like the rest, which
      // means that its revision must be given too. The loop starts at 1, so it gets no statement
      // and its text stays as it is.
      std::vector<std::string> ids = {dedupe->keep_id};
      ids.insert(ids.end(), dedupe->remove_ids.begin(), dedupe->remove_ids.end());
      auto entries = co_await authorize_tool_sources(ids, dedupe->expected_revisions, touched, scope);
      if (!entries) co_return fail(std::move(entries.error()));
      for (std::size_t i = 1; i < entries->size(); ++i) {
        totals.subtract((*entries)[i]);
        out.statements.push_back(archive((*entries)[i]));
      }
      out.ids.push_back(dedupe->keep_id);
    } else {
      // The five other kinds are handled above, so this is compact. A seventh kind needs its own
      // branch, as std::get would throw on it.
      auto& compact = std::get<Op::Compact>(operation.value);
      if (compact.source_ids.size() < 2) co_return fail(OrvaneError::invalid_input("compact 至少需要两条记忆"));
      auto sources = co_await authorize_tool_sources(compact.source_ids, compact.expected_revisions, touched, scope);
      if (!sources) co_return fail(std::move(sources.error()));
      // Compact stays within one kind, so its text replaces characters in the same total. One
      // source of another kind refuses the batch.
      for (const auto& source : *sources)
        if (source.kind != compact.kind) co_return fail(OrvaneError::validation("compact 来源类型不一致"));
      auto text = scan_and_redact(compact.content);
      if (!text) co_return fail(std::move(text.error()));
      for (const auto& source : *sources) {
        totals.subtract(source);
        out.statements.push_back(archive(source));
      }
      auto id = util::new_uuid_v4();
      totals.add(compact.kind, text->content);
      out.statements.push_back(new_entry(scope, compact.kind, std::move(*text), 90, "agent_memory_compact", id));
      out.ids.push_back(std::move(id));
    }
  }

  // Judged on the end state: with a capacity of 1000 and 950 in use, adding 100 and then deleting
  // 200 passes through 1050 but ends at 850 and is accepted. Exactly 1000 passes too. A refusal
  // leaves nothing to undo, since no statement has run.
  if (totals.user > settings->user_capacity_chars || totals.memory > settings->memory_capacity_chars)
    co_return fail(OrvaneError::validation("记忆批处理超过容量，已整体取消"));
  co_return out;
}

}  // namespace orvane::memory
