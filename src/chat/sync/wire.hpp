// What chat sync sends to and reads from the cloud: the session and message
// records, the push body, the cloud's snapshot and the page's snapshot answer,
// how local rows become records, and the path of one cloud session. Records
// are written with every field (absent values as null) and read leniently:
// missing or null optionals are absent, unknown members are ignored, the
// positional array form is accepted, and a missing required field or a value
// of the wrong type makes the whole answer unreadable. Times pass unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::chat::sync {

struct CloudChatSession {
  std::string id;
  std::optional<std::string> title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> pinned_at;
  std::optional<std::string> source;
  std::optional<std::string> client_updated_at;
  std::optional<std::string> preview;
};

struct CloudChatMessage {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::string created_at;
  std::optional<std::string> client_created_at;
  nlohmann::ordered_json tool_calls;      // null when absent
  nlohmann::ordered_json content_blocks;  // null when absent
  std::optional<std::string> feedback;
};

struct RemoteSnapshot {
  std::vector<CloudChatSession> sessions;
  std::vector<CloudChatMessage> messages;
};

void to_json(nlohmann::ordered_json& j, const CloudChatSession& s);
void to_json(nlohmann::ordered_json& j, const CloudChatMessage& m);

nlohmann::ordered_json push_payload(const std::vector<CloudChatSession>& sessions,
                                    const std::vector<CloudChatMessage>& messages);
// {"enabled", "sessions", "messages"}; `snapshot` absent gives enabled false and empty lists.
nlohmann::ordered_json cloud_chat_snapshot(const std::optional<RemoteSnapshot>& snapshot);
nlohmann::ordered_json messages_json(const std::vector<CloudChatMessage>& messages);

Result<RemoteSnapshot> read_remote_snapshot(std::string_view body);

// A local session row as pushed: archived_at from the status, source
// "desktop", client_updated_at = updated_at, pinned_at null.
CloudChatSession session_from_row(std::string id, std::optional<std::string> title, std::string created_at,
                                  std::string updated_at, std::string_view status, std::optional<std::string> preview);
CloudChatMessage message_from_row(std::string id, std::string session_id, std::string role, std::string content,
                                  std::string created_at, std::optional<std::string> feedback);

// The session id as one percent-encoded path segment after "/v1/chat-sync/sessions/".
std::string cloud_session_path(std::string_view session_id);

}  // namespace orvane::chat::sync
