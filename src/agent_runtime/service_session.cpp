// The read side and the session commands of a bound chat session: the
// agent's state, entries and tree mapped for the page, and new, fork, clone,
// switch and name, after which the binding follows the agent's session file.
// Nothing here takes a session lock; each RPC is matched by its own id.
#include "agent_runtime/service_session.hpp"

#include "agent_runtime/service_binding.hpp"
#include "agent_runtime/service_projection.hpp"
#include "chat/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::service {

using nlohmann::json;
using product::AgentSessionEntry;
using product::AgentSessionTreeNode;

namespace {

// A missing field, a null and a value of another type all give none, so a root entry whose
// `parentId` is null simply has no parent.
std::optional<std::string> text_of(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string text_or_empty(const json& object, std::string_view name) { return text_of(object, name).value_or(""); }

// The code points with Unicode's White_Space property. The zero-width space U+200B is not among
// them and counts as text.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i` (the text is valid: it came from JSON).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length, and the mask keeps its payload bits. For C3 A9 the length is 2
  // and the mask 0x1f, so 0x03 shifted by 6 and joined with 0x29 gives U+00E9.
  const int length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  // The bound stops reads past the end of the text, yet `i` still advances by the full length; the
  // caller's `substr` clamps its count to what is there.
  for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  i += length;
  return c;
}

// Words joined by single spaces, cut to the preview length; none when empty.
std::optional<std::string> preview_of(std::string_view raw) {
  std::string out;
  std::size_t points = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < raw.size() && points < kEntryPreviewCodePoints;) {
    const std::size_t start = i;
    if (is_white(next_code_point(raw, i))) {
      // A run of whitespace is only noted here and written when another word follows, which drops
      // it at the start and the end. "  a \n b " becomes "a b", three code points.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // The joining space counts towards the limit like any other code point, so the following
      // character cannot push the preview past it.
      if (++points == kEntryPreviewCodePoints) break;
    }
    // Copies the bytes of a whole sequence, so the cut never splits a character.
    out.append(raw.substr(start, i - start));
    ++points;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Cleans up the "provider/modelId" join when a side is missing: "/m" becomes "m" and a lone "/"
// becomes empty. Slashes inside the text stay, as in "a/b/c".
std::string trim_slashes(std::string text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// Needs `entry` to be an object. None and an empty string come to the same thing for the caller,
// because `preview_of` turns empty text into none.
std::optional<std::string> raw_preview(const json& entry, const std::string& kind) {
  if (kind == "label") return text_or_empty(entry, "label");
  // The fallback covers a missing or non-string type only; an empty one stays empty and gives no
  // preview.
  if (kind == "custom") return text_of(entry, "customType").value_or("Extension state");
  if (kind == "message") {
    auto message = entry.find("message");
    if (message == entry.end()) return std::nullopt;
    return message_text(*message);
  }
  if (kind == "compaction" || kind == "branch_summary") return text_or_empty(entry, "summary");
  if (kind == "model_change") return trim_slashes(text_or_empty(entry, "provider") + "/" + text_or_empty(entry, "modelId"));
  if (kind == "session_info") return text_or_empty(entry, "name");
  if (kind == "custom_message") {
    auto content = entry.find("content");
    if (content == entry.end()) return std::string();
    if (content->is_string()) return content->get<std::string>();
    // Parts are joined without a separator, and a part without text adds nothing: texts "a" and
    // "b" around an image give "ab".
    std::string joined;
    if (content->is_array())
      for (const auto& part : *content) joined += text_or_empty(part, "text");
    return joined;
  }
  if (kind == "thinking_level_change") {
    auto level = text_of(entry, "thinkingLevel");
    return level ? "Thinking: " + *level : std::string();
  }
  // A kind not handled above is still listed, only without a preview, so new kinds do not break
  // the page.
  return std::string();
}

}  // namespace

// An empty string is refused like a missing one. A value that is not an object fails here too,
// which is what lets `map_session_entry` call `find` on the entry afterwards.
Result<std::string> required_entry_string(const json& entry, std::string_view field) {
  auto value = text_of(entry, field);
  if (!value || value->empty())
    return fail(OrvaneError::validation("Pi session entry is missing " + std::string(field)));
  return std::move(*value);
}

// Only `id` and `type` are required; any other absent field becomes none, or an empty string for
// the timestamp, and does not reject the entry.
Result<AgentSessionEntry> map_session_entry(const json& entry) {
  auto id = required_entry_string(entry, "id");
  if (!id) return fail(id.error());
  auto kind = required_entry_string(entry, "type");
  if (!kind) return fail(kind.error());
  AgentSessionEntry out;
  out.entry_id = std::move(*id);
  out.kind = std::move(*kind);
  out.parent_entry_id = text_of(entry, "parentId");
  if (auto message = entry.find("message"); message != entry.end()) out.role = text_of(*message, "role");
  if (auto raw = raw_preview(entry, out.kind)) out.preview = preview_of(*raw);
  out.created_at = text_or_empty(entry, "timestamp");
  return out;
}

Result<AgentSessionTreeNode> map_session_tree_node(const json& node, const std::optional<std::string>& current_leaf) {
  // Tests for an object before searching, so a malformed node gets the validation error below.
  auto entry_value = node.is_object() ? node.find("entry") : node.end();
  if (!node.is_object() || entry_value == node.end())
    return fail(OrvaneError::validation("Pi session tree node has no entry"));
  auto entry = map_session_entry(*entry_value);
  if (!entry) return fail(entry.error());
  AgentSessionTreeNode out;
  if (auto children = node.find("children"); children != node.end() && children->is_array()) {
    // Recurses as deep as the tree goes and keeps the children's order. One bad descendant fails
    // the whole tree, so the page never gets a partial one.
    for (const auto& child : *children) {
      auto mapped = map_session_tree_node(child, current_leaf);
      if (!mapped) return fail(mapped.error());
      out.children.push_back(std::move(*mapped));
    }
  }
  // Has to come before the entry id is moved out below. Without a current leaf, no node is marked.
  out.is_current_leaf = current_leaf && *current_leaf == entry->entry_id;
  out.label = text_of(node, "label");
  out.entry_id = std::move(entry->entry_id);
  out.parent_entry_id = std::move(entry->parent_entry_id);
  out.kind = std::move(entry->kind);
  out.preview = std::move(entry->preview);
  out.created_at = std::move(entry->created_at);
  return out;
}

// Fetches the entries only for the `leafId` beside them. A leaf that is absent or null is a valid
// answer of none, distinct from a failed request.
runtime::Task<Result<std::optional<std::string>>> Sessions::current_leaf(supervisor::PiProcessKey key) {
  auto answer = co_await binding_.official_for(key, "get_entries", json::object());
  if (!answer) co_return fail(answer.error());
  auto leaf = data_field(*answer, "leafId");
  if (!leaf.is_string()) co_return std::optional<std::string>{};
  co_return std::optional(leaf.get<std::string>());
}

runtime::Task<Result<product::AgentSessionState>> Sessions::session_state(std::string session_id) {
  auto binding = co_await binding_.require_binding(session_id);
  if (!binding) co_return fail(binding.error());
  // The fresh id in each probe keeps concurrent state requests for the same process apart.
  auto probe = rpc::PiRpcCommand::get_state("state-" + util::new_uuid_v4());
  auto answer = co_await supervisor_.request_rpc(binding->process_key, std::move(probe), std::nullopt, kOfficialRpcTimeout);
  if (!answer) co_return fail(answer.error());
  if (auto accepted = ensure_rpc_success(*answer); !accepted) co_return fail(accepted.error());
  // An answer without `data` becomes null, and `text_of` then leaves the name and the thinking
  // level unset.
  const json agent = answer->is_object() ? answer->value("data", json()) : json();
  product::AgentSessionState state;
  state.binding = binding->binding;
  // A second request, so the leaf may be slightly newer than the state read above.
  auto leaf = co_await current_leaf(binding->process_key);
  if (!leaf) co_return fail(leaf.error());
  state.current_leaf_entry_id = std::move(*leaf);
  state.name = text_of(agent, "sessionName");
  // Taken from the binding and not from the agent's answer.
  state.model_route = binding->binding.model_route;
  state.thinking_level = text_of(agent, "thinkingLevel");
  {
    // The setting comes from this service's own memory. A session never switched here keeps the
    // field's default. The block ends the read lock before the return.
    auto guard = co_await auto_retry_lock_.read();
    if (auto it = auto_retry_.find(session_id); it != auto_retry_.end()) state.auto_retry_enabled = it->second;
  }
  co_return state;
}

runtime::Task<Result<std::vector<AgentSessionEntry>>> Sessions::session_entries(std::string session_id) {
  auto answer = co_await binding_.official_for_session(session_id, "get_entries", json::object());
  if (!answer) co_return fail(answer.error());
  std::vector<AgentSessionEntry> out;
  const json entries = data_field(*answer, "entries");
  // An answer without an entry list counts as an empty session, whereas a single malformed entry
  // below fails the whole call.
  if (!entries.is_array()) co_return out;
  for (const auto& entry : entries) {
    auto mapped = map_session_entry(entry);
    if (!mapped) co_return fail(mapped.error());
    out.push_back(std::move(*mapped));
  }
  co_return out;
}

runtime::Task<Result<std::vector<AgentSessionTreeNode>>> Sessions::session_tree(std::string session_id) {
  auto answer = co_await binding_.official_for_session(session_id, "get_tree", json::object());
  if (!answer) co_return fail(answer.error());
  // Leaf and tree come from the same answer, so the marked node fits the tree it stands in; a
  // separate `current_leaf` call could see a later leaf.
  const json leaf = data_field(*answer, "leafId");
  const std::optional<std::string> current = leaf.is_string() ? std::optional(leaf.get<std::string>()) : std::nullopt;
  std::vector<AgentSessionTreeNode> out;
  const json roots = data_field(*answer, "tree");
  if (!roots.is_array()) co_return out;
  for (const auto& root : roots) {
    auto mapped = map_session_tree_node(root, current);
    if (!mapped) co_return fail(mapped.error());
    out.push_back(std::move(*mapped));
  }
  co_return out;
}

// Takes its owners as shared pointers by value, so they survive every await even if the caller
// lets go of them.
runtime::Task<Result<product::SessionBinding>> Sessions::new_session(std::shared_ptr<Sessions> service,
                                                                     std::shared_ptr<Binding> binding,
                                                                     product::SessionBindRequest request) {
  auto current = co_await service->binding_.find_binding(request.session_id);
  // The rest of the request matters only on this path. For a session already bound, just its id is
  // used and the running agent starts the new session.
  if (!current) co_return co_await Binding::bind_session(std::move(binding), std::move(request));
  auto started = co_await service->binding_.official_for(current->process_key, "new_session", json::object());
  if (!started) co_return fail(started.error());
  co_return co_await service->binding_.refresh_binding_identity(request.session_id);
}

runtime::Task<Result<product::SessionBinding>> Sessions::fork_session(std::string session_id,
                                                                      std::string entry_id) {
  // Always sets the optional, so even an empty id is sent as a fork and never falls back to a
  // clone.
  std::optional<std::string> entry{std::move(entry_id)};
  co_return co_await clone_session(std::move(session_id), std::move(entry));
}

runtime::Task<Result<product::SessionBinding>> Sessions::clone_session(std::string session_id,
                                                                       std::optional<std::string> entry_id) {
  // The presence of an entry id alone chooses the command: with one the agent forks at that entry,
  // without one it clones the session.
  std::string command = entry_id ? "fork" : "clone";
  json params = entry_id ? json{{"entryId", *entry_id}} : json::object();
  auto moved = co_await binding_.official_for_session(session_id, std::move(command), std::move(params));
  if (!moved) co_return fail(moved.error());
  // Runs only after the agent has accepted the move; on a failure above the binding stays as it
  // was.
  co_return co_await binding_.refresh_binding_identity(std::move(session_id));
}

// Sends no switching command: both ids are validated, the target must already be bound, and the
// answer is the target's state. The agent of `session_id` is left alone.
runtime::Task<Result<product::AgentSessionState>> Sessions::switch_session(std::string session_id,
                                                                           std::string target_session_id) {
  if (auto valid = validate_session_id(session_id); !valid) co_return fail(valid.error());
  if (auto valid = validate_session_id(target_session_id); !valid) co_return fail(valid.error());
  // Used only as a check; `session_state` looks the binding up again.
  if (auto target = co_await binding_.require_binding(target_session_id); !target) co_return fail(target.error());
  co_return co_await session_state(std::move(target_session_id));
}

runtime::Task<Result<product::AgentSessionState>> Sessions::set_session_name(std::string session_id,
                                                                             std::string name) {
  json params{{"name", name}};
  auto named = co_await binding_.official_for_session(session_id, "set_session_name", std::move(params));
  if (!named) co_return fail(named.error());
  // Reads the state anew, so the returned name is the one the agent reports and not an echo of the
  // argument.
  co_return co_await session_state(std::move(session_id));
}

runtime::Task<Result<product::AgentSessionState>> Sessions::set_auto_retry(
    product::AgentAutoRetryRequest request) {
  json params = {{"enabled", request.enabled}};
  auto answer = co_await binding_.official_for_session(request.session_id, "set_auto_retry", std::move(params));
  if (!answer) co_return fail(answer.error());
  // Only a switch the agent acknowledged is remembered.
  {
    // The inner block must end before `session_state` runs, because that takes the read side of
    // this same lock and would otherwise wait on the writer held here.
    auto guard = co_await auto_retry_lock_.write();
    auto_retry_.insert_or_assign(request.session_id, request.enabled);
  }
  co_return co_await session_state(std::move(request.session_id));
}

}  // namespace orvane::agent_runtime::service
