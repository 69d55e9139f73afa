#include "chat/sync/wire.hpp"

#include <cctype>

#include "util/json_reader.hpp"

namespace orvane::chat::sync {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Members by name in an object, by position in an array.
class Record {
 public:
  static Result<Record> of(const json& value, std::string_view name) {
    if (!value.is_object() && !value.is_array())
      return fail(OrvaneError::serialization("invalid type: expected struct " + std::string(name)));
    return Record(value);
  }
  const json* get(std::string_view key, std::size_t position) const {
    if (value_->is_array()) return position < value_->size() ? &(*value_)[position] : nullptr;
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  Result<std::string> text(std::string_view key, std::size_t position) const {
    const json* v = get(key, position);
    if (!v) return fail(util::FieldReader::missing_field(key));
    return util::read_as<std::string>(*v);
  }
  Result<std::optional<std::string>> optional_text(std::string_view key, std::size_t position) const {
    const json* v = get(key, position);
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto t = util::read_as<std::string>(*v);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  ordered_json any(std::string_view key, std::size_t position) const {
    const json* v = get(key, position);
    if (!v) return nullptr;
    return ordered_json::parse(v->dump());
  }

 private:
  explicit Record(const json& value) : value_(&value) {}
  const json* value_;
};

#define ORVANE_TAKE(target, expr)          \
  do {                                     \
    auto taken = (expr);                   \
    if (!taken) return fail(taken.error()); \
    target = std::move(*taken);            \
  } while (0)

Result<CloudChatSession> read_session(const json& value) {
  auto r = Record::of(value, "CloudChatSession");
  if (!r) return fail(r.error());
  CloudChatSession s;
  ORVANE_TAKE(s.id, r->text("id", 0));
  ORVANE_TAKE(s.title, r->optional_text("title", 1));
  ORVANE_TAKE(s.created_at, r->text("created_at", 2));
  ORVANE_TAKE(s.updated_at, r->text("updated_at", 3));
  ORVANE_TAKE(s.archived_at, r->optional_text("archived_at", 4));
  ORVANE_TAKE(s.pinned_at, r->optional_text("pinned_at", 5));
  ORVANE_TAKE(s.source, r->optional_text("source", 6));
  ORVANE_TAKE(s.client_updated_at, r->optional_text("client_updated_at", 7));
  ORVANE_TAKE(s.preview, r->optional_text("preview", 8));
  return s;
}

Result<CloudChatMessage> read_message(const json& value) {
  auto r = Record::of(value, "CloudChatMessage");
  if (!r) return fail(r.error());
  CloudChatMessage m;
  ORVANE_TAKE(m.id, r->text("id", 0));
  ORVANE_TAKE(m.session_id, r->text("session_id", 1));
  ORVANE_TAKE(m.role, r->text("role", 2));
  ORVANE_TAKE(m.content, r->text("content", 3));
  ORVANE_TAKE(m.created_at, r->text("created_at", 4));
  ORVANE_TAKE(m.client_created_at, r->optional_text("client_created_at", 5));
  m.tool_calls = r->any("tool_calls", 6);
  m.content_blocks = r->any("content_blocks", 7);
  ORVANE_TAKE(m.feedback, r->optional_text("feedback", 8));
  return m;
}

#undef ORVANE_TAKE

template <typename T, typename Read>
Result<std::vector<T>> read_list(const json* value, std::string_view key, Read read) {
  if (!value) return fail(util::FieldReader::missing_field(key));
  if (!value->is_array()) return fail(OrvaneError::serialization("invalid type: expected a sequence for `" + std::string(key) + "`"));
  std::vector<T> out;
  for (const auto& item : *value) {
    auto record = read(item);
    if (!record) return fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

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
  auto r = Record::of(value, "RemoteSnapshot");
  if (!r) return fail(r.error());
  auto sessions = read_list<CloudChatSession>(r->get("sessions", 0), "sessions", read_session);
  if (!sessions) return fail(sessions.error());
  auto messages = read_list<CloudChatMessage>(r->get("messages", 1), "messages", read_message);
  if (!messages) return fail(messages.error());
  return RemoteSnapshot{std::move(*sessions), std::move(*messages)};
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
