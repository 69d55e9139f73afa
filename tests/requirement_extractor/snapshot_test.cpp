// The requirement snapshot on whole source contexts: parts and their keys,
// the goal, matched clauses with their cap, cut and exclusions, prompts,
// notes and summary.
#include <gtest/gtest.h>

#include "requirement_extractor/snapshot.hpp"

namespace orvane::requirement_extractor {
namespace {

TEST(RequirementSnapshotTest, AnEmptyContextAndAContextWithEverything) {
  auto empty = extract_requirement_snapshot(nlohmann::json::object());
  EXPECT_EQ(empty.goal, "从 chat 提炼的工作流需求");
  EXPECT_FALSE(empty.complete);
  // One question for each of the six gaps; the summary strings the same questions together with
  // "；".
  EXPECT_EQ(empty.follow_ups.size(), 6u);
  EXPECT_EQ(empty.summary,
            "chat 里还缺：请补充这个流程从哪里拿输入材料。；请补充最终要输出什么结果。；请补充怎样判断结果算做对。；"
            "请补充主要处理步骤。；请补充分类、匹配或判断规则。；请补充这个流程是否会重复复用。");

  nlohmann::json history = nlohmann::json::array();
  history.push_back({{"role", "user"}, {"content", "Hello  World"}});
  // Differs from the first message only in case, spacing and the final "。", so it counts as a
  // duplicate; the source text keeps the first spelling.
  history.push_back({{"role", "user"}, {"content", "hello world。"}});
  history.push_back({{"role", "assistant"}, {"content", "我会导出一份报告"}});
  history.push_back({{"role", "user"}, {"content", "输出风格要简洁，导出 Excel；每周导入表格，按日期匹配，检查金额"}});
  while (history.size() < 40) history.push_back({{"role", "tool"}, {"content", "t"}});
  // The loop above pads the history to exactly 40 messages, enough for the long-chat note in the
  // summary. The padding has the tool role and does not reach the source text.
  auto snap = extract_requirement_snapshot(
      {{"history", history}, {"draftInput", ""}, {"fileSummaries", {{{"redactedSummary", "附件：订单清单"}}}}});
  EXPECT_EQ(snap.source_text,
            "Hello  World\n输出风格要简洁，导出 Excel；每周导入表格，按日期匹配，检查金额\n附件：订单清单");
  EXPECT_EQ(snap.goal, "Hello  World");
  // The attachment line splits at "：", which puts 订单清单 under outputs and 附件 under inputs.
  EXPECT_EQ(snap.outputs, "订单清单");
  EXPECT_EQ(snap.inputs, "导出 Excel；每周导入表格；附件");
  EXPECT_TRUE(snap.complete);
  EXPECT_EQ(snap.summary, "chat 里的输入、输出、验收、步骤、规则和复用方式已经比较清楚；另外：这轮 chat 记录较长（≥40 条），更早的需求信息可能需要你再确认一下。");
}

TEST(RequirementSnapshotTest, ClausesAreCappedCutAndFilteredByRoleAndExclusions) {
  nlohmann::json history = nlohmann::json::array();
  history.push_back({{"role", "system"}, {"content", "需求总结：每周导出报告，输出风格要正式"}});
  history.push_back({{"role", "assistant"}, {"content", "我会导出一份结果"}});
  history.push_back({{"role", "user"}, {"content", std::string(130, 'x')}});
  // Five matching clauses: the cap of four drops 生成结果, and the matching draft input after it as
  // well.
  history.push_back({{"role", "user"}, {"content", "生成清单，生成报告，生成明细，生成待办，生成结果"}});
  auto snap = extract_requirement_snapshot({{"history", history}, {"draftInput", "  导出 Excel  "}, {"sessionId", "s1"}});
  EXPECT_EQ(snap.session_id, "s1");
  // The goal is the first message's text, here one with the system role.
  EXPECT_EQ(snap.goal, "需求总结：每周导出报告，输出风格要正式");
  EXPECT_EQ(snap.outputs, "生成清单；生成报告；生成明细；生成待办");
  EXPECT_EQ(snap.source_text.find("我会导出"), std::string::npos);
  EXPECT_TRUE(snap.source_text.ends_with("\n导出 Excel"));

  // A goal of 130 characters is cut to 120.
  auto cut = extract_requirement_snapshot({{"history", {{{"role", "user"}, {"content", std::string(130, 'y')}}}}});
  EXPECT_EQ(cut.goal, std::string(120, 'y'));
  // An exclusion reaches past the comma: 交付体验 also drops 导出报告 from the same sentence, while 导出清单
  // after the "。" stays.
  EXPECT_EQ(collect_matches({"交付体验要好，导出报告。导出清单"}, std::vector<std::string_view>{"导出"}, std::vector<std::string_view>{"交付体验"}),
            "导出清单");
}

}  // namespace
}  // namespace orvane::requirement_extractor
