/*
 * Turns local rows into cloud records, records into JSON, and the cloud's answer back into
 * records. On the way out, session_from_row and message_from_row fill the structs and push_payload
 * lays them out as two lists. On the way in, read_remote_snapshot parses the body, checks its
 * lists and reads their records by way of read_wire. The described member lists below drive both
 * directions, and no state is kept between calls.
 */
#include "chat/sync/wire.hpp"

#include <cctype>
#include <span>

#include "util/json_record.hpp"

namespace orvane::chat::sync {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Records come as objects (unknown members ignored) or as arrays of their
// values in field order, whose trailing optionals may be left out; a message's
// tool calls and content blocks are any value, null when absent.
constexpr std::string_view kMessageDefaults[] = {"tool_calls", "content_blocks"};

template <typename R>
Result<void> read_wire(const json& value, std::string_view expected, std::span<const std::string_view> defaulted,
                       R& out) {
  return util::read_record(
      value, {.expected = expected, .form = util::JsonForm::ObjectOrArray, .keys = util::JsonKeys::Snake, .defaulted = defaulted},
      out);
}

}  // namespace

// The order of members is part of the wire format: a record sent as an array is read by position,
// so its second value becomes the title. Inserting or moving a member shifts the meaning of the
// values after it.
BOOST_DESCRIBE_STRUCT(CloudChatSession, (),
                      (id, title, created_at, updated_at, archived_at, pinned_at, source, client_updated_at, preview))
BOOST_DESCRIBE_STRUCT(CloudChatMessage, (),
                      (id, session_id, role, content, created_at, client_created_at, tool_calls, content_blocks,
                       feedback))
BOOST_DESCRIBE_STRUCT(RemoteSnapshot, (), (sessions, messages))

Result<void> read_json(const json& value, CloudChatSession& s) {
  return read_wire(value, "struct CloudChatSession", {}, s);
}

Result<void> read_json(const json& value, CloudChatMessage& m) {
  // The two JSON members are not std::optional, so they have to be named as defaulted for a
  // message without them to be readable.
  return read_wire(value, "struct CloudChatMessage", kMessageDefaults, m);
}

void to_json(ordered_json& j, const CloudChatSession& s) { util::write_record(j, s, util::JsonKeys::Snake); }
void to_json(ordered_json& j, const CloudChatMessage& m) { util::write_record(j, m, util::JsonKeys::Snake); }

ordered_json messages_json(const std::vector<CloudChatMessage>& messages) {
  ordered_json out = ordered_json::array();
  // push_back converts each record through the to_json overload above. Because out starts as an
  // array, no messages give [] and not null.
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
  // Tells a missing snapshot from an empty one: both give empty lists, but a present snapshot
  // without sessions still says true.
  out["enabled"] = snapshot.has_value();
  out["sessions"] = ordered_json::array();
  if (snapshot)
    for (const auto& s : snapshot->sessions) out["sessions"].push_back(s);
  out["messages"] = snapshot ? messages_json(snapshot->messages) : ordered_json::array();
  return out;
}

Result<RemoteSnapshot> read_remote_snapshot(std::string_view body) {
  // The last argument turns exceptions off, so broken text or an empty body comes back as a
  // discarded value, tested next.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail(OrvaneError::serialization("error decoding response body: not JSON"));
  constexpr std::string_view kExpected = "struct RemoteSnapshot";
  // The keys come from the described members, so the null check below covers whatever
  // RemoteSnapshot lists. A nullable member added there would be refused when null.
  const auto keys = util::json_keys<RemoteSnapshot, util::JsonKeys::Snake>();
  auto r = value.is_array() ? util::FieldReader::strict(value, kExpected, keys)
                            : util::FieldReader::lenient(value, kExpected, keys);
  if (!r) return fail(r.error());
  // Both lists are required: null is no list, and a null one is the fault
  // named even when the other list comes first and is unreadable.
  for (auto key : keys)
    if (auto list = r->optional<json>(key); list && !*list && r->has(key))
      return fail(OrvaneError::serialization("invalid type: expected a sequence for `" + std::string(key) + "`"));
  RemoteSnapshot snapshot;
  if (auto read = read_wire(value, kExpected, {}, snapshot); !read) return fail(read.error());
  return snapshot;
}

CloudChatSession session_from_row(std::string id, std::optional<std::string> title, std::string created_at,
                                  std::string updated_at, std::string_view status, std::optional<std::string> preview) {
  CloudChatSession s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.created_at = std::move(created_at);
  s.updated_at = std::move(updated_at);
  // Reads s.updated_at because the parameter has already been moved from. No separate archive time
  // is passed in, so the last update stands for it.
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
  // Has to copy before the next line moves created_at away; swapped, client_created_at would be
  // left with a moved-from string.
  m.client_created_at = created_at;
  m.created_at = std::move(created_at);
  m.feedback = std::move(feedback);
  return m;
}

std::string cloud_session_path(std::string_view session_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/v1/chat-sync/sessions/";
  // The unsigned type matters: isalnum is undefined for negative values, and c >> 4 must stay
  // within 0 to 15 to index kHex. For example, "a.b/c" becomes "a%2Eb%2Fc", and the two bytes C3
  // A9 become "%C3%A9".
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
