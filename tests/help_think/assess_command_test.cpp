// help_think_assess and help_think_get_latest through the dispatcher on a real
// database, the model's second opinion through the real gateway against the
// fake cloud's managed completion path.
#include <gtest/gtest.h>

#include "help_think/help_think_test_support.hpp"

namespace orvane::testing {
namespace {

using ipc::Json;

// Each test sends a draft, with or without a session, and checks the assessment that comes back. A
// local assessment comes first; a substantial request is also sent to the fake cloud, whose reply
// is merged in if it can be read and dropped with a warning if not. With a session the result is
// stored and found again by a hash of its source, so the same draft and history are answered from
// the row. The model's reply must be set with model_says before the call that uses it, and
// recorded requests add up within a test.
constexpr const char* kDefaultGoalText = "从 chat 提炼的工作流需求";
// Goal, outputs and reuse: total 30 with two gate fields, so the model is asked.
constexpr const char* kWeeklyReport = "每周生成一份销售报告";
// All ten fields in the snake_case the model uses; the command's reply spells them in camelCase,
// as success_criteria and successCriteria show.
const char* const kAllFields = R"({"goal":"每周把销售数据整理成报告","scenario":"销售团队的周会准备","inputs":"CRM 导出的 Excel 订单表",
"outputs":"一份按区域汇总的 PDF 报告","success_criteria":"金额与财务系统逐笔一致","steps":"1. 导入订单；2. 按区域汇总；3. 生成报告",
"rules":"按下单日期归属周次，退款单冲减金额","constraints":"发送前必须由主管人工确认","exceptions":"缺失区域的订单单独列出待核对",
"reuse":"每周一上午固定运行一次"})";

// Accepts lowercase digits only, so a hash printed in uppercase would fail.
bool is_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(HelpThinkTest, AnEmptyDraftWithoutASessionIsAssessedLocallyAndNeverStored) {
  auto first = assess({{"draftInput", ""}});
  EXPECT_TRUE(first["sessionId"].is_null());
  EXPECT_EQ(first["model"], "local");
  EXPECT_EQ(first["cached"], false);
  EXPECT_TRUE(first["createdAt"].get<std::string>().ends_with("+00:00")) << first["createdAt"];
  const auto hash = first["sourceHash"].get<std::string>();
  // The version prefix "help-think-v2:" is 14 characters long, and the rest must be the bare hash.
  EXPECT_TRUE(hash.starts_with("help-think-v2:") && is_hex64(hash.substr(14))) << hash;
  EXPECT_EQ(first["fields"]["goal"], kDefaultGoalText);
  for (const char* key : {"scenario", "inputs", "outputs", "successCriteria", "steps", "rules", "constraints", "exceptions", "reuse"})
    EXPECT_EQ(first["fields"][key], "") << key;
  EXPECT_EQ(first["scores"], Json({{"clarity", 16}, {"workflow", 5}, {"total", 11}}));
  // Nine fields are blank, yet only three gaps are reported, in the order inputs, outputs, success
  // criteria. It asserts because the lines below index into the array.
  ASSERT_EQ(first["gaps"].size(), 3u);
  EXPECT_EQ(first["gaps"][0], Json({{"field", "inputs"}, {"message", "还缺输入材料"}, {"impact", "不知道从哪里开始执行。"},
                                    {"question", "这件事会从哪些材料开始？"},
                                    {"options", {"用户上传的文件", "已有表格数据", "一段文字说明"}}}));
  EXPECT_EQ(first["gaps"][1]["field"], "outputs");
  EXPECT_EQ(first["gaps"][2]["field"], "successCriteria");
  EXPECT_EQ(first["gaps"][2]["options"], Json({"所有异常都被标出", "结果需要我确认后再继续", "输出能直接交付给同事"}));
  // The rewrite and the candidate's reason are both built from the gap messages, joined by
  // different separators, so changing one message changes three texts.
  EXPECT_EQ(first["rewrite"],
            "请按这个需求继续：目标：从 chat 提炼的工作流需求。请先帮我补清楚：还缺输入材料、还缺输出样子、还缺成功标准。");
  EXPECT_EQ(first["workflowCandidate"].dump(),
            Json({{"ready", false}, {"reason", "chat 里还缺：还缺输入材料；还缺输出样子；还缺成功标准"}}).dump());
  // The id is new for each assessment, while the hash depends only on the source and stays the
  // same.
  auto second = assess({{"draftInput", ""}});
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(second["sourceHash"], first["sourceHash"]);
  EXPECT_TRUE(model_requests().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM help_think_assessments"), "0");
}

TEST_F(HelpThinkTest, AFactLookupGetsItsFixedAssessmentAndAnActionWordKeepsItLocal) {
  auto lookup = assess({{"draftInput", "帮我查一下今天北京的天气"}});
  // These are constants of the fact lookup branch, which also leaves no gaps and skips the model.
  EXPECT_EQ(lookup["scores"], Json({{"clarity", 88}, {"workflow", 20}, {"total", 61}}));
  EXPECT_TRUE(lookup["gaps"].empty());
  EXPECT_EQ(lookup["rewrite"],
            "请按事实查询回答：帮我查一下今天北京的天气。必须以当前日期为时间锚点，优先核对官方、原始发布者、主流媒体或专业机构来源，"
            "来源冲突时说明不确定性并附链接。");
  EXPECT_EQ(lookup["workflowCandidate"]["reason"], "这是一次事实查询，不是需要沉淀的 workflow；Agent 直接联网核对后回答即可。");
  EXPECT_EQ(lookup["workflowCandidate"]["ready"], false);
  EXPECT_EQ(lookup["fields"]["scenario"], "一次性事实查询");
  EXPECT_EQ(lookup["model"], "local");

  // The added 并导出 ("and export") asks for an action, so the fixed lookup scores no longer apply.
  // The request is still too thin for the model.
  auto action = assess({{"draftInput", "帮我查一下今天北京的天气并导出"}});
  EXPECT_NE(action["scores"]["clarity"], 88);
  EXPECT_EQ(action["fields"]["outputs"], "");  // the draft is the goal; dedupe clears the same clause
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(HelpThinkTest, OnlyASubstantialRequestReachesTheModelWithTheFixedPromptAndParameters) {
  // An empty object is a readable answer that changes nothing, so the second call below still
  // reports the model's name.
  model_says("{}");
  assess({{"draftInput", "帮我生成一份销售报告"}});  // one gate field
  EXPECT_TRUE(model_requests().empty());

  auto merged = assess({{"draftInput", kWeeklyReport}});
  // The count is still one after two assessments, so the first, thinner draft was not sent.
  ASSERT_EQ(model_requests().size(), 1u);
  EXPECT_EQ(merged["model"], "deepseek");
  auto body = Json::parse(model_requests()[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The full key list also catches a parameter added by accident.
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "response_format", "temperature"}));
  // Read as a float with tolerance, so the digits used to write 0.1 into the JSON do not matter.
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.1f);
  EXPECT_EQ(body["max_tokens"], 1800);
  EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const auto system = body["messages"][0]["content"].get<std::string>();
  EXPECT_TRUE(system.starts_with("你是 Orvane 的 Help Think agent，负责把用户当前 chat 里的任务整理清楚。\n")) << system;
  // 20 newlines mean 21 lines; together with the checks on the start and the end this notices a
  // prompt line added or removed.
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 20);
  EXPECT_TRUE(system.ends_with("PII、外部系统写入、文件覆盖、合规提交和高影响自动化任务必须提醒人工确认点。"));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The user message is the assessment's source as JSON indented by two spaces. Without a session
  // or files, the missing parts are sent as null or empty arrays and not left out.
  const Json context{{"draftInput", kWeeklyReport}, {"fileSummaries", Json::array()}, {"firstUserMessage", nullptr},
                     {"helpThinkVersion", 2},         {"history", Json::array()},        {"sessionId", nullptr}};
  EXPECT_EQ(body["messages"][1]["content"], context.dump(2));
  EXPECT_EQ(body["messages"][1].size(), 2u);
}

TEST_F(HelpThinkTest, UnreadableModelAnswersLeaveTheLocalAssessmentWithAWarning) {
  const std::string prefix = "LLM 复评失败，沿用本地启发式: LLM 网关错误: ";
  struct Case {
    Json content;
    std::string warning;  // its start
    // Only the last case sets a status; the default keeps the others on the path where the cloud
    // answers but the content cannot be used.
    int status = 200;
  };
  // One bad part rejects the whole answer. The clarity of 256 is out of range, so the rewrite
  // beside it is not used either. A fields object holding only the goal fails too, although an
  // answer with no fields at all is accepted.
  const Case cases[] = {
      {"```json\n{}\n```", prefix + "Help Think JSON 解析失败: "},
      {"{} trailing words", prefix + "Help Think JSON 解析失败: "},
      {nullptr, prefix + "Help Think 响应缺少 content"},
      {R"({"scores":{"clarity":256,"workflow":1,"total":1},"rewrite":"全新改写"})", prefix + "Help Think JSON 解析失败: "},
      {R"({"fields":{"goal":"只有目标"}})", prefix + "Help Think JSON 解析失败: "},
      {"{}", "LLM 复评失败，沿用本地启发式: ", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.dump());
    if (c.status == 200) model_says(c.content);
    else cloud.on_json("POST", kChatPath, c.status, {{"error", "boom"}});
    // Logs add up over the cases and several share a prefix, so each case checks for exactly one
    // more entry instead of a fixed total.
    const auto before = logs->count_prefix(c.warning);
    auto result = assess({{"draftInput", kWeeklyReport}});
    EXPECT_EQ(result["model"], "local");
    EXPECT_NE(result["rewrite"], "全新改写");
    EXPECT_EQ(logs->count_prefix(c.warning), before + 1);
  }
  EXPECT_EQ(logs->with_message(prefix + "Help Think 响应缺少 content").size(), 1u);
}

TEST_F(HelpThinkTest, AReadableAnswerIsMergedAndTheGateDecidesReadiness) {
  auto all = Json::parse(kAllFields);
  model_says(Json{{"fields", all},
                  {"scores", {{"clarity", 1}, {"workflow", 1}, {"total", 1}}},
                  {"workflow_candidate", {{"ready", false}, {"draft_document", {{"b", 1}, {"a", 2}}}}}}
                 .dump());
  auto ready = assess({{"draftInput", kWeeklyReport}});
  EXPECT_EQ(ready["model"], "deepseek");
  // The model's scores of 1 do not pull the result down; with every field filled the scores come
  // out at 100.
  EXPECT_EQ(ready["scores"], Json({{"clarity", 100}, {"workflow", 100}, {"total", 100}}));
  EXPECT_EQ(ready["fields"]["successCriteria"], "金额与财务系统逐笔一致");
  // The model said not ready, but all the needed fields are present, so the gate says ready. The
  // exact comparison also shows that the draft document is not passed on.
  EXPECT_EQ(ready["workflowCandidate"].dump(), Json({{"ready", true}, {"reason", "Help Think 已完成复评。"}}).dump());
  EXPECT_TRUE(ready["gaps"].empty());

  // The opposite case: the model claims readiness while the inputs are still missing, and the gate
  // overrules it.
  model_says(R"({"workflow_candidate":{"ready":true}})");
  auto thin = assess({{"draftInput", kWeeklyReport}});
  EXPECT_EQ(thin["model"], "deepseek");
  EXPECT_EQ(thin["workflowCandidate"]["ready"], false);
  EXPECT_TRUE(thin["workflowCandidate"]["reason"].get<std::string>().starts_with("chat 里还缺：还缺输入材料；"));

  model_says(R"({"gaps":[],"rewrite":"第一行\n第一行再补充\n"})");
  auto topped = assess({{"draftInput", kWeeklyReport}});
  // The second line only repeats the first with more words, so it is dropped together with the
  // trailing newline.
  EXPECT_EQ(topped["rewrite"], "第一行");
  // An empty gap list from the model does not clear the gaps; three are still reported for the
  // fields that remain blank.
  ASSERT_EQ(topped["gaps"].size(), 3u);
  EXPECT_EQ(topped["gaps"][0]["field"], "inputs");
  EXPECT_FALSE(topped["workflowCandidate"].contains("draftDocument"));
}

TEST_F(HelpThinkTest, ASessionIsCachedByItsSourceAndGetLatestReadsTheNewestRow) {
  session("s1", "user-1");
  message("m1", "s1", "user", "每周把门店的销售表格整理成报告", "2026-01-01 00:00:01");
  model_says("{}");
  auto first = assess({{"sessionId", "s1"}, {"draftInput", "补充：按区域汇总"}});
  EXPECT_EQ(first["cached"], false);
  EXPECT_EQ(first["sessionId"], "s1");
  // The goal comes from the chat message, not from the draft, which only adds to it.
  EXPECT_EQ(first["fields"]["goal"], "每周把门店的销售表格整理成报告");
  // Remembered so that the repeat can be shown to send no further request.
  const auto asked = model_requests().size();
  auto again = assess({{"sessionId", "s1"}, {"draftInput", "补充：按区域汇总"}});
  EXPECT_EQ(again["cached"], true);
  for (const char* key : {"id", "createdAt", "model", "sourceHash"}) EXPECT_EQ(again[key], first[key]) << key;
  EXPECT_EQ(model_requests().size(), asked);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM help_think_assessments"), "1");
  // The row keeps cached as false, so the true in the repeated reply is set when the row is read
  // back.
  EXPECT_EQ(scalar("SELECT workflow_ready || '/' || model || '/' || (assessment_json LIKE '%\"cached\":false%') FROM help_think_assessments"),
            "0/" + first["model"].get<std::string>() + "/1");

  // One added character changes the source and misses the cache.
  auto changed = assess({{"sessionId", "s1"}, {"draftInput", "补充：按区域汇总!"}});
  EXPECT_EQ(changed["cached"], false);
  EXPECT_NE(changed["id"], first["id"]);
  // A new chat message changes the source even though the draft is the same as in the first call.
  message("m2", "s1", "assistant", "好的", "2026-01-01 00:00:02");
  auto longer = assess({{"sessionId", "s1"}, {"draftInput", "补充：按区域汇总"}});
  EXPECT_EQ(longer["cached"], false);
  EXPECT_NE(longer["sourceHash"], first["sourceHash"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM help_think_assessments"), "3");

  // The changed row is dated newest of the v2 rows. The inserted v1 row is newer still and holds
  // invalid JSON, so the success below proves that get_latest passes over other hash versions.
  sql("UPDATE help_think_assessments SET updated_at = '2030-01-01 00:00:00' WHERE id = '" + changed["id"].get<std::string>() + "'");
  sql("INSERT INTO help_think_assessments (id, session_id, source_hash, assessment_json, clarity_score, workflow_score, "
      "total_score, updated_at) VALUES ('old', 's1', 'help-think-v1:x', 'not json', 0, 0, 0, '2031-01-01 00:00:00')");
  auto latest = call("help_think_get_latest", {{"sessionId", "s1"}});
  ASSERT_TRUE(latest.ok) << latest.value.dump();
  EXPECT_EQ(page_json(latest)["id"], changed["id"]);
  EXPECT_EQ(page_json(latest)["cached"], false);
  session("s2", "user-1");
  auto none = call("help_think_get_latest", {{"sessionId", "s2"}});
  ASSERT_TRUE(none.ok);
  // A session without an assessment answers null as a success, not as an error.
  EXPECT_TRUE(none.value.is_null());

  sql("UPDATE help_think_assessments SET assessment_json = '{\"id\":1}' WHERE id = '" + changed["id"].get<std::string>() + "'");
  auto broken = call("help_think_get_latest", {{"sessionId", "s1"}});
  ASSERT_FALSE(broken.ok);
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("Help Think 评审解析失败: invalid type: integer `1`")) << broken.value;
  // A new draft misses the cache but still fails, because assessing also reads the session's
  // latest assessment, and that row is broken.
  auto previous = call("help_think_assess", {{"sessionId", "s1"}, {"draftInput", "another draft"}});
  ASSERT_FALSE(previous.ok);
  EXPECT_TRUE(previous.value.get<std::string>().starts_with("Help Think 评审解析失败: ")) << previous.value;
  // This row matches the draft and history of the next call. The latest row is still broken as
  // well, yet the error is the cache one, so the cache is looked up first.
  sql("UPDATE help_think_assessments SET assessment_json = '[]' WHERE id = '" + longer["id"].get<std::string>() + "'");
  auto stale = call("help_think_assess", {{"sessionId", "s1"}, {"draftInput", "补充：按区域汇总"}});
  ASSERT_FALSE(stale.ok);
  EXPECT_TRUE(stale.value.get<std::string>().starts_with("Help Think 缓存解析失败: invalid length 0, expected struct HelpThinkAssessment with 11 elements"))
      << stale.value;
}

TEST_F(HelpThinkTest, HistoryIsReadOnlyForTheSignedInOwnerAndAnUnknownSessionFailsAtTheStore) {
  session("mine", "user-1");
  session("theirs", "user-2");
  for (const char* id : {"mine", "theirs"})
    message(std::string("m-") + id, id, "user", "每周把门店的销售表格整理成报告");
  EXPECT_EQ(assess({{"sessionId", "mine"}, {"draftInput", ""}})["fields"]["goal"], "每周把门店的销售表格整理成报告");
  // Another user's session is not refused; its messages are left out, so the goal falls back to
  // the default text.
  EXPECT_EQ(assess({{"sessionId", "theirs"}, {"draftInput", ""}})["fields"]["goal"], kDefaultGoalText);
  session("later", "user-1");
  message("m-later", "later", "user", "每周把门店的销售表格整理成报告");
  // The same message in an own session is no longer used once nobody is signed in.
  sign_out();
  EXPECT_EQ(assess({{"sessionId", "later"}, {"draftInput", "x"}})["fields"]["goal"], kDefaultGoalText);

  // The assessment itself works without history, so the failure appears only when the row is
  // written for a session that does not exist.
  auto unknown = call("help_think_assess", {{"sessionId", "no-such-session"}, {"draftInput", "x"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_TRUE(unknown.value.get<std::string>().starts_with("存储错误: ")) << unknown.value;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM help_think_assessments WHERE session_id = 'no-such-session'"), "0");
}

TEST_F(HelpThinkTest, WithASessionTheFactLookupTestSeesTheWholeChatAndItsAnswerIsStored) {
  session("lookup", "user-1");
  auto stored = assess({{"sessionId", "lookup"}, {"draftInput", "帮我查一下今天北京的天气"}});
  // The session has no messages, so the draft alone decides and the fixed lookup score applies.
  EXPECT_EQ(stored["scores"]["clarity"], 88);
  EXPECT_EQ(scalar("SELECT clarity_score || '/' || model FROM help_think_assessments WHERE session_id = 'lookup'"), "88/local");

  session("action", "user-1");
  // The earlier message asks for a recurring export. The same draft is then no longer judged a
  // plain lookup, because the test covers the history too.
  message("m-action", "action", "user", "帮我做一个每周导出报表的自动化");
  auto later = assess({{"sessionId", "action"}, {"draftInput", "帮我查一下今天北京的天气"}});
  EXPECT_NE(later["scores"]["clarity"], 88);
}

}  // namespace
}  // namespace orvane::testing
