// Scoring one rule's condition tree against a JSON payload. A group is an
// object with a `conditions` array and an optional `operator` ("or" makes it
// disjunctive, anything else conjunctive); entries that hold both keys are
// nested groups, every other entry is a leaf {field, op, value}. Every entry
// is evaluated (no short cut), so an error anywhere fails the rule. Pure: no
// storage, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "contracts/node_rule.hpp"

namespace orvane::rule {

inline constexpr std::size_t kMaxDepth = 32;

struct RuleMatch {
  std::string rule_id;
  std::string reason;
  nlohmann::json action_payload;
  double score = 0.0;
};

namespace evaluator {

struct GroupOutcome {
  std::size_t satisfied = 0;
  std::size_t total = 0;
  std::vector<std::string> descriptions;
};

Result<GroupOutcome> evaluate_conditions_at_depth(const nlohmann::json& payload, const nlohmann::json& group,
                                                  std::size_t depth);

Result<std::optional<RuleMatch>> evaluate_single(const contracts::NodeInput& input, const contracts::NodeRule& rule);

// The value as the condition descriptions write it: Null, Bool(true),
// Number(100), String("x"), Array [..], Object {..}.
std::string debug_text(const nlohmann::json& value);

}  // namespace evaluator
}  // namespace orvane::rule
