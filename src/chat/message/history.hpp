// Chat messages as the page and other subsystems read them: the role and kind
// vocabularies, the ChatMessage record, and load_history, which reads one
// owner's session newest first up to a limit, joins ratings, turns stored JSON
// back into values, gives assistant replies their content blocks, attaches the
// agent runs behind each reply, and returns oldest first. A run's summary is
// merged into the metadata when the message is written out, once, and never
// by the readers that want only roles and texts.
// Loading only reads. A row that cannot be read is skipped with a warning so
// one bad row never hides the rest of a conversation.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message/content_block.hpp"
#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "util/time.hpp"

namespace orvane::chat::message {

enum class MessageRole : std::uint8_t { User, Assistant, System, Tool };
enum class MessageKind : std::uint8_t { Normal, AssistantClarification };

std::string_view as_str(MessageRole role);
std::string_view as_str(MessageKind kind);
// Exact stored texts; anything else is Other "未知的消息角色: …" / "未知的消息类型: …".
Result<MessageRole> message_role_from_db(std::string_view text);
Result<MessageKind> message_kind_from_db(std::string_view text);

// An agent run as stored, as far as its summary needs.
struct AgentRunRow {
  std::string id;
  std::string status;
  std::string runtime_session_id;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_category;
  std::optional<std::string> usage_json;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::string snapshot_hash_prefix;  // the first 12 bytes of its resource snapshot hash
  std::string created_at;
  std::int64_t row = 0;
};

struct ChatMessage {
  std::string id;
  std::string session_id;
  MessageRole role = MessageRole::User;
  std::string content;
  MessageKind message_kind = MessageKind::Normal;
  std::optional<nlohmann::ordered_json> tool_calls;  // written as null when absent
  std::optional<nlohmann::ordered_json> metadata;  // as stored, without the runs' summaries
  std::optional<ContentBlocks> content_blocks;
  std::optional<nlohmann::ordered_json> token_usage;
  std::optional<std::int64_t> reasoning_duration_ms;
  std::optional<std::string> feedback;
  util::TimePoint created_at;
  // The runs that name this message, newest first (ties in insertion order);
  // written out each on what the one before left in the metadata.
  std::vector<AgentRunRow> runs;
};

// The page's form; the second takes the message's values over.
void to_json(nlohmann::ordered_json& j, const ChatMessage& message);
void to_json(nlohmann::ordered_json& j, ChatMessage&& message);

runtime::Task<Result<std::vector<ChatMessage>>> load_history(storage::read_pool::ReadPool& pool,
                                                             std::string session_id,
                                                             std::optional<std::string> owner, std::uint32_t limit);

std::optional<contracts::desktop_fault::DesktopErrorCode> agent_run_fault_code(std::string_view error_category);

}  // namespace orvane::chat::message
