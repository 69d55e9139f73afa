/*
 * Holds the request building, answer reading and error shaping that the protocol implementations
 * share. The JSON readers go through member, which answers null for a non-object or a missing key,
 * so text_of, count and read_model_names can take a provider's answer without checking its shape
 * first. Failure texts from http_error and read_model_names pass through error, which sanitises
 * them. SseDecoder cuts a streamed body into lines and hands each data payload to the derived
 * decoder's on_data, which turns it into events.
 */
#include "llm/chat_client/wire_format.hpp"

#include <fmt/format.h>

#include "bug_report/sanitize.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace orvane::llm::chat_client {

// Joins the text parts in order with no separator. Other parts, such as reasoning and tool calls,
// are skipped, so a message made only of those gives an empty string.
std::string ChatMessage::text() const {
  std::string out;
  for (const auto& part : parts)
    if (const auto* t = std::get_if<TextPart>(&part)) out += t->text;
  return out;
}

BOOST_DESCRIBE_STRUCT(CacheCreationDetails, (), (ephemeral_5m_tokens, ephemeral_1h_tokens))
BOOST_DESCRIBE_STRUCT(PromptTokensDetails, (),
                      (cache_creation_tokens, cache_creation_details, cached_tokens, audio_tokens))
BOOST_DESCRIBE_STRUCT(CompletionTokensDetails, (),
                      (accepted_prediction_tokens, rejected_prediction_tokens, reasoning_tokens, audio_tokens))
BOOST_DESCRIBE_STRUCT(ClientUsage, (),
                      (prompt_tokens, prompt_tokens_details, completion_tokens, completion_tokens_details, total_tokens))
// Only the counts present are written.
ORVANE_JSON_FIELDS(CacheCreationDetails, {.omitted = true})
ORVANE_JSON_FIELDS(PromptTokensDetails, {.omitted = true})
ORVANE_JSON_FIELDS(CompletionTokensDetails, {.omitted = true})
ORVANE_JSON_FIELDS(ClientUsage, {.omitted = true})

Json to_json(const ClientUsage& usage) {
  Json out;
  util::write_record(out, usage, util::JsonKeys::Snake);
  return out;
}

namespace wire {

namespace {

// Replaces the whole header list, not single entries, so a Content-Type set earlier survives only
// if the override lists one itself. Method and body are kept.
http::Request with_override(const ServiceTarget& target, http::Request request) {
  if (const auto* o = std::get_if<RequestOverride>(&target.auth)) {
    request.url = o->url;
    request.headers = o->headers;
  }
  return request;
}

}  // namespace

http::Request json_post(const ServiceTarget& target, std::string url, const Json& body, http::Headers auth_headers) {
  http::Request request{.method = "POST", .url = std::move(url), .headers = std::move(auth_headers)};
  request.headers.push_back({"Content-Type", "application/json"});
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return with_override(target, std::move(request));
}

http::Request get(const ServiceTarget& target, std::string url, http::Headers auth_headers) {
  http::Request request{.method = "GET", .url = std::move(url), .headers = std::move(auth_headers)};
  // An override names the chat URL; a listing keeps its own URL and takes
  // only the override's credential headers.
  if (const auto* o = std::get_if<RequestOverride>(&target.auth)) request.headers = o->headers;
  return request;
}

// The pointer refers into `auth` and is valid only while that object lives and still holds its
// ApiKey.
const std::string* api_key(const AuthData& auth) {
  const auto* key = std::get_if<ApiKey>(&auth);
  return key ? &key->key : nullptr;
}

Error error(std::string_view text) { return Error{bug_report::sanitize_diagnostic_text(text)}; }

Error http_error(int status, std::string_view body) {
  std::string message;
  // With exceptions off, a body that is not JSON comes back as a discarded value and falls through
  // to the preview below.
  Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    // OpenAI, Anthropic and Gemini nest {"error": {"message"}}; Cohere and
    // Bedrock answer {"message"}.
    const Json* e = member(parsed, "error");
    if (e && e->is_object()) message = text_of(*e, "message");
    else if (e && e->is_string()) message = e->get<std::string>();
    if (message.empty()) message = text_of(parsed, "message");
    if (message.empty()) message = text_of(parsed, "Message");
  }
  if (message.empty()) {
    auto text = util::to_valid_utf8(body);
    message = text;
    // At most 500 characters of a body that is not a provider error object.
    std::size_t chars = 0, i = 0;
    // Steps by the length each lead byte announces, so the cut never splits a character. For 600
    // three-byte characters the loop stops at byte 1500 of 1800 and the text is cut there; a body
    // of exactly 500 characters stays whole.
    for (; i < text.size() && chars < 500; ++chars) {
      auto c = static_cast<unsigned char>(text[i]);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    if (i < text.size()) message = text.substr(0, i);
  }
  return error(fmt::format("HTTP {}: {}", status, message));
}

std::string arguments_text(const Json& arguments) {
  return arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Empty text counts as a call without arguments and gives {} instead of a parse failure.
Json arguments_value(std::string_view text) {
  if (text.empty()) return Json::object();
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::string(text);
  return parsed;
}

std::optional<std::int64_t> count(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Only integers count: 12 is read, while 12.5 or "12" gives nullopt. Negative values pass here,
  // so range checks are left to the caller.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// For example, two items in a row with role "user" end up in one turn with a two-element list; an
// item of another role between them would give three turns.
void append_turn(Json& turns, std::string_view items_key, std::string_view role, Json item) {
  if (!turns.empty() && turns.back()["role"] == role) {
    turns.back()[std::string(items_key)].push_back(std::move(item));
    return;
  }
  turns.push_back(Json{{"role", role}, {std::string(items_key), Json::array({std::move(item)})}});
}

void append_system_text(std::string& system, std::string_view text) {
  if (!system.empty()) system += "\n\n";
  system += text;
}

Outcome<std::vector<std::string>> read_model_names(const Json& body, std::string_view list_key,
                                                   std::string_view name_key, std::string_view strip_prefix) {
  const Json* list = member(body, list_key);
  // A missing list is an error, but an empty array is a valid answer with no names.
  if (!list || !list->is_array()) return std::unexpected(error("invalid model list: no " + std::string(list_key)));
  std::vector<std::string> names;
  for (const auto& m : *list) {
    auto name = text_of(m, name_key);
    // With the prefix "p/", "p/abc" becomes "abc", and an entry that is just "p/" becomes empty
    // and is dropped below.
    if (!strip_prefix.empty() && name.starts_with(strip_prefix)) name.erase(0, strip_prefix.size());
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// An unfinished line stays in lines_ until a later call completes it, so a payload split over two
// pieces reaches on_data whole. An error from on_data returns at once; events appended before it
// remain in `out`.
Outcome<void> SseDecoder::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  lines_.push(bytes);
  while (auto line = lines_.next_line()) {
    std::string_view l = *line;
    if (!l.starts_with("data:")) continue;
    l.remove_prefix(5);
    // SSE allows one optional space after the colon; further spaces belong to the payload.
    if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (auto handled = on_data(l, out); !handled) return handled;
  }
  return {};
}

}  // namespace wire

}  // namespace orvane::llm::chat_client
