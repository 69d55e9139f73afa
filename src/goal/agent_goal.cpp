/*
 * Turns goals from one form into another: SQLite rows and create requests into structs, and
 * structs into the JSON that is answered. A stored row takes the strict path, where column text is
 * fetched by name, the two list columns are decoded as JSON and the status word is mapped to its
 * enumerator. The first failure ends that read, so a caller gets a whole goal or an error. The
 * trimming helpers serve the write side, which cleans text before it is stored.
 */
#include "goal/agent_goal.hpp"

#include <array>

#include "chat/text.hpp"
#include "storage/named_row.hpp"
#include "util/json_record.hpp"

namespace orvane::goal {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kSqliteMismatch = 20;  // SQLITE_MISMATCH: a column that does not decode

// The order must match the enumerators of GoalStatus, because both directions cast between
// position and enumerator: "blocked" sits at index 2, as GoalStatus::Blocked does. Reordering one
// side alone would silently change the meaning of stored rows.
constexpr std::array<std::string_view, 4> kStatusWords{"active", "completed", "blocked", "cancelled"};

}  // namespace

std::string_view status_word(GoalStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::optional<GoalStatus> parse_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i)
    if (kStatusWords[i] == text) return static_cast<GoalStatus>(i);
  return std::nullopt;
}

// Reflection sees only the members listed here, so a field added to the struct but not to this
// list would be missing from the JSON.
BOOST_DESCRIBE_STRUCT(AgentGoal, (),
                      (id, title, description, status, success_criteria, plan_steps, current_step_index,
                       blocked_reason, created_at, updated_at, completed_at))

void to_json(ordered_json& j, GoalStatus status) { j = status_word(status); }

ordered_json to_json(const AgentGoal& goal) {
  ordered_json out;
  util::write_record(out, goal);
  return out;
}

BOOST_DESCRIBE_STRUCT(GoalCreateInput, (), (title, description, success_criteria, plan_steps))

Result<GoalCreateInput> read_create_input(const json& value) {
  return util::read_record<GoalCreateInput>(
      value, {.expected = "struct GoalCreateInput", .form = util::JsonForm::ObjectOrFullArray});
}

std::optional<std::string> non_empty_opt(std::string_view text) {
  auto trimmed = chat::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// {" a ", "", "a"} becomes {"a", "a"}. The result can be empty although the input was not, so a
// caller that needs at least one item must test after this call.
std::vector<std::string> normalize_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (auto kept = non_empty_opt(item)) out.push_back(std::move(*kept));
  return out;
}

// Fails in two stages under one prefix: text that is not JSON stops at the parse, while valid JSON
// of another shape, such as {"a":1}, stops at the conversion to a list of strings.
Result<std::vector<std::string>> parse_json_list(std::string_view text, std::string_view message) {
  auto broken = [&](const OrvaneError& error) {
    return OrvaneError::validation(std::string(message) + ": " + error.detail());
  };
  auto parsed = util::parse_strict(text);
  if (!parsed) return fail(broken(parsed.error()));
  auto list = util::read_as<std::vector<std::string>>(*parsed);
  if (!list) return fail(broken(list.error()));
  return std::move(*list);
}

// With several bad columns, the order of the steps decides which error is reported. The lists are
// decoded before the status word is checked, so a row with a broken criteria list and an unknown
// status reports the list.
Result<AgentGoal> row_to_goal(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  auto status_text = row.text("status");
  if (!status_text) return fail(std::move(status_text.error()));
  auto criteria_text = row.text("success_criteria");
  if (!criteria_text) return fail(std::move(criteria_text.error()));
  auto steps_text = row.text("plan_steps");
  if (!steps_text) return fail(std::move(steps_text.error()));

  AgentGoal goal;
  auto criteria = parse_json_list(*criteria_text, "Goal 验收标准 JSON 已损坏");
  if (!criteria) return fail(std::move(criteria.error()));
  goal.success_criteria = std::move(*criteria);
  auto steps = parse_json_list(*steps_text, "Goal 计划步骤 JSON 已损坏");
  if (!steps) return fail(std::move(steps.error()));
  goal.plan_steps = std::move(*steps);

  auto id = row.text("id");
  if (!id) return fail(std::move(id.error()));
  goal.id = std::move(*id);
  auto title = row.text("title");
  if (!title) return fail(std::move(title.error()));
  goal.title = std::move(*title);
  auto description = row.optional_text("description");
  if (!description) return fail(std::move(description.error()));
  goal.description = std::move(*description);

  // An unknown word becomes a storage error with the mismatch code, whereas a broken list above is
  // a validation error.
  auto status = parse_status(*status_text);
  if (!status)
    return fail(OrvaneError::storage(kSqliteMismatch,
                                     "Conversion error at column status: 非法 Goal 状态: " + *status_text));
  goal.status = *status;

  auto index = row.integer("current_step_index");
  if (!index) return fail(std::move(index.error()));
  goal.current_step_index = *index;
  auto reason = row.optional_text("blocked_reason");
  if (!reason) return fail(std::move(reason.error()));
  goal.blocked_reason = std::move(*reason);
  auto created = row.text("created_at");
  if (!created) return fail(std::move(created.error()));
  goal.created_at = std::move(*created);
  auto updated = row.text("updated_at");
  if (!updated) return fail(std::move(updated.error()));
  goal.updated_at = std::move(*updated);
  auto completed = row.optional_text("completed_at");
  if (!completed) return fail(std::move(completed.error()));
  goal.completed_at = std::move(*completed);
  return goal;
}

}  // namespace orvane::goal
