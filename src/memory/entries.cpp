// The page's own edits: one entry updated or deleted at the revision the page
// last saw, under the write lock from the first read to the audit row, and
// the scope's settings replaced. The update's UPDATE must meet its row, so a
// change that slipped in past the lock fails instead of being reported done.
#include "memory/core.hpp"
#include "memory/screening.hpp"
#include "util/uuid.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
namespace wa = storage::write_actor;

// The update and the delete both answer with this text, as a validation error, before either has
// written anything.
constexpr std::string_view kStaleRevision = "记忆已被其他窗口修改，请刷新后重试";

// The ten placeholders are bound by position in update_settings, while updated_at comes from the
// database clock. A second save for the same account and profile replaces every setting, so the
// caller must supply a complete record; nothing is merged with the old row.
constexpr std::string_view kUpsertSettingsSql =
    "INSERT INTO memory_v2_settings (account_id, profile_id, enabled, review_enabled, session_search_enabled,\n"
    "  skill_learning_enabled, notification_level, review_turn_interval, user_capacity_chars,\n"
    "  memory_capacity_chars, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))\n"
    "ON CONFLICT(account_id, profile_id) DO UPDATE SET\n"
    "  enabled = excluded.enabled, review_enabled = excluded.review_enabled,\n"
    "  session_search_enabled = excluded.session_search_enabled,\n"
    "  skill_learning_enabled = excluded.skill_learning_enabled, notification_level = excluded.notification_level,\n"
    "  review_turn_interval = excluded.review_turn_interval, user_capacity_chars = excluded.user_capacity_chars,\n"
    "  memory_capacity_chars = excluded.memory_capacity_chars, updated_at = datetime('now')";

}  // namespace

// Builds the UPDATE without running it, so a refusal by the text check or the capacity check
// leaves the database as it was. Fields the page left out fall back to the entry just read. The
// resulting status travels beside the statement because the caller records it in the journey row.
runtime::Task<Result<MemoryCore::EntryUpdateStatement>> MemoryCore::entry_update(
    const MemoryEntry& entry, const MemoryEntryUpdate& update) const {
  auto text = updated_text(entry, update.content);
  if (!text) co_return fail(std::move(text.error()));
  const MemoryStatus status = update.status.value_or(entry.status);
  // The test looks at the status the entry will have, not the one it has now. An edit of an active
  // entry and the activation of a pending one are therefore both measured with the new text, while
  // a change that ends in another status skips the measurement.
  if (status == MemoryStatus::Active) {
    auto fits = co_await ensure_capacity(entry, text->content);
    if (!fits) co_return fail(std::move(fits.error()));
  }
  co_return EntryUpdateStatement{
      entry_update_statement(entry, text->content, std::move(text->status), std::move(text->reasons), status,
                             clamp_confidence(update.confidence.value_or(entry.confidence))),
      status};
}

// Each check depends on the one before it: the entry must exist, belong to the scope and still be
// at the page's revision before any statement is built. The answer is the entry as read back after
// the write, not a patched copy of the first read.
runtime::Task<Result<MemoryEntry>> MemoryCore::update_entry_scoped(Scope account, Scope profile,
                                                                   MemoryEntryUpdate update) const {
  // Locals are destroyed in reverse order, so this handle outlasts the guard taken through it;
  // keep it declared first.
  auto lock = write_lock_;
  auto guard = co_await lock->lock();
  auto entry = co_await get_entry(update.id);
  if (!entry) co_return fail(std::move(entry.error()));
  // Scope comes before revision, so a caller outside the scope gets the same refusal whatever
  // revision it sends.
  if (auto allowed = authorize_entry(*entry, account, profile); !allowed) co_return fail(allowed.error());
  // The field is optional in the request type but required here, and the next line dereferences
  // it.
  if (!update.expected_revision) co_return fail(OrvaneError::validation("更新记忆必须携带 expectedRevision"));
  // If the page loaded revision 3 and another window has since brought the entry to 4, then 3 != 4
  // stops the edit here.
  if (*update.expected_revision != entry->revision) co_return fail(OrvaneError::validation(std::string(kStaleRevision)));

  auto updated = co_await entry_update(*entry, update);
  if (!updated) co_return fail(std::move(updated.error()));

  // Both names are equal when the edit leaves the status alone.
  json metadata = {{"fromStatus", std::string(entry->status.name())},
                   {"toStatus", std::string(updated->status.name())}};
  std::vector<Statement> statements = {
      std::move(updated->statement),
      journey_statement(util::new_uuid_v4(), entry->profile_id, entry->account_id, entry->id, "entry_updated", "user",
                        std::nullopt, std::move(metadata))};
  // The 0 is the position of the UPDATE in the list, marking it as the statement that must meet
  // its row; putting another statement ahead of it would move the check. The builder moves the
  // statements out, so it can serve one call only.
  auto written = co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransactionChecked{std::move(statements), {0}, std::move(reply)};
  });
  if (!written) co_return fail(std::move(written.error()));

  // Read again while the lock is still held, so the revision in the audit row and in the answer is
  // the stored one. An error from here on reaches the caller after the edit has been committed.
  auto stored = co_await get_entry(update.id);
  if (!stored) co_return fail(std::move(stored.error()));
  // The audit row identifies the text by its hash and does not carry the text itself.
  json detail = {{"entryId", stored->id},
                 {"profileId", stored->profile_id},
                 {"revision", stored->revision},
                 {"contentHash", content_hash(stored->content)}};
  auto audited = co_await audit("memory.v2.entry_updated", std::move(detail));
  if (!audited) co_return fail(std::move(audited.error()));
  co_return std::move(*stored);
}

runtime::Task<Result<void>> MemoryCore::delete_entry_scoped(Scope account, Scope profile, std::string id,
                                                            bool permanent, std::int64_t expected_revision) const {
  auto lock = write_lock_;
  auto guard = co_await lock->lock();
  auto entry = co_await get_entry(id);
  if (!entry) co_return fail(std::move(entry.error()));
  if (auto allowed = authorize_entry(*entry, account, profile); !allowed) co_return fail(allowed.error());
  if (expected_revision != entry->revision) co_return fail(OrvaneError::validation(std::string(kStaleRevision)));

  std::vector<Statement> statements;
  if (permanent) {
    // The tombstone is made from the entry read above and shares one transaction with the purge
    // and the journey row.
    statements.push_back(tombstone_statement(*entry));
    statements.push_back(purge_statement(id));
  } else {
    statements.push_back(soft_delete_statement(id));
  }
  statements.push_back(journey_statement(util::new_uuid_v4(), entry->profile_id, entry->account_id, id,
                                         permanent ? "entry_purged" : "entry_deleted", "user", std::nullopt,
                                         json::object()));
  auto written = co_await transaction(std::move(statements));
  if (!written) co_return fail(std::move(written.error()));
  // The entry is not read back here, so the logged revision is derived: an entry read at 4 is
  // logged as 5, for both kinds of delete.
  json detail = {{"entryId", id}, {"profileId", entry->profile_id}, {"revision", entry->revision + 1}};
  co_return co_await audit(permanent ? "memory.v2.entry_purged" : "memory.v2.entry_deleted", std::move(detail));
}

// Takes no write lock: the save is a single upsert that depends on no earlier read.
runtime::Task<Result<MemorySettings>> MemoryCore::update_settings(MemorySettings settings) const {
  if (auto valid = validate_settings(settings); !valid) co_return fail(valid.error());
  const std::string account = normalize_account(settings.account_id);
  const std::string profile = normalize_profile(settings.profile_id);
  // The order must follow the column list of kUpsertSettingsSql; two swapped flags would be stored
  // without an error.
  std::vector<json> params = {account,
                              profile,
                              settings.enabled,
                              settings.review_enabled,
                              settings.session_search_enabled,
                              settings.skill_learning_enabled,
                              settings.notification_level,
                              settings.review_turn_interval,
                              settings.user_capacity_chars,
                              settings.memory_capacity_chars};
  auto written = co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{std::string(kUpsertSettingsSql), std::move(params), std::move(reply)};
  });
  if (!written) co_return fail(std::move(written.error()));
  json detail = {{"accountId", account}, {"profileId", profile}};
  auto audited = co_await audit("memory.v2.settings_updated", std::move(detail));
  if (!audited) co_return fail(std::move(audited.error()));
  // Answers with the stored row, looked up under the normalised keys rather than the ones passed
  // in.
  co_return co_await get_settings_scoped(account, profile);
}

}  // namespace orvane::memory
