// The rule engine and its evaluator as tables of cases: scores and the
// threshold, operators, paths, nesting limits, descriptions and errors.
#include <gtest/gtest.h>

#include "rule/engine.hpp"

namespace {

using nlohmann::json;
using orvane::contracts::NodeInput;
using orvane::contracts::NodeRule;
using orvane::rule::DefaultRuleEngine;

NodeRule make_rule(std::string id, json conditions, json action = json{{"hit", true}}) {
  NodeRule rule;
  rule.id = std::move(id);
  rule.match_conditions = std::move(conditions);
  rule.action_payload = std::move(action);
  return rule;
}

NodeInput make_input(json payload) { return NodeInput{"n", "user_node", {}, std::move(payload)}; }

json leaf(std::string field, std::string op, json value) {
  return json{{"field", std::move(field)}, {"op", std::move(op)}, {"value", std::move(value)}};
}

// Wraps inner in the given number of "and" groups, each with one condition: two levels give
// and[and[inner]], and zero returns inner as it is.
json nested(int levels, json inner) {
  for (int i = 0; i < levels; ++i) inner = json{{"operator", "and"}, {"conditions", json::array({inner})}};
  return inner;
}

// The number types matter: 150 is stored as an integer and 1.0 as a floating point value, and the
// eq cases depend on the difference.
const json kPayload = {{"amount", 150},
                       {"text12", "12"},
                       {"blank12", " 12"},
                       {"name", "Alice Smith"},
                       {"nothing", nullptr},
                       {"ratio", 1.0},
                       {"items", json::array({json{{"name", "first"}}, json{{"name", "second"}}})}};

TEST(RuleEngineTest, LeavesHoldAsTheOperatorsSay) {
  struct Case {
    json leaf;
    bool holds;
  };
  // The "payload." prefix is optional. Ordering operators read text as a number, so "12" is above
  // 5, but " 12" with its blank is not a number. eq separates 150 from 150.0, which nlohmann's own
  // comparison would call equal. A non-string operand of a text operator acts like empty text:
  // contains 5 holds and not_contains 5 fails. A path that leads nowhere reads as null, so eq null
  // holds for it, and an index may be written "+0" but not "-1".
  const Case cases[] = {
      {leaf("payload.amount", "gt", 100), true},
      {leaf("amount", "lte", 150), true},
      {leaf("text12", "gt", 5), true},
      {leaf("blank12", "gt", 5), false},
      {leaf("amount", "gt", "nan"), false},
      {leaf("amount", "lt", "inf"), true},
      {leaf("amount", "eq", 150.0), false},
      {leaf("ratio", "eq", 1.0), true},
      {leaf("ratio", "eq", 1), false},
      {leaf("amount", "neq", "150"), true},
      {leaf("amount", "in", json::array({1, 150})), true},
      {leaf("amount", "in", 150), false},
      {leaf("amount", "not_in", 150), true},
      {leaf("name", "contains", "Smith"), true},
      {leaf("name", "contains", 5), true},
      {leaf("name", "not_contains", 5), false},
      {leaf("name", "starts_with", "Ali"), true},
      {leaf("name", "ends_with", 7), true},
      {leaf("nothing", "exists", nullptr), false},
      {leaf("missing", "not_exists", nullptr), true},
      {leaf("missing", "eq", nullptr), true},
      {leaf("name", "regex", "^Al\\w+\\s"), true},
      {leaf("name", "regex", 3), true},
      {leaf("name", "regex", "^Bob"), false},
      {leaf("items.0.name", "eq", "first"), true},
      {leaf("items.+0.name", "eq", "first"), true},
      {leaf("items.-1.name", "eq", nullptr), true},
      {leaf("items.5.name", "exists", nullptr), false},
      {leaf("payload", "exists", nullptr), true},
      {json{{"conditions", json::array()}}, false},  // a leaf: the whole payload eq null
      {json(7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf.dump());
    // With a single condition the score is either 1 or 0, so the 0.3 threshold turns directly into
    // whether the leaf holds.
    auto matches = DefaultRuleEngine(0.3).evaluate(
        make_input(kPayload), std::vector<NodeRule>{make_rule("r", json{{"conditions", json::array({c.leaf})}})});
    ASSERT_TRUE(matches.has_value()) << matches.error().display();
    EXPECT_EQ(!matches->empty(), c.holds);
  }
}

TEST(RuleEngineTest, ScoresThresholdAndOrder) {
  auto miss = leaf("amount", "lt", 0);
  auto hit = leaf("payload.amount", "gt", 100);
  // An "and" rule scores its share of hits: third gets 1/3 and passes 0.3, quarter gets 1/4 and
  // does not. One hit gives an "or" rule the full 1.0, not 1/5. A nested group counts as one
  // condition that holds or fails as a whole, so nested_bad scores 0 although half of its leaves
  // hit. Empty lists match nothing, at the top or nested.
  std::vector<NodeRule> rules = {
      make_rule("third", json{{"conditions", json::array({hit, miss, miss})}}, "a"),
      make_rule("quarter", json{{"conditions", json::array({hit, miss, miss, miss})}}, "b"),
      make_rule("or", json{{"operator", "or"}, {"conditions", json::array({miss, miss, hit, miss, miss})}}, "c"),
      make_rule("half", json{{"conditions", json::array({hit, miss})}}, "d"),
      make_rule("half2", json{{"conditions", json::array({miss, hit})}}, "e"),
      make_rule("empty", json{{"conditions", json::array()}}, "f"),
      make_rule("nested_bad", json{{"conditions", json::array({json{{"operator", "and"},
                                                                      {"conditions", json::array({hit, miss})}}})}},
                "g"),
      make_rule("nested_empty", json{{"conditions", json::array({json{{"operator", "and"}, {"conditions", json::array()}}})}},
                "h"),
  };
  auto matches = DefaultRuleEngine(0.3).evaluate(make_input(kPayload), rules);
  ASSERT_TRUE(matches.has_value());
  std::vector<std::string> ids;
  for (const auto& m : *matches) ids.push_back(m.rule_id);
  // Best score first; half and half2 tie at 0.5 and keep the order of the rules.
  EXPECT_EQ(ids, (std::vector<std::string>{"or", "half", "half2", "third"}));
  EXPECT_DOUBLE_EQ(matches->front().score, 1.0);
  EXPECT_NEAR(matches->back().score, 1.0 / 3.0, 1e-9);
  // The reason names only the condition that hit, not the two that missed.
  EXPECT_EQ(matches->back().reason, "payload.amount gt Number(100)");
  EXPECT_EQ(matches->back().action_payload, "a");

  // Exactly the threshold passes: 3 of 10.
  json ten = json::array({hit, hit, hit});
  // Three hits and seven misses give 3.0 / 10, which is the same double as the literal 0.3, so
  // this tests that the threshold is inclusive.
  for (int i = 0; i < 7; ++i) ten.push_back(miss);
  auto exact = DefaultRuleEngine(0.3).evaluate(make_input(kPayload), std::vector<NodeRule>{make_rule("x", {{"conditions", ten}})});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 1u);
}

TEST(RuleEngineTest, DescriptionsWriteValuesInDebugNotation) {
  using orvane::rule::evaluator::debug_text;
  EXPECT_EQ(debug_text(nullptr), "Null");
  EXPECT_EQ(debug_text(true), "Bool(true)");
  EXPECT_EQ(debug_text(1.5), "Number(1.5)");
  EXPECT_EQ(debug_text("a\"b\n"), "String(\"a\\\"b\\n\")");
  EXPECT_EQ(debug_text(json::array({1, "x"})), "Array [Number(1), String(\"x\")]");
  // Keys come out sorted, because nlohmann::json stores objects in an ordered map; "b" was given
  // first.
  EXPECT_EQ(debug_text(json{{"b", false}, {"a", nullptr}}), "Object {\"a\": Null, \"b\": Bool(false)}");

  auto outcome = orvane::rule::evaluator::evaluate_conditions_at_depth(
      kPayload,
      json{{"conditions", json::array({leaf("name", "starts_with", "A"),
                                       json{{"operator", "or"}, {"conditions", json::array({leaf("amount", "gt", 1)})}}})}},
      0);
  ASSERT_TRUE(outcome.has_value());
  // The nested group's descriptions are flattened into the one list, in the order of the
  // conditions, with no entry for the group itself.
  EXPECT_EQ(outcome->descriptions,
            (std::vector<std::string>{"name starts_with String(\"A\")", "amount gt Number(1)"}));
}

TEST(RuleEngineTest, FailuresEndTheWholeEvaluation) {
  auto hit = leaf("amount", "gt", 1);
  struct Case {
    json conditions;
    std::string error;  // empty: evaluates
  };
  // Counting the outermost group as depth 0, 32 wrappers put the inner group at depth 32, which is
  // allowed; 33 put it at 33, which is an error. The unsupported operator stands behind a hit in
  // an "or" group and still fails, so evaluation does not stop at the first hit.
  const Case cases[] = {
      {nested(32, json{{"operator", "and"}, {"conditions", json::array({hit})}}), ""},
      {nested(33, json{{"operator", "and"}, {"conditions", json::array({hit})}}),
       "规则引擎错误: conditions 嵌套层级超过上限"},
      {json{{"operator", "or"}, {"conditions", json::array({hit, leaf("amount", "between", 1)})}},
       "规则引擎错误: 不支持的操作符: between"},
      {json{{"conditions", "x"}}, "规则引擎错误: conditions 必须是数组"},
      {json{{"conditions", json::array({json{{"operator", "or"}, {"conditions", 1}}})}},
       "规则引擎错误: conditions 必须是数组"},
      {json{{"conditions", json::array({leaf("name", "regex", "(")})}}, "规则引擎错误: 无效正则: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The failing rule comes second: what the first found is not returned.
    std::vector<NodeRule> rules = {make_rule("ok", json{{"conditions", json::array({hit})}}),
                                   make_rule("bad", c.conditions)};
    auto matches = DefaultRuleEngine(0.3).evaluate(make_input(kPayload), rules);
    if (c.error.empty()) {
      ASSERT_TRUE(matches.has_value()) << matches.error().display();
      // Both rules hold in the passing case, the plain one and the deeply nested one.
      EXPECT_EQ(matches->size(), 2u);
    } else {
      ASSERT_FALSE(matches.has_value());
      // Only the beginning is compared, since the regex case ends in text that comes from the
      // regex library.
      EXPECT_TRUE(matches.error().display().starts_with(c.error)) << matches.error().display();
    }
  }
}

TEST(RuleEngineTest, ARegexStoppedByTheMatchLimitIsAnError) {
  // The 40 letters can be split among the repeated groups in 2^39 ways, and the "!" makes each of
  // them fail at the end. A backtracking matcher therefore hits its limit long before it can
  // answer no.
  json subject = {{"text", std::string(40, 'a') + "!"}};
  auto rules = std::vector<NodeRule>{
      make_rule("r", json{{"conditions", json::array({leaf("text", "regex", "^(a+)+$")})}})};
  auto matches = DefaultRuleEngine(0.3).evaluate(make_input(subject), rules);
  // Running out of steps is reported as an error and not as "no match", which would pass off an
  // unknown result as a known one.
  ASSERT_FALSE(matches.has_value());
  EXPECT_EQ(matches.error().diagnostic_category(), "ruleEngine");
}

}  // namespace
