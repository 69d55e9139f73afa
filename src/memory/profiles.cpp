/*
 * Keeps an account's profiles in a registry table and its current choice in a second table. Reads
 * go through the engine's pool, while changes travel to the write actor through write_transaction,
 * which waits for the answer. Asking for the active profile can itself write, because a missing
 * choice is filled with the built-in default; listing writes nothing. The account string is bound
 * as it arrives, so it has to be in the normalised form account_id gives to reach the same rows.
 * Errors from storage are flattened to their display text.
 */
#include "memory/profiles.hpp"

#include "auth/unicode_text.hpp"
#include "config/config_service.hpp"
#include "memory/records.hpp"
#include "memory/rows.hpp"
#include "storage/engine.hpp"
#include "storage/sqlite.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
namespace wa = storage::write_actor;

constexpr std::string_view kActiveSql = "SELECT profile_id FROM memory_v2_active_profiles WHERE account_id = ?";
// With OR IGNORE in both inserts, two callers that find no active row at the same time can both
// run them, and a row that already exists keeps its values.
constexpr std::string_view kEnsureProfileSql =
    "INSERT OR IGNORE INTO memory_v2_profiles (account_id, profile_id, name) VALUES (?, 'default', 'Default')";
constexpr std::string_view kEnsureActiveSql =
    "INSERT OR IGNORE INTO memory_v2_active_profiles (account_id, profile_id) VALUES (?, 'default')";
// The LEFT JOIN keeps the profiles of an account that has no active row: the comparison with NULL
// is not true, so CASE falls to 0. list_profiles reads these columns by position.
constexpr std::string_view kListSql =
    "SELECT p.profile_id, p.name, p.created_at, p.updated_at,\n"
    "       CASE WHEN a.profile_id = p.profile_id THEN 1 ELSE 0 END AS active\n"
    "  FROM memory_v2_profiles p\n"
    "  LEFT JOIN memory_v2_active_profiles a ON a.account_id = p.account_id\n"
    " WHERE p.account_id = ?\n"
    " ORDER BY active DESC, p.created_at ASC";
constexpr std::string_view kInsertProfileSql =
    "INSERT INTO memory_v2_profiles (account_id, profile_id, name) VALUES (?, ?, ?)";
// Matching the account as well as the id makes another account's profile count as 0.
constexpr std::string_view kCountSql =
    "SELECT COUNT(*) FROM memory_v2_profiles WHERE account_id = ? AND profile_id = ?";
// The conflict target is the account alone, so a switch overwrites the account's one row instead
// of adding a second active profile.
constexpr std::string_view kSwitchSql =
    "INSERT INTO memory_v2_active_profiles (account_id, profile_id, updated_at) VALUES (?, ?, datetime('now'))\n"
    "ON CONFLICT(account_id) DO UPDATE SET profile_id = excluded.profile_id, updated_at = excluded.updated_at";

}  // namespace

BOOST_DESCRIBE_STRUCT(MemoryProfile, (), (id, name, active, created_at, updated_at))

void to_json(nlohmann::ordered_json& j, const MemoryProfile& p) { util::write_record(j, p); }

std::string account_id(const config::ConfigService& settings) { return normalize_account(settings.get().user_id); }

runtime::Task<TextResult<std::string>> active_memory_profile(storage::StorageEngine& storage, std::string account) {
  std::optional<std::string> active;
  // Runs once per row and not at all when there is none, which leaves the optional empty and leads
  // to the inserts below.
  RowFn take = [&](const storage::sqlite::Statement& row) -> Result<void> {
    active = row.column_text(0);
    return {};
  };
  std::vector<json> params = {account};
  auto read = co_await for_each_row(storage.pool(), kActiveSql, std::move(params), std::move(take));
  if (!read) co_return std::unexpected(read.error().display());
  if (active) co_return std::move(*active);
  // The registry row first: the active row refers to it.
  std::vector<wa::Statement> ensure = {statement(kEnsureProfileSql, {account}), statement(kEnsureActiveSql, {account})};
  auto written = co_await write_transaction(storage.writer(), std::move(ensure));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::string(kDefaultProfile);
}

// Can fail at three points: the operation is not accepted, the reply channel closes without an
// answer, or the transaction itself reports an error. The sending half of the reply travels inside
// the operation; the receiving half is awaited here.
runtime::Task<TextResult<void>> write_transaction(const wa::WriteTx& writer, std::vector<wa::Statement> statements) {
  auto reply = wa::Reply<void>::create();
  wa::WriteOp op = wa::ExecTransaction{std::move(statements), std::move(reply.first)};
  auto sent = co_await writer.send(std::move(op));
  if (!sent) co_return std::unexpected(sent.error().display());
  auto answer = co_await reply.second.receive();
  if (!answer) co_return std::unexpected(std::string("channel closed"));
  // The outer result belonged to the channel; this inner one is the transaction's own.
  if (!*answer) co_return std::unexpected(answer->error().display());
  co_return TextResult<void>{};
}

runtime::Task<TextResult<std::vector<MemoryProfile>>> list_profiles(storage::StorageEngine& storage,
                                                                    std::string account) {
  auto map = [](const storage::sqlite::Statement& row) -> Result<MemoryProfile> {
    // The struct has the active flag third, but the query returns it last, hence the column order
    // 0, 1, 4, 2, 3.
    return MemoryProfile{row.column_text(0), row.column_text(1), row.column_int64(4) != 0, row.column_text(2),
                         row.column_text(3)};
  };
  std::vector<json> params = {account};
  auto listed = co_await read_all<MemoryProfile>(storage.pool(), kListSql, std::move(params), map);
  if (!listed) co_return std::unexpected(listed.error().display());
  co_return std::move(*listed);
}

runtime::Task<TextResult<MemoryProfile>> create_profile(storage::StorageEngine& storage, std::string account,
                                                        std::string name) {
  std::string trimmed(auth::trim_white_space(name));
  // Counts Unicode scalars, not bytes, so 80 Chinese characters pass although they take 240 bytes
  // in UTF-8. A name made of white space is empty after the trim and refused.
  if (trimmed.empty() || auth::scalar_count(trimmed) > kProfileNameMaxChars)
    co_return std::unexpected(std::string("Profile 名称必须为 1 到 80 个字符"));
  if (util::has_control_character(trimmed))
    co_return std::unexpected(std::string("Profile 名称不能包含控制字符"));
  MemoryProfile profile{util::new_uuid_v4(), trimmed, false, "", ""};
  std::vector<wa::Statement> insert = {statement(kInsertProfileSql, {account, profile.id, trimmed})};
  auto written = co_await write_transaction(storage.writer(), std::move(insert));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Set only after the insert succeeded, and not read back, so these values can differ from the
  // times list_profiles later returns.
  profile.created_at = util::now_rfc3339_offset();
  profile.updated_at = util::now_rfc3339_offset();
  co_return profile;
}

runtime::Task<TextResult<void>> switch_profile(storage::StorageEngine& storage, std::string account,
                                               std::string profile_id) {
  std::int64_t count = 0;
  RowFn take = [&](const storage::sqlite::Statement& row) -> Result<void> {
    count = row.column_int64(0);
    return {};
  };
  std::vector<json> params = {account, profile_id};
  auto read = co_await for_each_row(storage.pool(), kCountSql, std::move(params), std::move(take));
  if (!read) co_return std::unexpected(read.error().display());
  // An unknown id and one owned by another account get the same answer, and the active row is left
  // alone.
  if (count == 0) co_return std::unexpected(std::string("Profile 不存在或不属于当前账户"));
  std::vector<wa::Statement> upsert = {statement(kSwitchSql, {account, profile_id})};
  co_return co_await write_transaction(storage.writer(), std::move(upsert));
}

}  // namespace orvane::memory
