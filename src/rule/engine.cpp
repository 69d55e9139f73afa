/*
 * Collects the evaluator's result for each rule into one ranked list, passing over rules that did
 * not match.
 */
#include "rule/engine.hpp"

#include <algorithm>

namespace orvane::rule {

Result<std::vector<RuleMatch>> DefaultRuleEngine::evaluate(const contracts::NodeInput& input,
                                                           std::span<const contracts::NodeRule> rules) const {
  std::vector<RuleMatch> kept;
  for (const auto& rule : rules) {
    auto match = evaluator::evaluate_single(input, rule);
    if (!match) return fail(match.error());
    // The limit itself passes: with min_score_ at 0.5, a rule with one of two conditions met is
    // kept.
    if (*match && (*match)->score >= min_score_) kept.push_back(std::move(**match));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const RuleMatch& a, const RuleMatch& b) { return a.score > b.score; });
  return kept;
}

}  // namespace orvane::rule
