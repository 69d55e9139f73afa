// Help Think's rules and readers on their own: meaningful texts, the gate,
// rewrite lines, carry-forward, the LLM gate and the strict answer reader.
#include <gtest/gtest.h>

#include "help_think/heuristics.hpp"
#include "help_think/opinion.hpp"
#include "help_think/records.hpp"

namespace orvane::help_think {
namespace {

HelpThinkFields every_field() {
  return {"每周把销售数据整理成报告", "销售团队的周会准备", "CRM 导出的 Excel 订单表", "一份按区域汇总的 PDF 报告",
          "金额与财务系统逐笔一致", "先导入订单再按区域汇总", "按下单日期归属周次", "发送前必须由主管人工确认",
          "缺失区域的订单单独列出", "每周一上午固定运行一次"};
}

TEST(HelpThinkRulesTest, MeaningfulTextsAndTheWorkflowGate) {
  struct Text {
    const char* text;
    bool meaningful;
  };
  const Text texts[] = {{"好的好的好的。", false}, {"哈哈哈哈哈哈", false}, {"整理表格", true}, {"整理一下", false},
                        {"  ！？ ", false},        {"abcdef", true},       {"帮我看一下！", false}, {"abc", false}};
  for (const auto& t : texts) EXPECT_EQ(meaningful(t.text), t.meaningful) << t.text;

  HelpThinkAssessment all;
  all.fields = every_field();
  reconcile_after_field_cleanup(all);
  EXPECT_EQ(all.scores, (HelpThinkScores{100, 100, 100}));

  struct Gate {
    bool goal, scenario, exceptions;
    bool ready;
    int clarity;
  };
  const Gate gates[] = {{true, false, false, true, 78}, {false, true, false, false, 70}, {false, false, true, false, 68},
                        {false, true, true, true, 76}};
  for (const auto& g : gates) {
    HelpThinkAssessment a;
    a.fields = every_field();
    a.fields.constraints.clear();
    if (!g.goal) a.fields.goal.clear();
    if (!g.scenario) a.fields.scenario.clear();
    if (!g.exceptions) a.fields.exceptions.clear();
    a.workflow_candidate = {false, "", nlohmann::json::object()};
    reconcile_after_field_cleanup(a);
    enforce_workflow_gate(a);
    EXPECT_EQ(a.scores.clarity, g.clarity);
    EXPECT_EQ(a.workflow_candidate.ready, g.ready) << g.clarity;
    EXPECT_FALSE(a.workflow_candidate.draft_document.has_value());
    if (g.ready) {
      EXPECT_EQ(a.workflow_candidate.reason, "输入、输出、验收、步骤、规则和复用方式已经比较清楚。");
    }
  }
}

TEST(HelpThinkRulesTest, RewriteLinesCarryForwardAndTheModelGate) {
  EXPECT_EQ(dedupe_rewrite_lines("a\r\nab\n\n a \n"), "a");
  HelpThinkFields previous = every_field();
  HelpThinkFields current;
  current.goal = "改做每月的库存盘点清单";
  EXPECT_EQ(carry_forward_help_think_fields(current, previous, "继续").goal, previous.goal);
  EXPECT_EQ(carry_forward_help_think_fields(current, previous, "目标改成库存盘点").goal, current.goal);
  EXPECT_EQ(carry_forward_help_think_fields(current, previous, "x").inputs, previous.inputs);

  auto gap = normalize_gap({"x", "m", "i", "  ", std::vector<std::string>{" a ", "", "b", "c", "d"}});
  EXPECT_FALSE(gap.question.has_value());
  EXPECT_EQ(gap.options, (std::vector<std::string>{"a", "b", "c"}));

  auto with = [](std::uint8_t total, int gate_fields) {
    HelpThinkAssessment a;
    a.scores.total = total;
    std::string* gates[] = {&a.fields.inputs, &a.fields.outputs, &a.fields.steps};
    for (int i = 0; i < gate_fields; ++i) *gates[i] = "一份按区域汇总的报告";
    return a;
  };
  EXPECT_FALSE(should_run_llm(with(29, 2)));
  EXPECT_FALSE(should_run_llm(with(30, 1)));
  EXPECT_TRUE(should_run_llm(with(30, 2)));
}

TEST(HelpThinkRecordsTest, TheAnswerReaderIsStrictAndTheStoredFormRoundTrips) {
  struct Case {
    const char* text;
    const char* error;  // contained in the error; "" when readable
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"workflowCandidate":{"ready":1},"extra":[1]})", ""},
      {R"({"scores":[80,60,70]})", ""},
      {R"({"scores":[80,60]})", "invalid length 2, expected struct HelpThinkScores with 3 elements"},
      {R"({"scores":{"clarity":255,"workflow":101,"total":0}})", ""},
      {R"({"scores":{"clarity":256,"workflow":1,"total":1}})", "expected u8"},
      {R"({"scores":{"clarity":80.0,"workflow":1,"total":1}})", "expected u8"},
      {R"({"scores":{"clarity":"80","workflow":1,"total":1}})", "expected u8"},
      {R"({"gaps":[{"field":"f","message":"m"}]})", "missing field `impact`"},
      {R"({"fields":{"goal":"g"}})", "missing field `scenario`"},
      {R"({"rewrite":"a","rewrite":"b"})", "duplicate field `rewrite`"},
      {R"({"workflow_candidate":{"ready":"yes"}})", "expected a boolean"},
      {"[null,null,null,null]", "invalid length 4, expected struct LlmAssessment with 5 elements"},
      {"```json\n{}\n```", " at line 1 column "},
      {"{} and prose", " at line 1 column "},
  };
  for (const auto& c : cases) {
    auto read = read_llm_assessment(c.text);
    if (std::string(c.error).empty()) EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().detail();
    else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_NE(read.error().detail().find(c.error), std::string::npos) << read.error().detail();
    }
  }
  std::string fields = R"({"goal":"","scenario":"","inputs":"","outputs":"","success_criteria":"s","steps":"","rules":"","constraints":"","exceptions":"","reuse":""})";
  auto snake = read_llm_assessment(R"({"fields":)" + fields + "}");
  ASSERT_TRUE(snake.has_value());
  EXPECT_EQ(snake->fields->success_criteria, "s");
  fields.insert(1, R"("successCriteria":"t",)");
  auto both = read_llm_assessment(R"({"fields":)" + fields + "}");
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().detail().find("duplicate field `successCriteria`"), std::string::npos);

  HelpThinkAssessment a;
  a.id = "id-1";
  a.source_hash = "help-think-v2:x";
  a.fields = every_field();
  a.gaps = {{"inputs", "m", "i", std::nullopt, std::nullopt}, {"x", "m", "i", "q", std::vector<std::string>{"o"}}};
  a.workflow_candidate = {true, "r", nlohmann::json{{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}};
  a.model = "local";
  a.created_at = "2026-01-01T00:00:00+00:00";
  auto text = write_assessment(a);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("sessionId":null)"), std::string::npos);
  EXPECT_NE(text->find(R"({"field":"inputs","message":"m","impact":"i"})"), std::string::npos);
  EXPECT_NE(text->find(R"("draftDocument":{"a":{"c":2,"d":1},"b":1})"), std::string::npos) << *text;
  HelpThinkAssessment small;
  small.id = "i";
  small.session_id = "s";
  small.gaps = {{"f", "m", "i", "q", std::nullopt}, {"g", "m", "i", std::nullopt, std::vector<std::string>{}}};
  small.scores = {1, 2, 3};
  small.workflow_candidate = {false, "r", std::nullopt};
  small.cached = true;
  EXPECT_EQ(write_assessment(small).value_or(""),
            R"({"id":"i","sessionId":"s","sourceHash":"","fields":{"goal":"","scenario":"","inputs":"","outputs":"",)"
            R"("successCriteria":"","steps":"","rules":"","constraints":"","exceptions":"","reuse":""},)"
            R"("scores":{"clarity":1,"workflow":2,"total":3},"gaps":[{"field":"f","message":"m","impact":"i","question":"q"},)"
            R"({"field":"g","message":"m","impact":"i","options":[]}],"rewrite":"",)"
            R"("workflowCandidate":{"ready":false,"reason":"r"},"cached":true,"model":"","createdAt":""})");
  auto back = read_stored_assessment(*text);
  ASSERT_TRUE(back.has_value()) << back.error().detail();
  EXPECT_EQ(*back, a);
  auto missing = read_stored_assessment(R"({"id":"x"})");
  ASSERT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace orvane::help_think
