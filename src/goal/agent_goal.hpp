// The agent's goal record as stored in `agent_goals` and answered to the page
// and the goal tools, the input of goal creation, and the text helpers that
// keep titles and lists trimmed. A stored row is read strictly: a list column
// that is not a JSON array of strings or an unknown status fails the read.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "storage/fwd.hpp"

namespace orvane::goal {

enum class GoalStatus { Active, Completed, Blocked, Cancelled };

std::string_view status_word(GoalStatus status);
// Exactly the four stored words, case-sensitive.
std::optional<GoalStatus> parse_status(std::string_view text);

struct AgentGoal {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  GoalStatus status = GoalStatus::Active;
  std::vector<std::string> success_criteria;
  std::vector<std::string> plan_steps;
  std::int64_t current_step_index = 0;
  std::optional<std::string> blocked_reason;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
};

// The camelCase form, keys in declared order, absent values as null.
nlohmann::ordered_json to_json(const AgentGoal& goal);

struct GoalCreateInput {
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> success_criteria;
  std::vector<std::string> plan_steps;
};

// The object form ignores unknown keys; the array form holds the four fields
// in order. Errors name "struct GoalCreateInput".
Result<GoalCreateInput> read_create_input(const nlohmann::json& value);

// Trimmed of Unicode white space; empty gives nothing.
std::optional<std::string> non_empty_opt(std::string_view text);
// Each item trimmed, blank items dropped, order and duplicates kept.
std::vector<std::string> normalize_list(const std::vector<std::string>& items);
// A stored JSON array of strings; a failure is the validation error
// `message` + ": " + the reader's text.
Result<std::vector<std::string>> parse_json_list(std::string_view text, std::string_view message);

// One row of the eleven columns, read by name.
Result<AgentGoal> row_to_goal(const storage::sqlite::Statement& row);

}  // namespace orvane::goal
