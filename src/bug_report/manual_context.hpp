// The context a user attaches to a manual bug report: one project and/or one
// chat session with its recent history, agent runs and their audit events,
// read from the database and scoped to the signed-in owner (rows without an
// owner when nobody is signed in). Every free text is sanitised on the way in;
// every list is bounded, and `truncated` says a bound was reached. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::bug_report {

struct BugReportContextSelection {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  bool include_logs = false;
};

struct BugReportProjectSnapshot {
  std::string id, name, root_path, updated_at;
  std::optional<std::string> last_opened_at;
};

struct BugReportSessionSnapshot {
  std::string id;
  std::optional<std::string> title, preview, project_id, project_name, project_path;
  std::string adapter_kind;
  std::optional<std::string> adapter_session_id, workflow_id;
  std::int64_t message_count = 0;
  std::string updated_at;
};

struct BugReportMessageSnapshot {
  std::string id, role, message_kind, content, created_at;
  std::optional<std::string> feedback;
  bool has_tool_calls = false;
  nlohmann::json token_usage;  // null when absent
};

struct BugReportAgentRunSnapshot {
  std::string id;
  std::optional<std::string> project_id;
  std::string session_id, status, working_dir, provider_id, model_id;
  std::optional<std::string> stop_reason, error_category;
  std::string created_at, updated_at;
  std::optional<std::string> started_at, completed_at;
};

struct BugReportAuditEventSnapshot {
  std::string execution_id, action;
  std::optional<std::string> detail;
  std::string created_at;
};

struct BugReportContextSnapshot {
  BugReportContextSelection selection;
  std::optional<BugReportProjectSnapshot> project;
  std::optional<BugReportSessionSnapshot> session;
  std::vector<BugReportSessionSnapshot> recent_project_sessions;
  std::vector<BugReportMessageSnapshot> recent_messages;
  std::vector<BugReportAgentRunSnapshot> agent_runs;
  std::vector<BugReportAuditEventSnapshot> agent_audit_events;
  bool truncated = false;
};

inline constexpr std::uint32_t kContextProjectSessions = 20;
inline constexpr std::uint32_t kContextMessages = 30;
inline constexpr std::uint32_t kContextAgentRuns = 20;
inline constexpr std::size_t kContextAuditEvents = 50;

void to_json(nlohmann::json& out, const BugReportContextSelection& v);
void from_json(const nlohmann::json& in, BugReportContextSelection& v);  // throws nlohmann errors
void to_json(nlohmann::json& out, const BugReportProjectSnapshot& v);
void to_json(nlohmann::json& out, const BugReportSessionSnapshot& v);
void to_json(nlohmann::json& out, const BugReportMessageSnapshot& v);
void to_json(nlohmann::json& out, const BugReportAgentRunSnapshot& v);
void to_json(nlohmann::json& out, const BugReportAuditEventSnapshot& v);
void to_json(nlohmann::json& out, const BugReportContextSnapshot& v);

// One row of the session statements, in their column order.
Result<BugReportSessionSnapshot> row_to_session_snapshot(const storage::sqlite::Statement& row);

// No context when logs are not wanted or neither id is given; the InvalidInput
// errors "对话不存在", "选择的对话不属于该项目" and "项目不存在" for a selection
// that does not fit the owner's data; a failed read gives its Storage error.
runtime::Task<Result<std::optional<BugReportContextSnapshot>>> build_manual_context_snapshot(
    storage::read_pool::ReadPool& pool, std::optional<std::string> owner, BugReportContextSelection selection);

}  // namespace orvane::bug_report
