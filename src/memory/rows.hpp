// Rows of the memory tables in and out: the mappers from a result row to a
// record (columns found by name; a missing column or one of the wrong type is
// a storage error), the statement builders for the write actor, and the one
// read loop every memory query runs on the read pool.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "memory/records.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "storage/named_row.hpp"
#include "storage/write_actor.hpp"

namespace orvane::memory {

using storage::write_actor::Statement;

// Reads named columns in turn, keeping the first failure.
class Columns {
 public:
  explicit Columns(const storage::NamedRow& row) : row_(row) {}

  Columns& text(std::string_view name, std::string& out) { return keep(row_.text(name), out); }
  Columns& optional_text(std::string_view name, std::optional<std::string>& out) {
    return keep(row_.optional_text(name), out);
  }
  Columns& integer(std::string_view name, std::int64_t& out) { return keep(row_.integer(name), out); }
  Columns& flag(std::string_view name, bool& out) {
    std::int64_t value = 0;
    integer(name, value);
    out = value != 0;
    return *this;
  }
  Result<void> result() {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  template <typename R, typename T>
  Columns& keep(R read, T& out) {
    if (error_) return *this;
    if (!read) error_ = std::move(read.error());
    else out = std::move(*read);
    return *this;
  }

  const storage::NamedRow& row_;
  std::optional<OrvaneError> error_;
};

// Broken scan_reasons text maps to []; an unknown kind or status fails.
Result<MemoryEntry> entry_from_row(const storage::sqlite::Statement& row);
// Broken metadata text maps to {}.
Result<MemoryJourneyEvent> journey_from_row(const storage::sqlite::Statement& row);
// Any non-zero switch is true.
Result<MemorySettings> settings_from_row(const storage::sqlite::Statement& row);
Result<MemoryReviewRun> review_run_from_row(const storage::sqlite::Statement& row);
// A chat history row (session_id, session_title, message_id, role, content,
// created_at, project_id, surface, score); the surface normalised, the score
// absent when NULL.
Result<SessionSearchHit> search_hit_from_row(const storage::sqlite::Statement& row);

// INSERT into memory_v2_journey; absent account, entry and reason bind NULL.
Statement journey_statement(std::string id, std::string profile_id, std::optional<std::string> account_id,
                            std::optional<std::string> entry_id, std::string event_type, std::string actor,
                            std::optional<std::string> reason, nlohmann::json metadata);
// INSERT OR REPLACE of the entry's tombstone: hash recomputed from its content,
// revision + 1.
Statement tombstone_statement(const MemoryEntry& entry);
// UPDATE of the entry's row at its current revision to the new values and
// revision + 1; the first activation stamps approved_at, deleted_at follows
// the status.
Statement entry_update_statement(const MemoryEntry& entry, const std::string& content, std::string scan_status,
                                 std::vector<std::string> scan_reasons, MemoryStatus status, std::int64_t confidence);
// Status "deleted" and revision + 1, whatever the revision.
Statement soft_delete_statement(const std::string& id);
Statement purge_statement(const std::string& id);
// INSERT of an entry active at once, in the agent tool's session scope.
Statement active_insert_statement(std::string id, const RuntimeMemoryScope& scope, MemoryKind kind,
                                  std::string content, std::int64_t confidence, std::string provenance,
                                  std::string scan_status, std::vector<std::string> scan_reasons);

// A statement of one fixed SQL text and its parameters.
Statement statement(std::string_view sql, std::vector<nlohmann::json> params);

// A statement parameter: the text, or NULL when absent.
nlohmann::json optional_json(const std::optional<std::string>& value);

using storage::for_each_row;
using storage::RowFn;

// Every row mapped by `map`; the first failing row fails the read.
template <typename T, typename Map>
runtime::Task<Result<std::vector<T>>> read_all(storage::read_pool::ReadPool& pool, std::string_view sql,
                                               std::vector<nlohmann::json> params, Map map) {
  std::vector<T> out;
  RowFn collect = [&](const storage::sqlite::Statement& row) -> Result<void> {
    auto mapped = map(row);
    if (!mapped) return fail(std::move(mapped.error()));
    out.push_back(std::move(*mapped));
    return {};
  };
  auto read = co_await for_each_row(pool, sql, std::move(params), std::move(collect));
  if (!read) co_return fail(std::move(read.error()));
  co_return out;
}

}  // namespace orvane::memory
