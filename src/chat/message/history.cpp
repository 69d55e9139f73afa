#include "chat/message/history.hpp"

#include <algorithm>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "chat/message/content_parser.hpp"
#include "chat/session.hpp"
#include "logging/logger.hpp"
#include "storage/read_pool.hpp"
#include "util/json_reader.hpp"

namespace orvane::chat::message {

namespace {

using nlohmann::ordered_json;
using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

constexpr std::string_view kLogTarget = "orvane::chat::message";

constexpr util::EnumName<MessageRole> kRoles[] = {{"user", MessageRole::User},
                                                  {"assistant", MessageRole::Assistant},
                                                  {"system", MessageRole::System},
                                                  {"tool", MessageRole::Tool}};
constexpr util::EnumName<MessageKind> kKinds[] = {{"normal", MessageKind::Normal},
                                                  {"assistant_clarification", MessageKind::AssistantClarification}};

// The session's agent session (a chat session has at most one): only its
// runs count, and they share its runtime session id.
constexpr std::string_view kAgentSessionSql = "SELECT id, runtime_session_id FROM agent_sessions WHERE chat_session_id = ?";

// The page of messages, each followed by the runs of the agent session that
// name it as their assistant message (one row per run, or one with no run).
// The page is read from the session's index alone; the joins are nested
// loops with the page as the outer one, so a message's rows come together
// and in the page's order, and its runs are found through their message's
// index (the unary plus keeps the agent session's index out of the choice)
// rather than by scanning the session's runs. Only a reply has runs: for any
// other message the key is NULL, and the index is not searched at all.
constexpr std::string_view kMessageSql =
    "SELECT m.id, m.session_id, m.role, m.content, m.tool_calls, m.content_blocks,\n"
    "       m.message_kind, m.metadata, m.token_usage, f.rating,\n"
    "       m.reasoning_duration_ms, m.created_at, p.page_row,\n"
    "       r.id, r.status, r.stop_reason, r.error_category,\n"
    "       r.usage_json, r.duration_ms, r.started_at, r.completed_at,\n"
    "       r.resource_snapshot_hash, r.created_at, r.rowid\n"
    "  FROM (SELECT m.rowid AS page_row\n"
    "          FROM chat_messages m\n"
    "          JOIN chat_sessions s ON s.id = m.session_id\n"
    "         WHERE m.session_id = ?\n"
    "           AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)\n"
    "         ORDER BY m.created_at DESC, m.rowid DESC\n"
    "         LIMIT ?) p\n"
    " CROSS JOIN chat_messages m ON m.rowid = p.page_row\n"
    "  LEFT JOIN chat_message_feedback f ON f.message_id = m.id\n"
    "  LEFT JOIN agent_runs r ON r.assistant_message_id = CASE WHEN m.role = 'assistant' THEN m.id END\n"
    "                        AND +r.agent_session_id = ?";

constexpr int kRunColumn = 13;

// A stored JSON column: NULL is absent; unreadable text is logged and absent.
std::optional<ordered_json> json_column(const std::optional<std::string>& text, std::string_view warning) {
  if (!text) return std::nullopt;
  try {
    return ordered_json::parse(*text);
  } catch (const ordered_json::exception& e) {
    logging::warn(kLogTarget, warning, {{"error", e.what()}});
    return std::nullopt;
  }
}

using RunRow = AgentRunRow;

std::string_view summary_status(std::string_view stored) {
  if (stored == "preparing" || stored == "running") return "running";
  if (stored == "settled") return "completed";
  if (stored == "aborted") return "cancelled";
  return "failed";
}

ClientFaultV1 new_run_fault(const RunRow& run) {
  DesktopErrorCode code = DesktopErrorCode::Llm2202;
  if (run.error_category) code = agent_run_fault_code(*run.error_category).value_or(DesktopErrorCode::Llm2202);
  try {
    return ClientFaultV1::with_incident_id(code, boost::uuids::string_generator()(run.id));
  } catch (const std::exception&) {
    return ClientFaultV1::make(code);
  }
}

std::optional<ClientFaultV1> stored_fault(const ordered_json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("fault");
  if (it == metadata.end()) return std::nullopt;
  auto fault = ClientFaultV1::deserialize(it->dump());
  if (!fault) return std::nullopt;
  return *fault;
}

ordered_json count_from(const ordered_json* previous, std::string_view key) {
  if (previous && previous->is_object()) {
    auto it = previous->find(key);
    if (it != previous->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      return *it;
  }
  return 0;
}

// The run's texts are moved out: a message written out once gives them over,
// and the const form hands in a copy.
ordered_json optional_text(std::optional<std::string>& v) { return v ? ordered_json(std::move(*v)) : ordered_json(nullptr); }

void apply_run(RunRow& run, std::string_view chat_session_id, ordered_json& metadata) {
  auto status = summary_status(run.status);
  if (!metadata.is_object()) metadata = ordered_json::object();
  std::optional<ClientFaultV1> fault;
  if (status == "failed") {
    fault = stored_fault(metadata);
    if (!fault) fault = new_run_fault(run);
  }
  ordered_json usage = nullptr;
  if (run.usage_json) {
    usage = ordered_json::parse(*run.usage_json, nullptr, false);
    if (usage.is_discarded()) usage = nullptr;
  }
  const ordered_json* previous = nullptr;
  if (auto it = metadata.find("agentRunSummary"); it != metadata.end()) previous = &*it;

  // Built fresh, so each member is appended rather than looked up first.
  ordered_json summary = ordered_json::object();
  auto& members = summary.get_ref<ordered_json::object_t&>();
  members.reserve(15);
  const auto add = [&](const char* key, ordered_json value) { members.emplace_back(key, std::move(value)); };
  add("executionId", run.id);
  add("sessionId", chat_session_id);
  add("runtimeSessionId", std::move(run.runtime_session_id));
  add("snapshotId", "snapshot:" + run.snapshot_hash_prefix);
  add("status", status);
  add("startedAt", run.started_at ? std::move(*run.started_at) : std::move(run.created_at));
  add("settledAt", optional_text(run.completed_at));
  add("durationMs", run.duration_ms ? ordered_json(*run.duration_ms) : ordered_json(nullptr));
  add("stopReason", optional_text(run.stop_reason));
  for (auto key : {"messageCount", "toolCallCount", "compactionCount", "retryCount"}) add(key, count_from(previous, key));
  add("usage", std::move(usage));
  add("fault", fault ? ordered_json(*fault) : ordered_json(nullptr));

  metadata.get_ref<ordered_json::object_t&>().reserve(metadata.size() + 3);
  metadata["agentExecutionId"] = std::move(run.id);
  if (fault) metadata["fault"] = *fault;
  else metadata.erase("fault");
  metadata["agentRunSummary"] = std::move(summary);
}

// One writer for both forms: `Message` is a const or a movable ChatMessage.
// An ordered object's members sit in a vector whose element (a pair with a
// const key) is copied, not moved, when it grows: the room for every member
// is made first, so no member's tree is copied.
template <typename Message>
void write_message(ordered_json& j, Message&& m) {
  j = ordered_json::object();
  j.get_ref<ordered_json::object_t&>().reserve(12);
  j["id"] = std::forward<Message>(m).id;
  j["session_id"] = m.session_id;
  j["role"] = as_str(m.role);
  j["content"] = std::forward<Message>(m).content;
  j["message_kind"] = as_str(m.message_kind);
  j["tool_calls"] = m.tool_calls ? std::forward<Message>(m).tool_calls.value() : ordered_json();
  if (m.metadata || !m.runs.empty()) {
    ordered_json metadata = m.metadata ? std::forward<Message>(m).metadata.value() : ordered_json();
    for (auto& run : m.runs) {
      if constexpr (std::is_const_v<std::remove_reference_t<Message>>) {
        RunRow copy = run;
        apply_run(copy, m.session_id, metadata);
      } else {
        apply_run(run, m.session_id, metadata);
      }
    }
    j["metadata"] = std::move(metadata);
  }
  if (m.content_blocks) j["content_blocks"] = blocks_to_json(*m.content_blocks);
  if (m.token_usage) j["token_usage"] = std::forward<Message>(m).token_usage.value();
  if (m.reasoning_duration_ms) j["reasoning_duration_ms"] = *m.reasoning_duration_ms;
  if (m.feedback) j["feedback"] = *m.feedback;
  j["created_at"] = util::to_rfc3339(m.created_at);
}

}  // namespace

std::string_view as_str(MessageRole role) { return kRoles[static_cast<std::size_t>(role)].name; }
std::string_view as_str(MessageKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

Result<MessageRole> message_role_from_db(std::string_view text) {
  for (const auto& r : kRoles)
    if (r.name == text) return r.value;
  return fail(OrvaneError::other("未知的消息角色: " + std::string(text)));
}

Result<MessageKind> message_kind_from_db(std::string_view text) {
  for (const auto& k : kKinds)
    if (k.name == text) return k.value;
  return fail(OrvaneError::other("未知的消息类型: " + std::string(text)));
}

void to_json(ordered_json& j, const ChatMessage& m) { write_message(j, m); }
void to_json(ordered_json& j, ChatMessage&& m) { write_message(j, std::move(m)); }

runtime::Task<Result<std::vector<ChatMessage>>> load_history(storage::read_pool::ReadPool& pool,
                                                             std::string session_id,
                                                             std::optional<std::string> owner, std::uint32_t limit) {
  std::vector<ChatMessage> messages;
  // Room for a usual page at once: the messages are moved on each growth.
  messages.reserve(std::min<std::uint32_t>(limit, 1024));
  auto lease = co_await pool.acquire();
  if (!lease) co_return fail(std::move(lease.error()));
  // Without an agent session no run matches the NULL bound for it.
  nlohmann::json agent_session_id = nullptr;
  std::string runtime_session_id;
  {
    auto agent = lease->connection().prepare_cached(kAgentSessionSql);
    if (!agent) co_return fail(std::move(agent.error()));
    const nlohmann::json chat_session = session_id;
    if (auto bound = (*agent)->bind_all_json({&chat_session, 1}); !bound) co_return fail(std::move(bound.error()));
    auto row = (*agent)->step();
    if (!row) co_return fail(std::move(row.error()));
    if (*row) {
      agent_session_id = (*agent)->column_text(0);
      runtime_session_id = (*agent)->column_text(1);
    }
  }
  auto stmt = lease->connection().prepare_cached(kMessageSql);
  if (!stmt) co_return fail(std::move(stmt.error()));
  nlohmann::json o = owner ? nlohmann::json(*owner) : nlohmann::json(nullptr);
  std::vector<nlohmann::json> params = {session_id, o, o, static_cast<std::int64_t>(limit), std::move(agent_session_id)};
  if (auto bound = (*stmt)->bind_all_json(params); !bound) co_return fail(std::move(bound.error()));
  // The runs of the message being read, in order once its rows are all read
  // (most replies have one run, which needs no sort).
  const auto order_runs = [&] {
    if (messages.empty() || messages.back().runs.size() < 2) return;
    auto& runs = messages.back().runs;
    std::stable_sort(runs.begin(), runs.end(), [](const RunRow& a, const RunRow& b) {
      return a.created_at != b.created_at ? a.created_at > b.created_at : a.row < b.row;
    });
  };
  std::optional<std::int64_t> page_row;
  bool skipped = false;
  auto& q = **stmt;
  while (true) {
    auto row = q.step();
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) break;
    if (const auto current = q.column_int64(12); current != page_row) {
      order_runs();
      page_row = current;
      ChatMessage m;
      m.id = q.column_text(0);
      auto role = message_role_from_db(q.column_text(2));
      auto kind = message_kind_from_db(q.column_text(6));
      skipped = !role || !kind;
      if (skipped) {
        logging::warn(kLogTarget, "消息记录无法读取，已跳过",
                      {{"message_id", m.id}, {"error", (role ? kind.error() : role.error()).display()}});
        continue;
      }
      m.session_id = q.column_text(1);
      m.role = *role;
      m.content = q.column_text(3);
      m.message_kind = *kind;
      m.tool_calls = json_column(q.column_optional_text(4), "message tool_calls 损坏，已忽略");
      m.metadata = json_column(q.column_optional_text(7), "message metadata 损坏，已忽略");
      m.token_usage = json_column(q.column_optional_text(8), "message token_usage 损坏，已忽略");
      if (m.role == MessageRole::Assistant) {
        if (auto stored = q.column_optional_text(5)) {
          auto blocks = read_content_blocks_text(*stored);
          if (blocks) m.content_blocks = std::move(*blocks);
          else logging::warn(kLogTarget, "content_blocks 损坏，回退到 content 重建", {{"error", blocks.error().detail()}});
        }
        if (!m.content_blocks) m.content_blocks = infer_assistant_content_blocks(m.content);
      }
      m.feedback = q.column_optional_text(9);
      if (!q.column_is_null(10)) m.reasoning_duration_ms = q.column_int64(10);
      m.created_at = session::parse_sqlite_datetime(q.column_text(11));
      messages.push_back(std::move(m));
    }
    if (skipped || q.column_is_null(kRunColumn)) continue;
    RunRow& r = messages.back().runs.emplace_back();
    r.id = q.column_text(kRunColumn);
    r.status = q.column_text(kRunColumn + 1);
    r.runtime_session_id = runtime_session_id;
    r.stop_reason = q.column_optional_text(kRunColumn + 2);
    r.error_category = q.column_optional_text(kRunColumn + 3);
    r.usage_json = q.column_optional_text(kRunColumn + 4);
    if (!q.column_is_null(kRunColumn + 5)) r.duration_ms = q.column_int64(kRunColumn + 5);
    r.started_at = q.column_optional_text(kRunColumn + 6);
    r.completed_at = q.column_optional_text(kRunColumn + 7);
    r.snapshot_hash_prefix = q.column_text_view(kRunColumn + 8).substr(0, 12);
    r.created_at = q.column_text(kRunColumn + 9);
    r.row = q.column_int64(kRunColumn + 10);
  }
  order_runs();
  std::reverse(messages.begin(), messages.end());
  co_return messages;
}

std::optional<DesktopErrorCode> agent_run_fault_code(std::string_view category) {
  if (category == "network") return DesktopErrorCode::Net2001;
  if (category == "timeout") return DesktopErrorCode::Net2002;
  if (category == "rate_limited") return DesktopErrorCode::Llm2201;
  if (category == "runtime_protocol") return DesktopErrorCode::Agent3102;
  if (category == "unexpected_exit" || category == "forced_termination") return DesktopErrorCode::Agent3103;
  if (category == "cancelled") return std::nullopt;
  return DesktopErrorCode::Llm2202;
}

}  // namespace orvane::chat::message
