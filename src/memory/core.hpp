// The memory store's service object: one per process, built at start-up from
// the read pool and a sender to the write actor and placed in the shared
// state. It keeps no cache; every read goes to the database. Mutations that
// depend on checks (batches, candidate review) hold the write lock from their
// first read until their writes are answered, so no other locked mutation
// interleaves between a check and the write that relies on it; reads never
// take it. Copies share the lock and the resolver slot.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "llm/fwd.hpp"
#include "memory/hermes.hpp"
#include "memory/records.hpp"
#include "memory/rows.hpp"
#include "memory/tool_request.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "skills/procedural/context.hpp"
#include "storage/read_pool.hpp"
#include "storage/write_actor.hpp"
#include "tools/fwd.hpp"

namespace orvane::skills::procedural {
class ProfileScopedSkillResolver;
}

namespace orvane::memory {

inline constexpr std::size_t kMaxBatchOperations = 100;
inline constexpr std::size_t kMaxTransitionIds = 100;
inline constexpr std::size_t kEntryListLimit = 1000;
inline constexpr std::size_t kCandidateListLimit = 500;

using Scope = std::optional<std::string>;

// What one `memory` batch commits: its statements in order and the ids it
// reports, in operation order.
struct MemoryToolStatements {
  std::vector<Statement> statements;
  std::vector<std::string> ids;
};

class MemoryCore {
 public:
  using SkillResolver = std::shared_ptr<const skills::procedural::ProfileScopedSkillResolver>;

  MemoryCore(storage::read_pool::ReadPool pool, storage::write_actor::WriteTx writer);

  // The same core with the gateway stored (an earlier one released); the
  // store itself never calls it.
  MemoryCore with_llm(std::shared_ptr<llm::LlmGateway> llm) &&;
  const std::shared_ptr<llm::LlmGateway>& llm() const { return llm_; }

  runtime::Task<void> set_skill_review_resolver(SkillResolver resolver) const;
  runtime::Task<SkillResolver> skill_review_resolver() const;

  // All statements in one write-actor transaction, in order; the first
  // failure rolls the list back and is the answer.
  runtime::Task<Result<void>> transaction(std::vector<Statement> statements) const;
  runtime::Task<Result<void>> audit(std::string action, nlohmann::json detail) const;

  // The scope's entries matching the filter, newest update first, at most 1000.
  runtime::Task<Result<std::vector<MemoryEntry>>> list_entries(MemoryEntryFilter filter) const;
  // By id alone; validation "记忆不存在" when there is none.
  runtime::Task<Result<MemoryEntry>> get_entry(std::string id) const;
  runtime::Task<Result<std::vector<MemoryJourneyEvent>>> list_journey(JourneyFilter filter) const;
  // The stored row, or the defaults for that scope (nothing written).
  runtime::Task<Result<MemorySettings>> get_settings_scoped(Scope account, Scope profile) const;

  // Up to 100 creates, updates and deletes for one scope, all or nothing; the
  // stored entries in operation order.
  runtime::Task<Result<std::vector<MemoryEntry>>> apply_batch(Scope account, Scope profile,
                                                              std::vector<MemoryBatchOperation> operations) const;

  // Moves 1 to 100 pending entries of the scope to `target` ("active" or
  // "rejected") as one unit; the entries read back in the order of the ids.
  runtime::Task<Result<std::vector<MemoryEntry>>> transition_candidates(Scope account, Scope profile,
                                                                        std::vector<std::string> ids,
                                                                        MemoryStatus target,
                                                                        std::optional<std::string> reason) const;
  // Fails with kind + " 记忆容量不足，请先合并或归档旧条目" when the active
  // entries of the entry's kind and scope (itself excluded), `reserved_chars`
  // already taken in the same call, and `content` do not fit the capacity.
  runtime::Task<Result<void>> ensure_capacity(const MemoryEntry& entry, std::string content,
                                              std::int64_t reserved_chars = 0) const;
  // The UPDATE of an edit whose revision was checked: the new content
  // screened and, when the entry ends active, its capacity checked; with the
  // status the entry ends in.
  struct EntryUpdateStatement {
    Statement statement;
    MemoryStatus status;
  };
  runtime::Task<Result<EntryUpdateStatement>> entry_update(const MemoryEntry& entry,
                                                           const MemoryEntryUpdate& update) const;
  // Pending entries of the filter's scope, at most 500.
  runtime::Task<Result<std::vector<MemoryEntry>>> list_candidates(MemoryEntryFilter filter) const;

  // The page's edit of one entry of the scope; the revision must be the
  // stored one, and the UPDATE must meet the row it checked.
  runtime::Task<Result<MemoryEntry>> update_entry_scoped(Scope account, Scope profile, MemoryEntryUpdate update) const;
  // Soft delete keeps the row as "deleted"; permanent leaves a tombstone.
  runtime::Task<Result<void>> delete_entry_scoped(Scope account, Scope profile, std::string id, bool permanent,
                                                  std::int64_t expected_revision) const;
  // Validates, upserts the scope's row and reads it back.
  runtime::Task<Result<MemorySettings>> update_settings(MemorySettings settings) const;

  // The managed-skill folders of the scope (ids used as given), or none while
  // the resolver slot is empty.
  runtime::Task<std::optional<skills::procedural::SkillToolContext>> skill_context_for_scope(
      std::string account, std::string profile) const;
  // Writes every entry, the newest journey, the tombstones, the settings and
  // the managed skills of the scope to `path`, replacing it whole.
  runtime::Task<Result<void>> create_backup_scoped(runtime::Runtime& rt, Scope account, Scope profile,
                                                   std::filesystem::path path) const;
  // Merges the file into the scope; the number of entries and skills added.
  runtime::Task<Result<std::uint64_t>> restore_backup_scoped(runtime::Runtime& rt, std::filesystem::path path,
                                                             Scope account, Scope profile) const;

  // The active entries as "USER.md" and "MEMORY.md" texts, nothing written.
  runtime::Task<Result<HermesExportBundle>> export_hermes_scoped(Scope account, Scope profile) const;
  runtime::Task<Result<HermesExportBundle>> export_hermes_to_dir(runtime::Runtime& rt, Scope account, Scope profile,
                                                                 std::filesystem::path dir) const;
  // Every new line becomes a pending entry; the created entries in line order.
  runtime::Task<Result<std::vector<MemoryEntry>>> import_hermes(Scope account, Scope profile, std::string user_md,
                                                                std::string memory_md) const;
  runtime::Task<Result<std::vector<MemoryEntry>>> import_hermes_from_dir(runtime::Runtime& rt, Scope account,
                                                                         Scope profile,
                                                                         std::filesystem::path dir) const;

  // --- the agent's tools ---------------------------------------------------

  // The scope of the context's chat session, looked up anew on every call;
  // security violation "工具会话不存在或已失效" when the session is gone.
  runtime::Task<Result<RuntimeMemoryScope>> runtime_memory_scope(tools::ToolRuntimeContext context) const;
  // One `memory` batch: at most once per key and scope, all or nothing, with
  // the compact breaker around it.
  runtime::Task<Result<MemoryToolResult>> apply_memory_tool_request(MemoryToolRequest request,
                                                                    tools::ToolRuntimeContext context) const;
  // The batch's statements, built from reads alone; nothing written.
  runtime::Task<Result<MemoryToolStatements>> build_memory_tool_statements(
      const RuntimeMemoryScope& scope, std::vector<MemoryToolOperation> operations) const;
  // The entry, when it exists, belongs to the scope (project included) and
  // has `expected_revision`.
  runtime::Task<Result<MemoryEntry>> authorize_tool_entry(std::string id, std::int64_t expected_revision,
                                                          const RuntimeMemoryScope& scope) const;
  // Each id claimed in `touched`, given a revision in `revisions` and
  // authorized; the entries in the order of `ids`.
  runtime::Task<Result<std::vector<MemoryEntry>>> authorize_tool_sources(const std::vector<std::string>& ids,
                                                                         const RevisionMap& revisions,
                                                                         std::set<std::string>& touched,
                                                                         const RuntimeMemoryScope& scope) const;
  // One statement through the write actor, outside any transaction.
  runtime::Task<Result<void>> exec(std::string_view sql, std::vector<nlohmann::json> params) const;
  // One transaction in which each statement at `must_change` must change a
  // row, else validation "事务语句未影响任何行: " + position.
  runtime::Task<Result<void>> transaction_checked(std::vector<Statement> statements,
                                                  std::vector<std::size_t> must_change) const;

  // The chat history of the request's scope: around a message, full text,
  // one session's ends, or the newest message of each recent session.
  runtime::Task<Result<std::vector<SessionSearchHit>>> session_search(SessionSearchRequest request) const;

 private:
  struct ResolverSlot {
    runtime::AsyncMutex mutex;
    SkillResolver resolver;
  };

  storage::read_pool::ReadPool pool_;
  storage::write_actor::WriteTx writer_;
  std::shared_ptr<llm::LlmGateway> llm_;
  std::shared_ptr<runtime::AsyncMutex> write_lock_;
  std::shared_ptr<ResolverSlot> resolver_slot_;

  // Ledger, statements and commit of one batch, under the write lock.
  runtime::Task<Result<MemoryToolResult>> apply_memory_tool_request_inner(MemoryToolRequest request,
                                                                          const RuntimeMemoryScope& scope,
                                                                          const std::string& operation_hash) const;
  // Whether a batch with a `compact` operation may run; claims the hourly
  // probe of a stopped breaker.
  runtime::Task<Result<void>> compact_gate(const RuntimeMemoryScope& scope) const;

  // Creates in batches of at most 100, each all or nothing; the stored
  // entries of every batch that passed.
  runtime::Task<Result<std::vector<MemoryEntry>>> apply_creates(const std::string& account,
                                                                const std::string& profile,
                                                                std::vector<MemoryEntryInput> creates) const;
};

// The scope's review runs, newest first, at most 100.
runtime::Task<Result<std::vector<MemoryReviewRun>>> list_review_runs(storage::read_pool::ReadPool& pool,
                                                                     Scope account, Scope profile);

// Security violation "记忆不属于当前账户或 Profile" unless the entry has an
// account and it and the profile equal the normalised scope.
Result<void> authorize_entry(const MemoryEntry& entry, const Scope& account, const Scope& profile);
// Records the id; invalid input "同一批处理中重复修改记忆 " + id when it was
// already there.
Result<void> ensure_untouched(std::set<std::string>& touched, const std::string& id);

}  // namespace orvane::memory
