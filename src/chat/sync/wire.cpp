#include "chat/sync/wire.hpp"

#include <cctype>
#include <span>

#include "util/json_reader.hpp"

namespace orvane::chat::sync {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// A record as an object (unknown members ignored) or as an array of its
// values in field order, whose trailing optionals may be left out.
Result<util::FieldReader> record_reader(const json& value, std::string_view expected,
                                        std::span<const std::string_view> fields) {
  if (value.is_array()) return util::FieldReader::strict(value, expected, fields);
  return util::FieldReader::lenient(value, expected, fields);
}

// Absent gives null.
ordered_json any_value(const util::FieldReader& r, std::string_view key) {
  json value = nullptr;
  if (auto read = r.or_default<json>(key, nullptr); read) value = std::move(*read);
  return ordered_json::parse(value.dump());
}

}  // namespace

Result<void> read_json(const json& value, CloudChatSession& s) {
  static constexpr std::string_view kFields[] = {"id",        "title",  "created_at",        "updated_at", "archived_at",
                                                 "pinned_at", "source", "client_updated_at", "preview"};
  auto r = record_reader(value, "struct CloudChatSession", kFields);
  if (!r) return fail(r.error());
  r->required("id", s.id);
  r->optional("title", s.title);
  r->required("created_at", s.created_at);
  r->required("updated_at", s.updated_at);
  r->optional("archived_at", s.archived_at);
  r->optional("pinned_at", s.pinned_at);
  r->optional("source", s.source);
  r->optional("client_updated_at", s.client_updated_at);
  r->optional("preview", s.preview);
  return r->done();
}

Result<void> read_json(const json& value, CloudChatMessage& m) {
  static constexpr std::string_view kFields[] = {"id",         "session_id", "role",           "content", "created_at",
                                                 "client_created_at", "tool_calls", "content_blocks", "feedback"};
  auto r = record_reader(value, "struct CloudChatMessage", kFields);
  if (!r) return fail(r.error());
  r->required("id", m.id);
  r->required("session_id", m.session_id);
  r->required("role", m.role);
  r->required("content", m.content);
  r->required("created_at", m.created_at);
  r->optional("client_created_at", m.client_created_at);
  m.tool_calls = any_value(*r, "tool_calls");
  m.content_blocks = any_value(*r, "content_blocks");
  r->optional("feedback", m.feedback);
  return r->done();
}

void to_json(ordered_json& j, const CloudChatSession& s) {
  j = ordered_json::object();
  j["id"] = s.id;
  j["title"] = opt(s.title);
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  j["archived_at"] = opt(s.archived_at);
  j["pinned_at"] = opt(s.pinned_at);
  j["source"] = opt(s.source);
  j["client_updated_at"] = opt(s.client_updated_at);
  j["preview"] = opt(s.preview);
}

void to_json(ordered_json& j, const CloudChatMessage& m) {
  j = ordered_json::object();
  j["id"] = m.id;
  j["session_id"] = m.session_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["created_at"] = m.created_at;
  j["client_created_at"] = opt(m.client_created_at);
  j["tool_calls"] = m.tool_calls;
  j["content_blocks"] = m.content_blocks;
  j["feedback"] = opt(m.feedback);
}

ordered_json messages_json(const std::vector<CloudChatMessage>& messages) {
  ordered_json out = ordered_json::array();
  for (const auto& m : messages) out.push_back(m);
  return out;
}

ordered_json push_payload(const std::vector<CloudChatSession>& sessions, const std::vector<CloudChatMessage>& messages) {
  ordered_json out = ordered_json::object();
  out["sessions"] = ordered_json::array();
  for (const auto& s : sessions) out["sessions"].push_back(s);
  out["messages"] = messages_json(messages);
  return out;
}

ordered_json cloud_chat_snapshot(const std::optional<RemoteSnapshot>& snapshot) {
  ordered_json out = ordered_json::object();
  out["enabled"] = snapshot.has_value();
  out["sessions"] = ordered_json::array();
  if (snapshot)
    for (const auto& s : snapshot->sessions) out["sessions"].push_back(s);
  out["messages"] = snapshot ? messages_json(snapshot->messages) : ordered_json::array();
  return out;
}

Result<RemoteSnapshot> read_remote_snapshot(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail(OrvaneError::serialization("error decoding response body: not JSON"));
  static constexpr std::string_view kFields[] = {"sessions", "messages"};
  auto r = record_reader(value, "struct RemoteSnapshot", kFields);
  if (!r) return fail(r.error());
  // Both lists are required: null is no list.
  for (auto key : kFields)
    if (auto list = r->optional<json>(key); list && !*list && r->has(key))
      r->set_error(OrvaneError::serialization("invalid type: expected a sequence for `" + std::string(key) + "`"));
  RemoteSnapshot snapshot;
  r->list("sessions", snapshot.sessions, true);
  r->list("messages", snapshot.messages, true);
  if (auto read = r->done(); !read) return fail(read.error());
  return snapshot;
}

CloudChatSession session_from_row(std::string id, std::optional<std::string> title, std::string created_at,
                                  std::string updated_at, std::string_view status, std::optional<std::string> preview) {
  CloudChatSession s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.created_at = std::move(created_at);
  s.updated_at = std::move(updated_at);
  if (status == "archived") s.archived_at = s.updated_at;
  s.source = "desktop";
  s.client_updated_at = s.updated_at;
  s.preview = std::move(preview);
  return s;
}

CloudChatMessage message_from_row(std::string id, std::string session_id, std::string role, std::string content,
                                  std::string created_at, std::optional<std::string> feedback) {
  CloudChatMessage m;
  m.id = std::move(id);
  m.session_id = std::move(session_id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.client_created_at = created_at;
  m.created_at = std::move(created_at);
  m.feedback = std::move(feedback);
  return m;
}

std::string cloud_session_path(std::string_view session_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/v1/chat-sync/sessions/";
  for (unsigned char c : session_id) {
    // Dots are encoded too, so "." or ".." can never act as a path step.
    bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace orvane::chat::sync
