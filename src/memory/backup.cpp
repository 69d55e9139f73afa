// Backup and restore of one scope. A backup is read from the database with
// separate reads and written through a temporary sibling. A restore merges:
// it copies the tombstones, adds as pending entries the texts the scope
// neither holds (in either kind) nor has tombstoned, nor met earlier in the
// file, in batches of at most 100, hands the skills to the skill library and
// replaces the settings. Each step is stored as it succeeds, so a restore cut
// short completes when run again.
#include "memory/backup.hpp"

#include <unordered_set>

#include "memory/core.hpp"
#include "memory/files.hpp"
#include "memory/skill_steps.hpp"
#include "skills/procedural/profile_scoped_skill_resolver.hpp"
#include "storage/sqlite.hpp"
#include "util/json_reader.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::FieldReader;

// Takes the profile first and the account second, the reverse of the other scope queries here. It
// has no LIMIT, so a backup also holds the entries beyond the 1000 that list_entries stops at.
constexpr std::string_view kScopeEntriesSql =
    "SELECT * FROM memory_v2_entries WHERE profile_id = ? AND account_id = ? ORDER BY updated_at DESC";
constexpr std::string_view kTombstonesSql =
    "SELECT id, content_hash, revision, deleted_at FROM memory_v2_tombstones\n"
    " WHERE account_id = ? AND profile_id = ? ORDER BY deleted_at ASC";
constexpr std::string_view kTombstoneHashesSql =
    "SELECT content_hash FROM memory_v2_tombstones WHERE account_id=? AND profile_id=?";
constexpr std::string_view kEntryHashesSql =
    "SELECT content_hash FROM memory_v2_entries WHERE account_id=? AND profile_id=?";
// OR IGNORE skips a row that breaks a uniqueness constraint instead of failing the transaction,
// which would undo the whole list of copies.
constexpr std::string_view kCopyTombstoneSql =
    "INSERT OR IGNORE INTO memory_v2_tombstones (id, profile_id, account_id, content_hash, deleted_at, revision)\n"
    "VALUES (?, ?, ?, ?, ?, ?)";

template <typename T>
ordered_json list_json(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Reads the array under the key with T::read, item by item, and gives up at the first bad item, so
// a caller gets the whole list or an error. A missing key is an error when required is true and an
// empty list otherwise.
template <typename T>
Result<std::vector<T>> read_list(const FieldReader& reader, std::string_view key, bool required) {
  std::vector<T> out;
  auto value = reader.optional<json>(key);
  if (!value) return fail(value.error());
  if (!*value) {
    if (required) return fail(FieldReader::missing_field(key));
    return out;
  }
  // The value is known not to be an array here, so reading it as one must fail; the read is done
  // just to get its type error.
  if (!(*value)->is_array()) return fail(util::read_as<std::vector<std::string>>(**value).error());
  for (const auto& item : **value) {
    auto one = T::read(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// Column numbers follow the SELECT list of kTombstonesSql, so the two must change together. A null
// in one of the four columns fails the read.
Result<MemoryTombstone> tombstone_from_row(const storage::sqlite::Statement& row) {
  MemoryTombstone t;
  if (row.column_is_null(0) || row.column_is_null(1) || row.column_is_null(2) || row.column_is_null(3))
    return fail(OrvaneError::storage(20, "Invalid column type Null in memory_v2_tombstones"));
  t.id = row.column_text(0);
  t.content_hash = row.column_text(1);
  t.revision = row.column_int64(2);
  t.deleted_at = row.column_text(3);
  return t;
}

Result<std::string> hash_from_row(const storage::sqlite::Statement& row) {
  if (row.column_is_null(0)) return fail(OrvaneError::storage(20, "Invalid column type Null at column content_hash"));
  return row.column_text(0);
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these assignments is the key order in
// the file; plain json would sort the keys by name.
std::string backup_text(const MemoryBackup& backup) {
  ordered_json out = ordered_json::object();
  out["formatVersion"] = backup.format_version;
  out["profileId"] = backup.profile_id;
  out["settings"] = backup.settings;
  out["entries"] = list_json(backup.entries);
  out["journey"] = list_json(backup.journey);
  out["tombstones"] = list_json(backup.tombstones);
  out["skills"] = skills::procedural::to_json(backup.skills);
  out["createdAt"] = backup.created_at;
  return out.dump(2);
}

// Returns at the first field that fails, so no half-read backup gets out. The version is parsed
// here but compared in restore_backup_scoped. Journey events must parse too, although the restore
// does not write them.
Result<MemoryBackup> read_backup(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  auto reader = FieldReader::of(*parsed, "struct MemoryBackup");
  if (!reader) return fail(reader.error());
  MemoryBackup backup;
  auto version = reader->required<std::uint32_t>("formatVersion");
  if (!version) return fail(version.error());
  backup.format_version = *version;
  auto profile = reader->required<std::string>("profileId");
  if (!profile) return fail(profile.error());
  backup.profile_id = std::move(*profile);
  auto settings_value = reader->required<json>("settings");
  if (!settings_value) return fail(settings_value.error());
  auto settings = MemorySettings::read(*settings_value);
  if (!settings) return fail(settings.error());
  backup.settings = std::move(*settings);
  auto entries = read_list<MemoryEntry>(*reader, "entries", true);
  if (!entries) return fail(entries.error());
  backup.entries = std::move(*entries);
  auto journey = read_list<MemoryJourneyEvent>(*reader, "journey", true);
  if (!journey) return fail(journey.error());
  backup.journey = std::move(*journey);
  auto tombstones = read_list<MemoryTombstone>(*reader, "tombstones", false);
  if (!tombstones) return fail(tombstones.error());
  backup.tombstones = std::move(*tombstones);
  auto skills_value = reader->optional<json>("skills");
  if (!skills_value) return fail(skills_value.error());
  if (*skills_value) {
    auto bundle = skills::procedural::skills_bundle_from_json(**skills_value);
    if (!bundle) return fail(bundle.error());
    backup.skills = std::move(*bundle);
  }
  auto created = reader->required<std::string>("createdAt");
  if (!created) return fail(created.error());
  backup.created_at = std::move(*created);
  return backup;
}

runtime::Task<std::optional<SkillToolContext>> MemoryCore::skill_context_for_scope(std::string account,
                                                                                   std::string profile) const {
  // The resolver is copied out of its slot under the slot's lock, which is free again before the
  // profile is resolved.
  auto resolver = co_await skill_review_resolver();
  if (!resolver) co_return std::nullopt;
  co_return resolver->resolve_account_profile(account, profile);
}

// Collects all parts in memory and writes the file after them, so a failed read returns before the
// file at the path is touched. It does not take write_lock_, so a batch that commits between two
// reads can show up in the later one alone.
runtime::Task<Result<void>> MemoryCore::create_backup_scoped(runtime::Runtime& rt, Scope account, Scope profile,
                                                             std::filesystem::path path) const {
  MemoryBackup backup;
  const std::string account_id = normalize_account(account);
  backup.profile_id = normalize_profile(profile);
  auto context = co_await skill_context_for_scope(account_id, backup.profile_id);
  if (context) {
    auto bundle = co_await backup_skills(rt, std::move(*context));
    if (!bundle) co_return fail(std::move(bundle.error()));
    backup.skills = std::move(*bundle);
  }
  auto settings = co_await get_settings_scoped(account_id, backup.profile_id);
  if (!settings) co_return fail(std::move(settings.error()));
  backup.settings = std::move(*settings);

  auto pool = pool_;
  std::vector<json> scope = {backup.profile_id, account_id};
  auto entries = co_await read_all<MemoryEntry>(pool, kScopeEntriesSql, std::move(scope), entry_from_row);
  if (!entries) co_return fail(std::move(entries.error()));
  backup.entries = std::move(*entries);
  // With no entry id the filter matches the scope's whole journey, but list_journey stops at the
  // 500 newest events, so older ones do not reach the file.
  JourneyFilter newest{backup.profile_id, account_id, std::nullopt};
  auto journey = co_await list_journey(std::move(newest));
  if (!journey) co_return fail(std::move(journey.error()));
  backup.journey = std::move(*journey);
  std::vector<json> tombstone_scope = {account_id, backup.profile_id};
  auto tombstones =
      co_await read_all<MemoryTombstone>(pool, kTombstonesSql, std::move(tombstone_scope), tombstone_from_row);
  if (!tombstones) co_return fail(std::move(tombstones.error()));
  backup.tombstones = std::move(*tombstones);
  backup.created_at = now_sqlite();

  if (auto written = write_text_file(path, backup_text(backup)); !written) co_return fail(std::move(written.error()));
  // The file is already in place at this point, so an audit that fails makes the call report an
  // error although the backup exists.
  json detail = {{"profileId", backup.profile_id}};
  co_return co_await audit("memory.v2.backup_created", std::move(detail));
}

// Cuts the list into slices that fit apply_batch: 250 creates become [0, 100), [100, 200) and
// [200, 250). If the third slice fails, the first 200 entries stay stored, but the caller gets the
// error and not their list. The write lock is taken anew for each slice, so other mutations can
// run in between.
runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::apply_creates(const std::string& account,
                                                                          const std::string& profile,
                                                                          std::vector<MemoryEntryInput> creates) const {
  std::vector<MemoryEntry> stored;
  for (std::size_t start = 0; start < creates.size(); start += kMaxBatchOperations) {
    const std::size_t end = std::min(creates.size(), start + kMaxBatchOperations);
    std::vector<MemoryBatchOperation> batch;
    for (std::size_t i = start; i < end; ++i) batch.emplace_back(std::move(creates[i]));
    auto applied = co_await apply_batch(account, profile, std::move(batch));
    if (!applied) co_return fail(std::move(applied.error()));
    for (auto& entry : *applied) stored.push_back(std::move(entry));
  }
  co_return stored;
}

// The order of the steps carries the merge, and an error returns at once with the earlier steps
// left stored. The target scope comes from the arguments; the profile named in the file is not
// used, so a backup can be restored into another profile.
runtime::Task<Result<std::uint64_t>> MemoryCore::restore_backup_scoped(runtime::Runtime& rt,
                                                                       std::filesystem::path path, Scope account,
                                                                       Scope profile) const {
  auto text = read_text_file(path);
  if (!text) co_return fail(std::move(text.error()));
  auto backup = read_backup(*text);
  if (!backup) co_return fail(std::move(backup.error()));
  // Checked after the whole file has been parsed, so a file of another version whose shape differs
  // fails with a parse error instead of this one.
  if (backup->format_version != kBackupFormatVersion) co_return fail(OrvaneError::validation("不支持的记忆备份版本"));
  const std::string account_id = normalize_account(account);
  const std::string profile_id = normalize_profile(profile);

  if (!backup->tombstones.empty()) {
    std::vector<Statement> copies;
    for (const auto& t : backup->tombstones)
      copies.push_back(statement(kCopyTombstoneSql, {t.id, profile_id, account_id, t.content_hash, t.deleted_at,
                                                     t.revision}));
    auto copied = co_await transaction(std::move(copies));
    if (!copied) co_return fail(std::move(copied.error()));
  }

  // Read after the copy above, so the hashes can include tombstones that came from the file.
  // Reading them earlier would let a text that the file marks as deleted come back as an entry.
  auto pool = pool_;
  std::vector<json> scope = {account_id, profile_id};
  auto tombstoned = co_await read_all<std::string>(pool, kTombstoneHashesSql, scope, hash_from_row);
  if (!tombstoned) co_return fail(std::move(tombstoned.error()));
  auto held = co_await read_all<std::string>(pool, kEntryHashesSql, scope, hash_from_row);
  if (!held) co_return fail(std::move(held.error()));
  // One set serves all three checks: with hash A tombstoned and B stored, file texts A, B, C, C
  // yield one create, since the first C is inserted and the second finds it there.
  std::unordered_set<std::string> skip(tombstoned->begin(), tombstoned->end());
  skip.insert(held->begin(), held->end());

  std::vector<MemoryEntryInput> creates;
  for (auto& e : backup->entries) {
    // A text met once, stored, tombstoned or earlier in the file, is skipped.
    if (!skip.insert(content_hash(e.content)).second) continue;
    MemoryEntryInput input;
    input.content = std::move(e.content);
    input.kind = e.kind;
    // An entry that was active in the backup also comes back as pending, so apply_batch stores a
    // null approved_at for it.
    input.status = MemoryStatus::Pending;
    input.confidence = e.confidence;
    input.surface = std::move(e.surface);
    input.project_id = std::move(e.project_id);
    input.workspace_id = std::move(e.workspace_id);
    input.provenance = "backup_restore";
    input.source_session_id = std::move(e.source_session_id);
    input.source_message_id = std::move(e.source_message_id);
    creates.push_back(std::move(input));
  }
  auto created = co_await apply_creates(account_id, profile_id, std::move(creates));
  if (!created) co_return fail(std::move(created.error()));
  std::uint64_t count = created->size();

  auto context = co_await skill_context_for_scope(account_id, profile_id);
  // While no resolver is set, the skills in the file are passed over and the restore goes on; the
  // count then covers entries alone.
  if (context) {
    auto restored = co_await restore_skills(rt, std::move(*context), std::move(backup->skills));
    if (!restored) co_return fail(std::move(restored.error()));
    count += *restored;
  }

  // The settings carry the ids of the scope that was backed up. Both are overwritten, or
  // update_settings would write to that scope's row instead of the target's.
  MemorySettings settings = std::move(backup->settings);
  settings.account_id = account_id;
  settings.profile_id = profile_id;
  auto stored = co_await update_settings(std::move(settings));
  if (!stored) co_return fail(std::move(stored.error()));
  json detail = {{"profileId", profile_id}, {"count", count}};
  auto audited = co_await audit("memory.v2.backup_restored", std::move(detail));
  if (!audited) co_return fail(std::move(audited.error()));
  co_return count;
}

}  // namespace orvane::memory
