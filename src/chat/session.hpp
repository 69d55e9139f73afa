// The chat session store: creating sessions, listing the owner's sessions with
// their preview, project and workflow maintenance links, and the owner-scoped
// updates behind rename, archive and restore. Every read runs on the read
// pool, every write through the write actor; nothing is cached here.
// Owner rule: an absent owner matches only ownerless rows, a present one only
// that owner's rows; no statement here ever reaches across owners.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "util/time.hpp"

namespace orvane::chat::session {

using Owner = std::optional<std::string>;

inline constexpr std::size_t kListLimit = 100;
inline constexpr std::string_view kDefaultModel = "deepseek-v4-flash";
inline constexpr std::string_view kDefaultThinkingType = "disabled";

struct ChatSession {
  std::string id;
  std::optional<std::string> title;
  util::TimePoint created_at;
  util::TimePoint updated_at;
  std::optional<std::string> preview;
  std::int64_t message_count = 0;
  std::string llm_model;
  std::optional<std::string> llm_access_mode;
  std::optional<std::string> llm_provider_id;
  std::optional<std::string> llm_account_id;
  std::string thinking_type;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> project_path;
  std::string adapter_kind;
  std::optional<std::string> adapter_session_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_maintenance_session_id;
  std::optional<std::string> workflow_maintenance_project_id;
  // Not part of the JSON form.
  Owner owner_user_id;
};

// The twenty members in their fixed order, times as RFC 3339 UTC with "Z".
void to_json(nlohmann::ordered_json& j, const ChatSession& session);

runtime::Task<Result<std::vector<ChatSession>>> list_sessions(storage::read_pool::ReadPool& pool, Owner owner);
runtime::Task<Result<std::vector<ChatSession>>> list_sessions_by_status(storage::read_pool::ReadPool& pool,
                                                                        std::string status, Owner owner);
// At most 100, newest `updated_at` first; "archived" lists only the last 30 days.
runtime::Task<Result<std::vector<ChatSession>>> list_sessions_by_status_and_project(
    storage::read_pool::ReadPool& pool, std::string status, Owner owner, std::optional<std::string> project_id);

struct NewSession {
  std::string adapter_kind{};
  Owner owner{};
  std::optional<std::string> title{};
  std::optional<std::string> project_id{};
  std::optional<std::string> adapter_session_id{};
};

runtime::Task<Result<ChatSession>> create_session_with_project(const storage::write_actor::WriteTx& tx,
                                                               NewSession fields);
runtime::Task<Result<ChatSession>> create_session_with_project_id(const storage::write_actor::WriteTx& tx,
                                                                  std::string id, NewSession fields);

// Runs one statement in its own transaction; fails with Validation
// "事务语句未影响任何行: 0" when it changed no row.
runtime::Task<Result<void>> exec_owner_scoped_update(const storage::write_actor::WriteTx& tx, std::string sql,
                                                     std::vector<nlohmann::json> params);

// [id, owner, owner] for a statement ending in "WHERE id = ?" and the owner clause.
std::vector<nlohmann::json> owner_scoped_params(std::string_view session_id, const Owner& owner);

// "YYYY-MM-DD HH:MM:SS" as UTC, else RFC 3339 with an offset, else now.
util::TimePoint parse_sqlite_datetime(std::string_view text);

// The write actor's reply dropped without an answer.
OrvaneError reply_dropped();

}  // namespace orvane::chat::session
