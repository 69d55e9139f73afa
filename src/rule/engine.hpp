// The rule engine: scores every rule of a node against the input, keeps those
// scoring at least `min_score` and answers them best first (a stable sort, so
// equal scores keep rule order). The first rule that fails to evaluate fails
// the whole evaluation.
#pragma once

#include <span>
#include <vector>

#include "rule/evaluator.hpp"

namespace orvane::rule {

class DefaultRuleEngine {
 public:
  explicit DefaultRuleEngine(double min_score) : min_score_(min_score) {}

  Result<std::vector<RuleMatch>> evaluate(const contracts::NodeInput& input,
                                          std::span<const contracts::NodeRule> rules) const;

 private:
  double min_score_;
};

}  // namespace orvane::rule
