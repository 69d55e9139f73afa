/*
 * Answers memory reads from the read pool and sends writes to the write actor as operations that
 * carry a reply handle. Each read binds its values to a fixed query, with the scope normalised
 * where there is one, and turns rows into records through a row reader. Batches and backups build
 * on these calls. Since get_entry knows no scope, apply_batch follows it with authorize_entry and
 * then ensure_untouched.
 */
#include "memory/core.hpp"

#include "storage/sqlite.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
namespace wa = storage::write_actor;

// Each optional filter is bound twice, once for the null test and once for the comparison. A null
// switches its line off, so a null surface with a given kind matches entries of that kind on all
// surfaces.
constexpr std::string_view kListEntriesSql =
    "SELECT * FROM memory_v2_entries\n"
    " WHERE profile_id = ? AND account_id = ?\n"
    "   AND (? IS NULL OR surface = ?)\n"
    "   AND (? IS NULL OR project_id = ?)\n"
    "   AND (? IS NULL OR workspace_id = ?)\n"
    "   AND (? IS NULL OR kind = ?)\n"
    "   AND (? IS NULL OR status = ?)\n"
    " ORDER BY updated_at DESC\n"
    " LIMIT 1000";
constexpr std::string_view kGetEntrySql = "SELECT * FROM memory_v2_entries WHERE id = ?";
constexpr std::string_view kListJourneySql =
    "SELECT * FROM memory_v2_journey\n"
    " WHERE profile_id = ? AND account_id = ?\n"
    "   AND (? IS NULL OR entry_id = ?)\n"
    " ORDER BY created_at DESC\n"
    " LIMIT 500";
constexpr std::string_view kSettingsSql =
    "SELECT account_id, profile_id, enabled, review_enabled, session_search_enabled, skill_learning_enabled,\n"
    "       notification_level, review_turn_interval, user_capacity_chars, memory_capacity_chars, updated_at\n"
    "  FROM memory_v2_settings WHERE account_id = ? AND profile_id = ?";

// A missing value becomes JSON null, the value that switches a filter off in kListEntriesSql.
template <typename T>
json optional_name(const std::optional<T>& value) {
  return value ? json(std::string(value->name())) : json(nullptr);
}

}  // namespace

MemoryCore::MemoryCore(storage::read_pool::ReadPool pool, wa::WriteTx writer)
    : pool_(std::move(pool)),
      writer_(std::move(writer)),
      write_lock_(std::make_shared<runtime::AsyncMutex>()),
      resolver_slot_(std::make_shared<ResolverSlot>()) {}

// The && restricts this to a core that is being given up, whose pool, writer, lock and resolver
// slot move on into the result.
MemoryCore MemoryCore::with_llm(std::shared_ptr<llm::LlmGateway> llm) && {
  llm_ = std::move(llm);
  return std::move(*this);
}

runtime::Task<void> MemoryCore::set_skill_review_resolver(SkillResolver resolver) const {
  // The local copy is declared before the guard and so destroyed after it, which keeps the mutex
  // alive until it is unlocked, even if this core goes away in the meantime.
  auto slot = resolver_slot_;
  auto guard = co_await slot->mutex.lock();
  slot->resolver = std::move(resolver);
}

runtime::Task<MemoryCore::SkillResolver> MemoryCore::skill_review_resolver() const {
  auto slot = resolver_slot_;
  auto guard = co_await slot->mutex.lock();
  co_return slot->resolver;
}

runtime::Task<Result<void>> MemoryCore::transaction(std::vector<Statement> statements) const {
  // The lambda captures by reference and moves the statements into the operation, so it is good
  // for one call.
  co_return co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  });
}

runtime::Task<Result<void>> MemoryCore::audit(std::string action, json detail) const {
  co_return co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::InsertAuditLog{std::move(action), std::move(detail), std::move(reply)};
  });
}

runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::list_entries(MemoryEntryFilter filter) const {
  json surface = optional_json(filter.surface), project = optional_json(filter.project_id);
  json workspace = optional_json(filter.workspace_id), kind = optional_name(filter.kind);
  json status = optional_name(filter.status);
  // The order must match the placeholders of kListEntriesSql: profile before account, then each
  // filter twice.
  std::vector<json> params = {normalize_profile(filter.profile_id), normalize_account(filter.account_id),
                              surface, surface, project, project, workspace, workspace, kind, kind, status, status};
  auto pool = pool_;
  co_return co_await read_all<MemoryEntry>(pool, kListEntriesSql, std::move(params), entry_from_row);
}

runtime::Task<Result<MemoryEntry>> MemoryCore::get_entry(std::string id) const {
  auto pool = pool_;
  std::vector<json> params = {json(std::move(id))};
  auto found = co_await read_all<MemoryEntry>(pool, kGetEntrySql, std::move(params), entry_from_row);
  if (!found) co_return fail(std::move(found.error()));
  // An empty result is turned into an error here, so callers need no separate test for an absent
  // entry.
  if (found->empty()) co_return fail(OrvaneError::validation("记忆不存在"));
  co_return std::move(found->front());
}

runtime::Task<Result<std::vector<MemoryJourneyEvent>>> MemoryCore::list_journey(JourneyFilter filter) const {
  json entry = optional_json(filter.entry_id);
  std::vector<json> params = {normalize_profile(filter.profile_id), normalize_account(filter.account_id), entry,
                              entry};
  auto pool = pool_;
  co_return co_await read_all<MemoryJourneyEvent>(pool, kListJourneySql, std::move(params), journey_from_row);
}

runtime::Task<Result<MemorySettings>> MemoryCore::get_settings_scoped(Scope account, Scope profile) const {
  // The defaults double as the holder of the normalised ids: they supply the query parameters and
  // are returned as they are when no row exists.
  MemorySettings defaults;
  defaults.account_id = normalize_account(account);
  defaults.profile_id = normalize_profile(profile);
  std::vector<json> params = {defaults.account_id, defaults.profile_id};
  auto pool = pool_;
  auto found = co_await read_all<MemorySettings>(pool, kSettingsSql, std::move(params), settings_from_row);
  if (!found) co_return fail(std::move(found.error()));
  if (found->empty()) co_return defaults;
  co_return std::move(found->front());
}

Result<void> authorize_entry(const MemoryEntry& entry, const Scope& account, const Scope& profile) {
  if (entry.account_id && *entry.account_id == normalize_account(account) &&
      entry.profile_id == normalize_profile(profile))
    return {};
  return fail(OrvaneError::security_violation("记忆不属于当前账户或 Profile"));
}

Result<void> ensure_untouched(std::set<std::string>& touched, const std::string& id) {
  // For ids a, b, a the third call fails, because insert reports that nothing was added.
  if (!touched.insert(id).second) return fail(OrvaneError::invalid_input("同一批处理中重复修改记忆 " + id));
  return {};
}

}  // namespace orvane::memory
