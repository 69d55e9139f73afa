// Product events, error classification, usage and the prompt text.
#include "agent_runtime/service_projection.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <limits>
#include <set>

#include "chat/text.hpp"
#include "util/ascii.hpp"
#include "platform/shell_protocol.hpp"

namespace orvane::agent_runtime::service {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace df = orvane::contracts::desktop_fault;
using platform::shell_protocol::append_json;
using platform::shell_protocol::append_json_string;
using namespace std::string_view_literals;

// The character limits below are passed to bounded_plan_text, which counts decoded characters
// rather than bytes and refuses a longer text instead of cutting it. One overlong field therefore
// drops the whole plan event.
constexpr std::size_t kPlanIdChars = 200;
constexpr std::size_t kGoalChars = 500;
constexpr std::size_t kMarkdownChars = 50000;
constexpr std::size_t kStepIdChars = 100;
constexpr std::size_t kStepTitleChars = 500;
// A record with exactly 100 steps still passes; with 101 the whole plan is refused, not shortened.
constexpr std::size_t kMaxSteps = 100;
constexpr std::size_t kActivatedToolsShown = 5;

// Returns a pointer into `object`, valid only while that value lives unchanged. Null means the
// name is missing or the value is no object; a member that holds JSON null gives a non-null
// pointer, and several callers rely on that difference.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The value at a path of member names ("/a/b"); none where a step is missing.
const json* at_pointer(const json& value, std::string_view pointer) {
  // For "/args/path" the first round drops the slash, looks up "args" and leaves "/path"; the
  // second looks up "path" and leaves nothing. The first character of each step is dropped
  // unchecked, so a pointer must begin with '/'. Array indexes don't work, because `member`
  // answers null for anything but an object.
  const json* at = &value;
  while (at && !pointer.empty()) {
    pointer.remove_prefix(1);
    const auto slash = pointer.find('/');
    at = member(*at, pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  return at;
}

// Null stands for both a missing member and one of another type, so callers need a single check.
// The string still belongs to `object`.
const std::string* string_member(const json& object, std::string_view name) {
  const auto* found = member(object, name);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A missing member becomes an explicit null, so the name is present in the product event either
// way. The value's type isn't checked here.
ordered_json copy_or_null(const json& object, std::string_view name) {
  const auto* found = member(object, name);
  return found ? ordered_json(*found) : ordered_json(nullptr);
}

// An object built member by member in ascending order of the names, the
// order the page and the stored rows read: no lookup, one allocation for its
// members.
class SortedObject {
 public:
  // `members` should equal the number of `add` calls that follow. It only sets the capacity, so a
  // wrong count costs memory or another allocation but leaves the result the same.
  explicit SortedObject(std::size_t members) : value_(ordered_json::value_t::object) {
    value_.get_ref<ordered_json::object_t&>().reserve(members);
  }
  SortedObject& add(std::string_view name, ordered_json member) {
    auto& object = value_.get_ref<ordered_json::object_t&>();
    // emplace_back skips the duplicate check of a normal insert, so this strict comparison is what
    // catches both a misplaced and a repeated name. It runs only in builds with assertions on;
    // when adding a member, place it by byte order, as "source" before "sourceType".
    assert(object.empty() || object.back().first < name);
    object.emplace_back(std::string(name), std::move(member));
    return *this;
  }
  // Moves the value out, so it has to be the last call on the builder.
  ordered_json take() { return std::move(value_); }

 private:
  ordered_json value_;
};

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// Counts decoded characters, so the cut falls between characters and not inside a multi-byte one.
// For "éab" and a count of 2 the offset goes 0, 2, 3 and the result is "éa". A shorter text comes
// back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count && offset < text.size(); ++i) {
    std::size_t length = 0;
    chat::decode_first(text.substr(offset), length);
    offset += length;
  }
  return std::string(text.substr(0, offset));
}

// The comparison is case-sensitive: callers lower the text first and write their needles in lower
// case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](auto n) { return text.find(n) != std::string_view::npos; });
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when `number` stands in the text with no digit right before or after
// it, so an id or a count that merely holds those digits does not match.
bool contains_whole_number(std::string_view text, std::string_view number) {
  // A rejected match doesn't end the search. In "4012 401" the match at 0 is followed by '2', so
  // the search resumes at 1 and finds the one at 5, which has no digit on either side.
  for (auto at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const bool digit_before = at > 0 && is_ascii_digit(text[at - 1]);
    const auto end = at + number.size();
    const bool digit_after = end < text.size() && is_ascii_digit(text[end]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

// The last component of a slash-separated path; none for the root or "..".
std::optional<std::string> file_name_of(std::string_view path) {
  // Dropping a trailing "/." can uncover another slash, so both steps repeat until neither
  // applies: "/src/app/./" becomes "/src/app/.", then "/src/app", and the name is "app".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A lone "." has no slash before it, so the loop above leaves it and it is refused here. The
  // root has been stripped to an empty text by now.
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return std::string(name);
}

// `at` throws when "role" is missing, so project_event checks the role before it calls this. The
// two type members differ at the end of a message: deltaType says "done" while phase says "end".
ordered_json message_product_event(std::string_view event_type, const json& message) {
  const bool start = event_type == "message_start";
  return SortedObject(7)
      .add("deltaType", start ? "start" : "done")
      .add("kind", "message")
      .add("phase", start ? "start" : "end")
      .add("role", ordered_json(message.at("role")))
      .add("sourceType", event_type)
      .add("stopReason", copy_or_null(message, "stopReason"))
      .add("text", message_text(message))
      .take();
}

// The tree of a delta event; append_delta_text writes the same members as
// text for the page, and a test holds the two to the same bytes.
std::optional<ordered_json> message_update_event(const json& payload) {
  // streamed_delta decides which updates count, here and for any caller that writes the delta as
  // text, so both forms accept the same types.
  auto delta = streamed_delta(payload);
  if (!delta) return std::nullopt;
  if (delta->thinking) {
    return SortedObject(5)
        .add("deltaType", delta->delta_type)
        .add("kind", "thinking")
        .add("phase", delta_phase(delta->delta_type))
        .add("sourceType", "message_update")
        .add("text", delta->text)
        .take();
  }
  // A message delta has two members more than a thinking delta: a fixed "assistant" role and a
  // null stopReason. A change here has to be repeated in the literals of append_delta_text.
  return SortedObject(7)
      .add("deltaType", delta->delta_type)
      .add("kind", "message")
      .add("phase", delta_phase(delta->delta_type))
      .add("role", "assistant")
      .add("sourceType", "message_update")
      .add("stopReason", nullptr)
      .add("text", delta->text)
      .take();
}

void append_delta_text(std::string& out, const StreamedDelta& delta) {
  out += R"({"deltaType":)"sv;
  // The type and the text come from the payload and need JSON escaping. The phase is one of the
  // three plain words of delta_phase, so it goes between literal quotes as it is.
  append_json_string(out, delta.delta_type);
  out += delta.thinking ? R"(,"kind":"thinking","phase":")"sv : R"(,"kind":"message","phase":")"sv;
  out += delta_phase(delta.delta_type);
  out += delta.thinking ? R"(","sourceType":"message_update","text":)"sv
                        : R"(","role":"assistant","sourceType":"message_update","stopReason":null,"text":)"sv;
  append_json_string(out, delta.text);
  out += '}';
}

// The envelope's members around its product event, which `write_event`
// appends (about `event_bytes` long).
template <typename WriteEvent>
std::string page_text(const event::AgentEventEnvelope& envelope, std::size_t event_bytes, WriteEvent write_event) {
  constexpr std::size_t kNamesAndQuotes = 160;
  std::string out;
  // The reserve is an estimate. The run id counts twice because it is written as both executionId
  // and requestId; escaping can make the text longer, which costs only another allocation.
  out.reserve(kNamesAndQuotes + envelope.emitted_at.size() + envelope.event_id.size() + 2 * envelope.run_id.size() +
              envelope.session_id.size() + event_bytes);
  out += R"({"emittedAt":)"sv;
  append_json_string(out, envelope.emitted_at);
  out += R"(,"event":)"sv;
  // `write_event` must append exactly one complete JSON value, since the next literal starts with
  // the comma that follows it.
  write_event(out);
  out += R"(,"eventId":)"sv;
  append_json_string(out, envelope.event_id);
  out += R"(,"executionId":)"sv;
  append_json_string(out, envelope.run_id);
  out += R"(,"requestId":)"sv;
  append_json_string(out, envelope.run_id);
  out += R"(,"sequence":)"sv;
  // A 64-bit integer needs at most 20 characters with its sign, so the buffer suffices and the
  // error code can be ignored. to_chars writes no terminator; the returned pointer marks where the
  // digits end.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, envelope.sequence).ptr);
  out += R"(,"sessionId":)"sv;
  append_json_string(out, envelope.session_id);
  // The version goes between literal quotes without escaping, so kPageEventVersion must not
  // contain a character that JSON would escape.
  out += R"(,"version":")"sv;
  out += kPageEventVersion;
  out += R"("})"sv;
  return out;
}

ordered_json tool_product_event(std::string_view event_type, const json& payload) {
  const auto* call_id = string_member(payload, "toolCallId");
  const auto* name = string_member(payload, "toolName");
  // The phase comes from the suffix alone; an event type with neither suffix, such as
  // "tool_execution_update", counts as an update.
  const std::string phase = ends_with(event_type, "_start") ? "start" : ends_with(event_type, "_end") ? "end" : "update";
  auto detail = tool_activity_detail(event_type, payload);
  auto code = tool_activity_error_code(payload);
  // Missing names don't drop the event: an absent toolCallId becomes an empty string and an absent
  // toolName becomes "tool".
  return SortedObject(9)
      .add("detail", detail ? ordered_json(std::move(*detail)) : ordered_json(nullptr))
      .add("errorCode", code ? ordered_json(std::move(*code)) : ordered_json(nullptr))
      .add("isError", copy_or_null(payload, "isError"))
      .add("kind", "tool")
      .add("phase", phase)
      .add("sourceType", event_type)
      .add("title", nullptr)
      .add("toolCallId", call_id ? *call_id : std::string())
      .add("toolName", name ? *name : std::string("tool"))
      .take();
}

ordered_json retry_product_event(std::string_view event_type, const json& payload) {
  // An integer can be stored as unsigned or as signed, so both forms are accepted as long as the
  // value isn't negative. Anything else, such as -1, 1.5 or "2", is reported as attempt 1.
  const auto* attempt = member(payload, "attempt");
  const bool attempt_ok = attempt && (attempt->is_number_unsigned() ||
                                      (attempt->is_number_integer() && attempt->get<std::int64_t>() >= 0));
  ordered_json error_message = copy_or_null(payload, "errorMessage");
  // finalError steps in only when errorMessage is absent. An errorMessage that is present but null
  // stays null.
  if (!member(payload, "errorMessage")) error_message = copy_or_null(payload, "finalError");
  // A scheduled retry counts as a start, so "summarization_retry_scheduled" gives "start"; every
  // other suffix gives "end".
  const bool start = ends_with(event_type, "_start") || ends_with(event_type, "_scheduled");
  return SortedObject(8)
      .add("attempt", attempt_ok ? ordered_json(*attempt) : ordered_json(1))
      .add("delayMs", copy_or_null(payload, "delayMs"))
      .add("errorMessage", std::move(error_message))
      .add("kind", "retry")
      .add("maxAttempts", copy_or_null(payload, "maxAttempts"))
      .add("phase", start ? "start" : "end")
      .add("sourceType", event_type)
      .add("success", copy_or_null(payload, "success"))
      .take();
}

// Checks nothing itself: both callers have already bounded the id and the goal. `source` says who
// began the plan, "user" or "model", while `source_type` names the event it was read from.
ordered_json plan_product_event(std::string_view source_type, std::string phase, std::string plan_id, std::string goal,
                                ordered_json markdown, ordered_json steps, std::string source) {
  return SortedObject(8)
      .add("goal", std::move(goal))
      .add("kind", "plan")
      .add("phase", std::move(phase))
      .add("planId", std::move(plan_id))
      .add("planMarkdown", std::move(markdown))
      .add("source", std::move(source))
      .add("sourceType", source_type)
      .add("steps", std::move(steps))
      .take();
}

}  // namespace

// Answers none for an update the page should not get, which makes project_event drop the event.
// Types starting with "thinking_" pass by their prefix; the others must be in the list below.
std::optional<StreamedDelta> streamed_delta(const json& payload) {
  const auto* update = member(payload, "assistantMessageEvent");
  if (!update) return std::nullopt;
  const auto* type = string_member(*update, "type");
  if (!type) return std::nullopt;
  // "content" is read only when there is no "delta" member at all. If the chosen value isn't a
  // string, the delta is still returned, with empty text.
  const json* text_value = member(*update, "delta");
  if (!text_value) text_value = member(*update, "content");
  StreamedDelta delta{*type, std::string_view(), type->starts_with("thinking_")};
  if (text_value && text_value->is_string()) delta.text = text_value->get_ref<const std::string&>();
  static constexpr std::array<std::string_view, 6> kMessageUpdates = {"start",    "text_start", "text_delta",
                                                                     "text_end", "done",       "error"};
  if (!delta.thinking && std::find(kMessageUpdates.begin(), kMessageUpdates.end(), *type) == kMessageUpdates.end())
    return std::nullopt;
  return delta;
}

// The bare "start", "done" and "error" need tests of their own because they lack the underscore
// suffix. So "text_start" gives "start", "text_end" and "done" give "end", and "text_delta" gives
// "update".
std::string delta_phase(std::string_view update_type) {
  if (update_type == "start" || ends_with(update_type, "_start")) return "start";
  if (ends_with(update_type, "_end") || update_type == "error" || update_type == "done") return "end";
  return "update";
}

// The limit applies to the trimmed text before white space is collapsed, so a text can be refused
// for its inner spaces even if the collapsed form would fit. `collapse` is false for Markdown,
// whose line breaks carry meaning.
std::optional<std::string> bounded_plan_text(const json& value, std::size_t limit, bool collapse) {
  if (!value.is_string()) return std::nullopt;
  const auto trimmed = chat::trim(value.get_ref<const std::string&>());
  if (trimmed.empty() || chat::count_scalars(trimmed) > limit) return std::nullopt;
  return collapse ? chat::collapse_white_space(trimmed) : std::string(trimmed);
}

// Unlike bounded_plan_text, an overlong text is cut to kToolDetailChars rather than refused.
// Collapsing comes first, so runs of white space don't use up the allowance.
std::optional<std::string> normalized_tool_activity_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto text = chat::collapse_white_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return first_chars(text, kToolDetailChars);
}

// Picks the short text shown beside a tool call. Each known tool exposes one chosen part of its
// arguments or result; any other tool gives none, and tool_product_event then writes a null
// detail.
std::optional<std::string> tool_activity_detail(std::string_view event_type, const json& payload) {
  const auto* name = string_member(payload, "toolName");
  if (!name) return std::nullopt;
  if (*name == "read" || *name == "edit" || *name == "write") {
    const json* path = at_pointer(payload, "/args/path");
    // "filePath" is tried only when "path" is missing; a "path" of another type ends the search.
    // Only the file name is shown, so "/work/docs/notes.txt" gives "notes.txt" without its
    // folders.
    if (!path) path = at_pointer(payload, "/args/filePath");
    if (!path || !path->is_string()) return std::nullopt;
    auto file = file_name_of(path->get_ref<const std::string&>());
    if (!file) return std::nullopt;
    return normalized_tool_activity_text(*file);
  }
  // A finished search tries three answers in order: the names of the activated tools, the reason a
  // capability is unavailable, and the fixed sentence at the end. This branch always returns, so
  // the query is shown only before the end.
  if (*name == "search_tools" && event_type == "tool_execution_end") {
    std::vector<std::string> shown;
    if (const auto* activated = at_pointer(payload, "/result/details/activatedTools"); activated && activated->is_array()) {
      for (const auto& item : *activated) {
        // Items that aren't strings are skipped and don't count towards the five. Names after the
        // fifth are left out without a mark.
        if (item.is_string()) shown.push_back(item.get<std::string>());
        if (shown.size() == kActivatedToolsShown) break;
      }
    }
    if (!shown.empty()) {
      std::string text = "Activated ";
      for (std::size_t i = 0; i < shown.size(); ++i) text += (i ? ", " : "") + shown[i];
      return normalized_tool_activity_text(text);
    }
    if (const auto* caps = at_pointer(payload, "/result/details/capabilities"); caps && caps->is_array()) {
      for (const auto& item : *caps) {
        // The first capability that has an unavailableReason decides. If that reason is blank or
        // not a string, later ones aren't tried and the fixed sentence is used.
        if (const auto* reason = member(item, "unavailableReason")) {
          if (auto text = normalized_tool_activity_text(*reason)) return text;
          break;
        }
      }
    }
    return std::string("No executable capability found");
  }
  // internet_search shows its query on start and update but has no detail at the end. A blank or
  // missing query gives none.
  if (*name == "search_tools" || (*name == "internet_search" && event_type != "tool_execution_end")) {
    const auto* query = at_pointer(payload, "/args/query");
    return query ? normalized_tool_activity_text(*query) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> tool_activity_error_code(const json& payload) {
  const auto* is_error = member(payload, "isError");
  // Only the JSON boolean true marks an error; 1 or "true" do not. None means there is no error to
  // classify, unlike "execution_failed", which means an error of no recognized kind.
  if (!is_error || *is_error != true) return std::nullopt;
  std::string text;
  if (const auto* content = at_pointer(payload, "/result/content"); content && content->is_array()) {
    for (const auto& item : *content) {
      const auto* type = string_member(item, "type");
      const auto* item_text = string_member(item, "text");
      // Only the first text item is examined, even if it is empty, in which case the code is
      // "execution_failed".
      if (type && *type == "text" && item_text) {
        text = *item_text;
        break;
      }
    }
  }
  if (text.empty()) return std::string("execution_failed");
  const auto lower = util::ascii_lower(text);
  // The order of the tests settles mixed messages: a text with both "validation failed" and
  // "cancelled" is reported as "invalid_arguments".
  if (contains_any(lower, {"validation failed", "invalid argument", "invalid input"})) return std::string("invalid_arguments");
  if (contains_any(lower, {"cancelled", "canceled"})) return std::string("cancelled");
  // The agent host's own answer when the user refused the call in the approval prompt.
  if (contains_any(lower, {"user declined this tool call"})) return std::string("declined");
  return std::string("execution_failed");
}

// project_event uses this to keep these tools from appearing as ordinary tool calls, so a new plan
// tool has to be named here too.
bool is_plan_activity_tool(const json& payload) {
  const auto* name = string_member(payload, "toolName");
  return name && (*name == "todo" || *name == "plan_mode_start" || *name == "plan_mode_complete");
}

std::optional<ordered_json> plan_activity_event(std::string_view event_type, const json& payload) {
  const auto* name = string_member(payload, "toolName");
  if (!name) return std::nullopt;
  // The start event is built from the call itself: toolCallId serves as the plan id and the goal
  // comes from the arguments, with null Markdown and no steps. A missing, blank or overlong id or
  // goal gives none.
  if (*name == "plan_mode_start" && event_type == "tool_execution_start") {
    const auto* call_id = member(payload, "toolCallId");
    const auto* goal_value = at_pointer(payload, "/args/goal");
    auto plan_id = call_id ? bounded_plan_text(*call_id, kPlanIdChars, true) : std::nullopt;
    auto goal = goal_value ? bounded_plan_text(*goal_value, kGoalChars, true) : std::nullopt;
    if (!plan_id || !goal) return std::nullopt;
    return plan_product_event("tool_execution_start", "planning", std::move(*plan_id), std::move(*goal), nullptr,
                              ordered_json::array(), "model");
  }
  if (event_type == "tool_execution_end" && is_plan_activity_tool(payload)) {
    const auto* record = at_pointer(payload, "/result/details/orvanePlan");
    return record ? plan_event_from_details("tool_execution_end", *record) : std::nullopt;
  }
  return std::nullopt;
}

// All or nothing: a single field that fails its check refuses the whole record, so the page gets
// no partly filled plan. The same rules serve finished tool calls and appended session entries.
std::optional<ordered_json> plan_event_from_details(std::string_view source_type, const json& record) {
  const auto* version = member(record, "version");
  // The integer test is needed because the library compares numbers across types: 1.0 equals 1 and
  // would otherwise pass.
  if (!version || !version->is_number_integer() || *version != 1) return std::nullopt;
  const auto* plan_id_value = member(record, "planId");
  auto plan_id = plan_id_value ? bounded_plan_text(*plan_id_value, kPlanIdChars, true) : std::nullopt;
  if (!plan_id) return std::nullopt;
  const auto* goal_value = member(record, "goal");
  auto goal = goal_value ? bounded_plan_text(*goal_value, kGoalChars, true) : std::nullopt;
  if (!goal) return std::nullopt;
  const auto* source = string_member(record, "source");
  if (!source || (*source != "user" && *source != "model")) return std::nullopt;
  static const std::set<std::string, std::less<>> kPhases = {"planning",  "ready",  "executing",
                                                            "completed", "failed", "cancelled"};
  const auto* phase = string_member(record, "phase");
  if (!phase || !kPhases.contains(*phase)) return std::nullopt;
  ordered_json markdown = nullptr;
  // Missing or null Markdown is allowed and stays null. Markdown that is present but blank,
  // overlong or not a string refuses the record.
  if (const auto* md = member(record, "planMarkdown"); md && !md->is_null()) {
    auto text = bounded_plan_text(*md, kMarkdownChars, false);
    if (!text) return std::nullopt;
    markdown = *text;
  }
  const auto* steps_value = member(record, "steps");
  if (!steps_value || !steps_value->is_array() || steps_value->size() > kMaxSteps) return std::nullopt;
  ordered_json steps = ordered_json::array();
  std::set<std::string> seen;
  for (const auto& step : *steps_value) {
    if (!step.is_object()) return std::nullopt;
    const auto* id_value = member(step, "id");
    auto id = id_value ? bounded_plan_text(*id_value, kStepIdChars, true) : std::nullopt;
    // Ids are compared after trimming and collapsing, so "1" and "1 " count as duplicates and
    // refuse the record. The page can thus tell steps apart by id.
    if (!id || !seen.insert(*id).second) return std::nullopt;
    const auto* title_value = member(step, "title");
    auto title = title_value ? bounded_plan_text(*title_value, kStepTitleChars, true) : std::nullopt;
    if (!title) return std::nullopt;
    const auto* status = string_member(step, "status");
    if (!status || (*status != "pending" && *status != "in_progress" && *status != "completed")) return std::nullopt;
    steps.push_back(SortedObject(3).add("id", std::move(*id)).add("status", *status).add("title", std::move(*title)).take());
  }
  return plan_product_event(source_type, *phase, std::move(*plan_id), std::move(*goal), std::move(markdown),
                            std::move(steps), *source);
}

std::optional<ordered_json> plan_entry_activity_event(const json& payload) {
  const auto* custom = at_pointer(payload, "/entry/customType");
  const auto* data = at_pointer(payload, "/entry/data");
  // Comparing the JSON value directly also rejects a customType that isn't a string, so no
  // separate type check is needed.
  if (!custom || *custom != "orvane-plan-event" || !data) return std::nullopt;
  return plan_event_from_details("entry_appended", *data);
}

// Text items are joined without a separator, so "Hel" and "lo" give "Hello"; items of other types
// are skipped. Missing content and content without text both give an empty string.
std::string message_text(const json& message) {
  const auto* content = member(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array()) {
    for (const auto& item : *content) {
      const auto* type = string_member(item, "type");
      const auto* text = string_member(item, "text");
      if (type && *type == "text" && text) out += *text;
    }
  }
  return out;
}

// Turns one engine event into at most one product event; none means the page is told nothing.
// Unknown event types end in the final none, so a new type stays invisible until it gets a branch
// here.
std::optional<ordered_json> project_event(std::string_view event_type, const json& payload,
                                          const std::optional<std::string>& runtime_session_id) {
  if (event_type == "message_update") return message_update_event(payload);
  if (event_type == "turn_start" || event_type == "turn_end") {
    return SortedObject(4)
        .add("kind", "turn")
        .add("phase", event_type == "turn_start" ? "start" : "end")
        .add("sourceType", event_type)
        .add("turnIndex", copy_or_null(payload, "turnIndex"))
        .take();
  }
  if (event_type == "agent_start" || event_type == "agent_end") {
    // Session events need the runtime's session id to be of use, so without one they are dropped
    // rather than sent with a null.
    if (!runtime_session_id) return std::nullopt;
    return SortedObject(5)
        .add("kind", "session")
        .add("phase", event_type == "agent_start" ? "start" : "end")
        .add("runtimeSessionId", *runtime_session_id)
        .add("sessionName", nullptr)
        .add("sourceType", event_type)
        .take();
  }
  if (event_type == "message_start" || event_type == "message_end") {
    const auto* message = member(payload, "message");
    const auto* role = message ? string_member(*message, "role") : nullptr;
    // Messages with any other role are dropped. This check also guarantees the role that
    // message_product_event reads without testing.
    if (!role || (*role != "user" && *role != "system" && *role != "assistant")) return std::nullopt;
    return message_product_event(event_type, *message);
  }
  if (event_type == "queue_update") {
    // A missing queue becomes an empty array. A queue that is present is passed on unchecked,
    // whatever its type.
    const auto* steering = member(payload, "steering");
    const auto* follow_up = member(payload, "followUp");
    return SortedObject(4)
        .add("followUp", follow_up ? ordered_json(*follow_up) : ordered_json::array())
        .add("kind", "queue")
        .add("sourceType", "queue_update")
        .add("steering", steering ? ordered_json(*steering) : ordered_json::array())
        .take();
  }
  if (event_type == "compaction_start" || event_type == "compaction_end") {
    const auto* reason = string_member(payload, "reason");
    const auto* summary = at_pointer(payload, "/result/summary");
    const auto* aborted = member(payload, "aborted");
    const auto* will_retry = member(payload, "willRetry");
    // Flags that are missing or not boolean become false and a missing reason becomes "manual",
    // while errorMessage and summary stay null when absent.
    return SortedObject(8)
        .add("aborted", aborted && aborted->is_boolean() ? ordered_json(*aborted) : ordered_json(false))
        .add("errorMessage", copy_or_null(payload, "errorMessage"))
        .add("kind", "compaction")
        .add("phase", event_type == "compaction_start" ? "start" : "end")
        .add("reason", reason ? *reason : std::string("manual"))
        .add("sourceType", event_type)
        .add("summary", summary ? ordered_json(*summary) : ordered_json(nullptr))
        .add("willRetry", will_retry && will_retry->is_boolean() ? ordered_json(*will_retry) : ordered_json(false))
        .take();
  }
  if (event_type == "tool_execution_start" || event_type == "tool_execution_update" ||
      event_type == "tool_execution_end") {
    if (auto plan = plan_activity_event(event_type, payload)) return plan;
    if (is_plan_activity_tool(payload)) return std::nullopt;
    return tool_product_event(event_type, payload);
  }
  if (event_type == "entry_appended") return plan_entry_activity_event(payload);
  if (event_type.starts_with("auto_retry_") || event_type.starts_with("summarization_retry_"))
    return retry_product_event(event_type, payload);
  return std::nullopt;
}

std::string page_event_text(const event::AgentEventEnvelope& envelope, const ordered_json& product_event) {
  // Only a size guess for the reserve; a larger product event still fits after the string grows.
  constexpr std::size_t kProductBytes = 256;
  return page_text(envelope, kProductBytes, [&](std::string& out) { append_json(out, product_event); });
}

// Writes the delta straight into the envelope's text without building a JSON tree first, which
// spares allocations for each streamed piece.
std::string page_event_text(const event::AgentEventEnvelope& envelope, const StreamedDelta& delta) {
  constexpr std::size_t kDeltaNames = 130;
  return page_text(envelope, kDeltaNames + delta.delta_type.size() + delta.text.size(),
                   [&](std::string& out) { append_delta_text(out, delta); });
}

// The first matching test wins, so their order is part of the result: "connection timed out" is a
// timeout and not a network error, because the timeout test comes earlier. Status codes must stand
// as whole numbers, so "14010" doesn't count as 401.
std::string classify_agent_error_message(std::string_view text) {
  const auto lower = util::ascii_lower(text);
  const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (contains_whole_number(lower, "401") || contains_whole_number(lower, "403") ||
      contains_any(lower, {"unauthorized", "authentication", "api key"}))
    return "authentication";
  if (contains_whole_number(lower, "429") || contains_any(lower, {"rate limit", "too many requests"}))
    return "rate_limited";
  // Two words are required, since "token" or "length" alone appear in unrelated errors. "Context
  // window exceeded" matches, while "invalid token" falls through to "provider_error".
  if (has("context") && contains_any(lower, {"length", "window", "token"})) return "context_length";
  if (contains_any(lower, {"timeout", "timed out"})) return "timeout";
  if (has("model") && contains_any(lower, {"not found", "unknown", "unsupported"})) return "model_unavailable";
  if (contains_any(lower, {"network", "connection", "dns", "fetch failed", "econnrefused", "enotfound", "socket"}))
    return "network";
  return "provider_error";
}

std::optional<df::ClientFaultV1> fault_for_error_category(const std::optional<std::string>& category) {
  // A run without an error category and one that was cancelled both have no fault to show.
  if (!category || *category == "cancelled") return std::nullopt;
  const auto& c = *category;
  // The default covers every category not listed below, among them "authentication",
  // "context_length" and "provider_error".
  auto code = df::DesktopErrorCode::Llm2202;
  if (c == "network") code = df::DesktopErrorCode::Net2001;
  else if (c == "timeout") code = df::DesktopErrorCode::Net2002;
  else if (c == "rate_limited") code = df::DesktopErrorCode::Llm2201;
  else if (c == "runtime_protocol") code = df::DesktopErrorCode::Agent3102;
  else if (c == "unexpected_exit" || c == "forced_termination") code = df::DesktopErrorCode::Agent3103;
  return df::ClientFaultV1::make(code);
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with the maximum minus b avoids the overflow that adding first would cause. With a
  // two below the maximum and b = 3, a exceeds the maximum minus 3, so the maximum is returned.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// None for a missing, negative, fractional or non-numeric count lets the caller tell "not
// reported" from a reported zero.
std::optional<std::uint64_t> count_member(const json& usage, std::string_view name) {
  const auto* value = member(usage, name);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<product::AgentUsageSummary> agent_usage_from_message(const json& message) {
  const auto* usage = member(message, "usage");
  if (!usage) return std::nullopt;
  product::AgentUsageSummary out;
  out.input_tokens = count_member(*usage, "input").value_or(0);
  out.output_tokens = count_member(*usage, "output").value_or(0);
  out.cache_read_tokens = count_member(*usage, "cacheRead").value_or(0);
  out.cache_write_tokens = count_member(*usage, "cacheWrite").value_or(0);
  // A reported total wins, even when it is zero or differs from the sum. Without one, counts of
  // 10, 5, 2 and 0 give 17.
  out.total_tokens = count_member(*usage, "totalTokens")
                         .value_or(saturating_add(saturating_add(saturating_add(out.input_tokens, out.output_tokens),
                                                                 out.cache_read_tokens),
                                                  out.cache_write_tokens));
  // Each message with a usage member stands for one model call, so adding summaries with add_usage
  // also counts the calls.
  out.model_call_count = 1;
  return out;
}

// Totals are added as they stand and not recomputed from the parts, because a reported total may
// differ from their sum. Every count stops at the maximum instead of wrapping to a small number.
void add_usage(product::AgentUsageSummary& into, const product::AgentUsageSummary& more) {
  into.input_tokens = saturating_add(into.input_tokens, more.input_tokens);
  into.output_tokens = saturating_add(into.output_tokens, more.output_tokens);
  into.total_tokens = saturating_add(into.total_tokens, more.total_tokens);
  into.cache_read_tokens = saturating_add(into.cache_read_tokens, more.cache_read_tokens);
  into.cache_write_tokens = saturating_add(into.cache_write_tokens, more.cache_write_tokens);
  into.model_call_count = saturating_add(into.model_call_count, more.model_call_count);
}

Result<std::string> prompt_with_file_references(std::string_view prompt,
                                                const std::vector<product::AgentFileReference>& references) {
  // Without attachments the prompt is returned unchanged, with no heading added.
  if (references.empty()) return std::string(prompt);
  const auto one_line = [](std::string text) {
    // Keeps a line break in a file name or MIME type from splitting its list entry. Each character
    // is replaced singly, so a CR LF pair becomes two spaces.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
  };
  std::string out;
  out.reserve(prompt.size() + 80 * references.size());
  out.append(prompt).append("\n\nAttached local files:\n");
  for (const auto& reference : references) {
    // One relative path fails the whole call, and the text built so far is discarded, so the
    // caller never gets a prompt with only some of its files.
    if (!reference.path.starts_with('/'))
      return fail(OrvaneError::invalid_input("attached file path must be absolute"));
    // An entry reads "- notes.txt: /work/notes.txt (text/plain)".
    out.append("- ").append(one_line(reference.filename)).append(": ").append(reference.path);
    out.append(" (").append(one_line(reference.mime_type)).append(")\n");
  }
  return out;
}

}  // namespace orvane::agent_runtime::service
