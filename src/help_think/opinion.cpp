/*
 * Handles the two kinds of request that the local heuristics do not settle alone. A plain fact
 * question gets a fixed assessment without a model call, while a request with enough substance is
 * sent to the model and its answer is folded into the local result. should_run_llm is the gate,
 * llm_assessment makes the call and reads the reply, and merge_llm_assessment keeps the local
 * value for a part the answer leaves out. Nothing mutable is shared between these steps, so the
 * caller carries the local assessment from one to the next.
 */
#include "help_think/opinion.hpp"

#include <array>

#include "chat/text.hpp"
#include "llm/llm_gateway.hpp"

namespace orvane::help_think {

namespace {

using namespace std::string_view_literals;
using nlohmann::json;
using requirement_extractor::contains_any;
using requirement_extractor::lower;

// English entries must be lower case, because is_fact_lookup_request lowers the text before
// comparing.
constexpr std::array kLookupWords = {
    "告诉我"sv, "查一下"sv, "查询"sv, "搜索"sv, "搜一下"sv, "最新"sv, "最近"sv, "今天"sv, "现在"sv, "当前"sv, "战况"sv,
    "赛况"sv, "比分"sv, "赛程"sv, "天气"sv, "新闻"sv, "价格"sv, "汇率"sv, "政策"sv, "文档"sv, "latest"sv, "recent"sv,
    "today"sv, "current"sv, "news"sv, "score"sv, "scores"sv, "schedule"sv, "weather"sv, "price"sv,
    "exchange rate"sv, "docs"sv, "documentation"sv};
// One hit here overrules any hit in kLookupWords: a request to make or change something is not a
// lookup, even when it also mentions news or prices.
constexpr std::array kActionWords = {
    "改"sv, "修改"sv, "修复"sv, "实现"sv, "生成文件"sv, "写入"sv, "导出"sv, "整理成"sv, "自动化"sv,
    "工作流"sv, "提交"sv, "部署"sv, "创建"sv, "做一个"sv, "build"sv, "fix"sv, "implement"sv, "update"sv,
    "modify"sv, "create"sv, "generate file"sv, "workflow"sv, "automation"sv, "deploy"sv, "commit"sv};

// Joined with newlines into one system message. The key names must agree with what
// read_llm_assessment reads, since an unknown key is skipped without an error and the local value
// then stands. The limit of three gaps is asked for here and enforced in merge_llm_assessment.
constexpr std::array kSystemPrompt = {
    "你是 Orvane 的 Help Think agent，负责把用户当前 chat 里的任务整理清楚。"sv,
    "一个 chat 只对应一个需求：goal 取用户最早提出的核心诉求并保持稳定；后面的消息（包括「你做的不对…」这类更正、补充、执行反馈）通常是对同一个需求的细化/纠正，用来更新 inputs/outputs/steps/rules 等字段。只有用户明确说之前理解错了、不是 A 而是 B、或要求改成新目标时，才允许改写 goal。要综合整段对话，而不是只看最后一句。"sv,
    "只输出 JSON，不要输出解释文字。"sv,
    "字段必须包含 fields、scores、gaps、rewrite、workflow_candidate。"sv,
    "fields 必须包含 goal/scenario/inputs/outputs/success_criteria/steps/rules/constraints/exceptions/reuse。"sv,
    "最关键的一条：每个 field 都是对该维度的『具体提炼』，彼此内容不重复、不互相包含，更不要把 goal 的整句原话重复抄进别的 field。各 field 含义："sv,
    "- goal：一句话说清要达成什么。"sv,
    "- inputs：具体输入材料（文件类型/数量/来源，例如『多份 Excel 银行对账单、多份 PDF 银行回单』），不是整段需求。"sv,
    "- outputs：具体交付物（最终产出的文件或数据形态，例如『合并并加了总账编号的 Excel；右上角写了对应编号的 PDF』）。"sv,
    "- steps：有序的关键动作，用序号或分号分点（例如『1.合并多份 Excel；2.生成总账编号；3.把编号写到对应 PDF 右上角』）。"sv,
    "- rules：具体的判断/匹配口径（例如『编号怎么生成、哪条 Excel 记录对应哪页 PDF』），不要和 outputs 写成同一句。"sv,
    "- success_criteria：可验收的判断标准；reuse：复用频率/方式；constraints/exceptions：限制与异常处理。"sv,
    "如果用户确实没提到某个 field，就把它留为空字符串，让系统如实提示用户补充——绝不要用 goal 的句子去填它，也不要编造。"sv,
    "scores.clarity、scores.workflow、scores.total 都是 0-100 的整数。"sv,
    "gaps 最多 3 条，每条包含 field/message/impact/question/options。"sv,
    "question 是一句给用户看的追问；options 是最可能的答案，最多 3 个，不能包含空字符串。"sv,
    "fields 要用完整、可直接给用户看的中文短句，不要只写“已描述”或“当前业务场景”。"sv,
    "rewrite 必须完整准确转达用户需求，补齐已知目标、输入、输出、步骤、规则、验收标准、限制和复用方式；不要省略用户已经说过的信息。"sv,
    "如果用户明确说之前理解错了、不是 A 而是 B、或要求改成新目标，fields.goal 必须反映更正后的目标；普通补充和局部纠错不要替换 goal。"sv,
    "只有输入、输出、成功标准、主要步骤、关键规则、复用方式都清楚时，workflow_candidate.ready 才能为 true。"sv,
    "PII、外部系统写入、文件覆盖、合规提交和高影响自动化任务必须提醒人工确认点。"sv,
};

constexpr std::string_view kReviewedReason = "Help Think 已完成复评。";

// Walks choices[0].message.content and checks the type at each level, so an unexpected shape gives
// nullptr instead of a json exception. The pointer refers into reply and is valid only while reply
// lives unchanged.
const json* content_of(const json& reply) {
  if (!reply.is_object()) return nullptr;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  const json& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &*content;
}

}  // namespace

// "latest news" is a lookup; "fix the latest docs" is not, because "fix" is an action word. Blank
// text is not a lookup.
bool is_fact_lookup_request(std::string_view text) {
  const std::string lowered = lower(chat::trim(text));
  if (lowered.empty()) return false;
  return contains_any(lowered, kLookupWords) && !contains_any(lowered, kActionWords);
}

// Fields, scores and candidate are filled by position, so reordering the members of those structs
// would shift the texts and still compile. Only the query varies, in the goal and the rewrite;
// gaps stay empty.
HelpThinkAssessment fact_lookup_assessment(const HelpThinkAssessRequest& request,
                                           const requirement_extractor::RequirementSnapshot& snapshot,
                                           std::string source_hash) {
  const std::string query(chat::trim(snapshot.goal));
  HelpThinkAssessment a;
  a.fields = {query,
              "一次性事实查询",
              "用户问题和公开网页资料",
              "带关键结论、日期口径和来源链接的回答",
              "结论以当前日期为锚点，并用官方、原始发布者、主流媒体或专业机构来源核对",
              "1. 联网搜索；2. 对比更权威和发布时间更近的来源；3. 标注不确定性并给出来源链接",
              "优先官方/原始/主流来源；冲突时继续核对或说明无法确认，不把聚合页、SEO 站或仿官方域名单独当依据",
              "不需要生成工作流或修改本地文件",
              "资料不足、来源冲突或网页时间不明时，明确说明不能确认的原因",
              "一次性查询"};
  a.scores = {88, 20, 61};
  a.rewrite = "请按事实查询回答：" + query +
              "。必须以当前日期为时间锚点，优先核对官方、原始发布者、主流媒体或专业机构来源，来源冲突时说明不确定性并附链接。";
  a.workflow_candidate = {false, "这是一次事实查询，不是需要沉淀的 workflow；Agent 直接联网核对后回答即可。", std::nullopt};
  a.session_id = request.session_id;
  a.source_hash = std::move(source_hash);
  a.model = "local";
  stamp_new(a);
  return a;
}

// A total of 30 with two of the six counted checks passes; a total of 45 with one check does not.
// The indices are positions in the result of checks_from_fields and must change with its order.
bool should_run_llm(const HelpThinkAssessment& local) {
  const auto checks = checks_from_fields(local.fields);
  int gate = 0;
  for (std::size_t i : {2, 3, 4, 5, 6, 9}) gate += checks[i] ? 1 : 0;
  return local.scores.total >= 30 && gate >= 2;
}

std::string help_think_system_prompt() {
  std::string out;
  for (std::size_t i = 0; i < kSystemPrompt.size(); ++i) {
    if (i) out.push_back('\n');
    out += kSystemPrompt[i];
  }
  return out;
}

runtime::Task<Result<LlmAssessment>> llm_assessment(llm::LlmGateway& gateway, const json& source_context) {
  llm::CompletionParams params;
  std::string user;
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into an error result.
    user = source_context.dump(2);
  } catch (const std::exception& e) {
    co_return fail(OrvaneError::serialization(e.what()));
  }
  params.messages = {llm::LlmMessage{.role = "system", .content = help_think_system_prompt()},
                     llm::LlmMessage{.role = "user", .content = std::move(user)}};
  params.temperature = 0.1f;
  // An answer cut off at this limit is incomplete JSON, which read_llm_assessment refuses as a
  // whole.
  params.max_tokens = 1800;
  params.response_format = json{{"type", "json_object"}};
  auto reply = co_await gateway.complete_raw(std::move(params));
  if (!reply) co_return fail(std::move(reply.error()));
  // content points into reply, which must stay alive until the answer has been read.
  const json* content = content_of(*reply);
  if (!content) co_return fail(OrvaneError::llm_gateway("Help Think 响应缺少 content"));
  auto answer = read_llm_assessment(content->get_ref<const std::string&>());
  if (!answer) co_return fail(OrvaneError::llm_gateway("Help Think JSON 解析失败: " + answer.error().detail()));
  co_return std::move(*answer);
}

// answer.scores is not read here, so the local scores stay.
HelpThinkAssessment merge_llm_assessment(HelpThinkAssessment local, const LlmAssessment& answer) {
  if (answer.fields) {
    auto mine = field_values(local.fields);
    auto theirs = field_values(*answer.fields);
    // Both arrays come from field_values, so index i means the same field on both sides. Writing
    // through mine[i] changes local directly.
    for (std::size_t i = 0; i < mine.size(); ++i) *mine[i] = keep_help_think_field(*theirs[i], *mine[i]);
  }
  if (answer.gaps) {
    // A present but empty list clears the local gaps, while an absent list keeps them. Of five
    // gaps the first three are taken.
    local.gaps.clear();
    for (std::size_t i = 0; i < answer.gaps->size() && i < 3; ++i) local.gaps.push_back(normalize_gap((*answer.gaps)[i]));
  }
  if (answer.rewrite && !chat::trim(*answer.rewrite).empty()) local.rewrite = dedupe_rewrite_lines(*answer.rewrite);
  if (answer.workflow_candidate) {
    const auto& c = *answer.workflow_candidate;
    // The candidate is replaced as a whole: a missing ready counts as false, and a missing draft
    // drops the local draft.
    local.workflow_candidate = {c.ready.value_or(false), c.reason.value_or(std::string(kReviewedReason)), c.draft_document};
  }
  local.model = "deepseek";
  return local;
}

}  // namespace orvane::help_think
