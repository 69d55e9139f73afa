// Batch application: every operation is checked and turned into statements
// while the write lock is held, then all of them and one "batch_committed"
// journey event go to the write actor as one transaction. Every check sees the
// entries as stored before the batch, so an entry may be named only once.
#include "memory/core.hpp"
#include "memory/screening.hpp"
#include "util/uuid.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;

// The columns stand in the order of the params built in apply_batch; the two lists must change
// together.
constexpr std::string_view kInsertSql =
    "INSERT INTO memory_v2_entries (id, account_id, profile_id, surface, project_id, workspace_id, kind, status,\n"
    "  content, content_hash, confidence, provenance, source_session_id, source_message_id, scan_status,\n"
    "  scan_reasons, approved_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// What the loop gathers before anything is written. The touched ids are read back afterwards; seen
// holds the ids named by updates and deletes. A create gets a fresh id and so is not checked for
// repeats.
struct Prepared {
  std::vector<Statement> statements;
  std::vector<std::string> touched;
  std::set<std::string> seen;
  std::size_t entry_statements = 0;
};

}  // namespace

runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::apply_batch(
    Scope account, Scope profile, std::vector<MemoryBatchOperation> operations) const {
  // An empty batch returns here, before the lock, with no transaction and no journey event.
  if (operations.empty()) co_return std::vector<MemoryEntry>{};
  if (operations.size() > kMaxBatchOperations) co_return fail(OrvaneError::invalid_input("单次记忆批处理最多 100 项"));
  const std::string account_id = normalize_account(account);
  const std::string profile_id = normalize_profile(profile);

  auto lock = write_lock_;
  // The guard lives until the coroutine ends, so the read-back at the bottom is covered by the
  // lock as well.
  auto guard = co_await lock->lock();
  Prepared batch;
  for (auto& operation : operations) {
    if (auto* create = std::get_if<MemoryEntryInput>(&operation)) {
      auto screened = scan_and_redact(create->content);
      if (!screened) co_return fail(std::move(screened.error()));
      const MemoryStatus status = create->status.value_or(MemoryStatus::Pending);
      auto id = util::new_uuid_v4();
      // Hashed after screening, so the stored hash belongs to the text that is stored and not to
      // the one handed in.
      auto hash = content_hash(screened->content);
      std::vector<json> params = {
          id,
          account_id,
          profile_id,
          create->surface.value_or("desktop"),
          optional_json(create->project_id),
          optional_json(create->workspace_id),
          std::string(create->kind.name()),
          std::string(status.name()),
          screened->content,
          std::move(hash),
          clamp_confidence(create->confidence.value_or(80)),
          create->provenance.value_or("manual"),
          optional_json(create->source_session_id),
          optional_json(create->source_message_id),
          screened->status,
          json(screened->reasons),
          status == MemoryStatus::Active ? json(now_sqlite()) : json(nullptr)};
      batch.statements.push_back(statement(kInsertSql, std::move(params)));
      batch.touched.push_back(std::move(id));
      ++batch.entry_statements;
      continue;
    }

    const std::string& id = std::holds_alternative<MemoryEntryUpdate>(operation)
                                ? std::get<MemoryEntryUpdate>(operation).id
                                : std::get<MemoryDelete>(operation).id;
    auto entry = co_await get_entry(id);
    if (!entry) co_return fail(std::move(entry.error()));
    // get_entry looks up by id alone, so this check is what keeps a batch from changing another
    // scope's entry.
    if (auto allowed = authorize_entry(*entry, account_id, profile_id); !allowed) co_return fail(allowed.error());
    if (auto once = ensure_untouched(batch.seen, id); !once) co_return fail(once.error());

    if (auto* remove = std::get_if<MemoryDelete>(&operation)) {
      if (remove->permanent) {
        // A permanent delete takes two statements, the tombstone and then the removal of the row.
        // The id stays out of touched, since no row is left to read back.
        batch.statements.push_back(tombstone_statement(*entry));
        batch.statements.push_back(purge_statement(id));
        batch.entry_statements += 2;
      } else {
        batch.statements.push_back(soft_delete_statement(id));
        batch.touched.push_back(id);
        ++batch.entry_statements;
      }
      continue;
    }

    auto& update = std::get<MemoryEntryUpdate>(operation);
    if (!update.expected_revision)
      co_return fail(OrvaneError::validation("批量更新记忆必须携带 expectedRevision"));
    // The entry was read under the lock, so a mismatch means the caller worked from another
    // revision than the stored one. The whole batch is refused, with nothing written yet.
    if (*update.expected_revision != entry->revision) co_return fail(OrvaneError::validation("记忆批处理存在版本冲突"));
    auto updated = co_await entry_update(*entry, update);
    if (!updated) co_return fail(std::move(updated.error()));
    batch.statements.push_back(std::move(updated->statement));
    batch.touched.push_back(id);
    ++batch.entry_statements;
  }

  // Counts entry statements, not operations: one create, one soft delete and one permanent delete
  // record 1 + 1 + 2 = 4.
  json metadata = {{"operations", batch.entry_statements}};
  batch.statements.push_back(journey_statement(util::new_uuid_v4(), profile_id, account_id, std::nullopt,
                                               "batch_committed", "user", std::nullopt, std::move(metadata)));
  auto written = co_await transaction(std::move(batch.statements));
  if (!written) co_return fail(std::move(written.error()));

  std::vector<MemoryEntry> result;
  // The batch is committed by now, so an entry that cannot be read back is left out of the result
  // instead of turning it into a failure; the list can then be shorter than touched.
  for (auto& id : batch.touched) {
    auto entry = co_await get_entry(std::move(id));
    if (entry) result.push_back(std::move(*entry));
  }
  co_return result;
}

}  // namespace orvane::memory
