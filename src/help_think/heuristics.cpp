/*
 * Scores how completely a request is described and says what is still missing, using only fixed
 * word lists, weights and thresholds. Ten text fields are reduced to ten yes/no checks, and
 * scores, gaps and the workflow gate are all derived from those checks. One path builds a complete
 * assessment from an extracted snapshot. The other functions merge in values from the LLM or a
 * previous assessment, clear repeated fields and then bring the derived parts back in line.
 * Whoever changes a field must therefore recompute scores and gaps before applying the gate, whose
 * reason quotes the gaps.
 */
#include "help_think/heuristics.hpp"

#include <algorithm>
#include <set>

#include "chat/text.hpp"
#include "util/join.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace orvane::help_think {

namespace {

using namespace std::string_view_literals;
using requirement_extractor::contains_any;
using requirement_extractor::lower;
using util::join;

// Indexed like Checks, as is the workflow row below. Each row adds up to 100, so a sum is already
// a percentage and fits a uint8_t.
constexpr std::array kClarityWeights = {16, 8, 12, 12, 14, 8, 10, 8, 6, 6};
constexpr std::array kWorkflowWeights = {5, 4, 12, 10, 12, 16, 14, 8, 8, 11};
// The checks the gate insists on, as positions in Checks. They are the same six positions that
// kCatalogue has entries for, so a missing one can be named as a gap.
constexpr std::array<std::size_t, 6> kGateFields = {2, 3, 4, 5, 6, 9};

// Compared with the whole stripped text, not searched for inside it: a longer request that merely
// starts with one of these still counts.
constexpr std::array kFillers = {"帮我看一下"sv, "帮我看看这个"sv, "好的好的好的"sv,
                                 "嗯嗯嗯嗯嗯嗯"sv, "帮我做个工作流"sv, "帮我做一个自动化"sv};
// Let a text of four or five characters count as information. Latin entries must be lower case,
// because the text is lowered before the search.
constexpr std::array kShortKeywords = {"输入"sv, "输出"sv, "复用"sv, "每月"sv, "每周"sv, "缺口"sv,
                                       "清单"sv, "邮件"sv, "表格"sv, "步骤"sv, "规则"sv, "确认"sv,
                                       "异常"sv, "工单"sv, "客服"sv, "流程"sv, "pdf"sv, "excel"sv};
constexpr std::array kEdgePunctuation = {U'!', U',', U'.', U';', U'?', U'！', U'，', U'；', U'？', U'、', U'。'};
// Words in the source text that allow a new goal to replace the previous one. Latin entries must
// be lower case here too.
constexpr std::array kChangeWords = {"不是"sv, "而是"sv, "改成"sv, "改为"sv, "换成"sv, "换为"sv,
                                     "新目标"sv, "重新改"sv, "previous goal"sv, "new goal"sv, "instead"sv,
                                     "change the goal"sv};
constexpr std::array kPlaceholderParts = {"用户已描述"sv, "当前业务场景"sv};
constexpr std::array kTextLike = {"md"sv, "ts"sv, "js"sv, "rs"sv, "py"sv, "txt"sv, "csv"sv, "yml"sv,
                                  "sql"sv, "log"sv, "tsx"sv, "jsx"sv, "json"sv, "toml"sv, "yaml"sv};

constexpr std::string_view kLocalReason = "信息还不够稳定，先继续补清楚输入、输出、验收和规则。";
constexpr std::string_view kReadyReason = "输入、输出、验收、步骤、规则和复用方式已经比较清楚。";
constexpr std::string_view kNotReadyReason = "信息还不够稳定，先继续补清楚输入、输出、验收、规则和复用方式。";

// `index` is the field's position in Checks, and `field` is the name a gap carries; the two must
// stay in step.
struct GapEntry {
  std::string_view field;
  std::size_t index;
  std::string_view message;
  std::string_view impact;
  std::string_view question;
  std::array<std::string_view, 3> options;
};

// The order is the priority: only the first three unmet entries are reported.
constexpr std::array kCatalogue = {
    GapEntry{"inputs", 2, "还缺输入材料", "不知道从哪里开始执行。", "这件事会从哪些材料开始？",
             {"用户上传的文件", "已有表格数据", "一段文字说明"}},
    GapEntry{"outputs", 3, "还缺输出样子", "不知道最后交付什么。", "你希望最后拿到什么结果？",
             {"一份检查清单", "一张结果表", "一段可直接发出的文案"}},
    GapEntry{"successCriteria", 4, "还缺成功标准", "没法判断结果是否做对。", "怎样算这件事做对了？",
             {"所有异常都被标出", "结果需要我确认后再继续", "输出能直接交付给同事"}},
    GapEntry{"steps", 5, "还缺主要步骤", "还不能稳定变成 workflow。", "大概按什么顺序处理？",
             {"先导入，再分类，最后输出", "先抽取字段，再人工确认", "先检查缺口，再生成结果"}},
    GapEntry{"rules", 6, "还缺规则口径", "自动化时容易判断错。", "判断或分类时按什么规则？",
             {"按关键词匹配", "按日期和金额核对", "按优先级分组"}},
    GapEntry{"reuse", 9, "还缺复用方式", "还不确定是否值得沉淀。", "这个流程会重复使用吗？",
             {"每周都用", "每月都用", "只是一次性任务"}},
};
constexpr std::string_view kOtherQuestion = "这里你更倾向哪种处理方式？";
constexpr std::array kOtherOptions = {"按默认方式处理"sv, "先让我确认"sv, "这次先跳过"sv};

// Where the character that ends `text` begins.
std::size_t last_char_start(std::string_view text) {
  // Needs a non-empty text, since size() - 1 would wrap around. Continuation bytes of UTF-8 have
  // the form 10xxxxxx and are stepped over.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool edge_char(char32_t cp) {
  return chat::is_white_space(cp) || std::find(kEdgePunctuation.begin(), kEdgePunctuation.end(), cp) != kEdgePunctuation.end();
}

// Removes white space and the listed punctuation from both ends, one whole character at a time;
// marks inside the text stay. A text of nothing but such characters becomes empty.
std::string_view strip_edges(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = 0;
    if (!edge_char(chat::decode_first(text, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = last_char_start(text);
    std::size_t len = 0;
    if (!edge_char(chat::decode_first(text.substr(start), len))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Counts code points, so a repeated Chinese character counts once although it takes several bytes.
std::size_t distinct_chars(std::string_view text) {
  std::set<char32_t> seen;
  while (!text.empty()) {
    std::size_t len = 0;
    seen.insert(chat::decode_first(text, len));
    text.remove_prefix(len);
  }
  return seen.size();
}

// Expects trimmed text. The stock phrases are rejected wherever they occur in it, while the two
// short words must be the entire text.
bool placeholder(std::string_view trimmed) {
  return trimmed.empty() || contains_any(trimmed, kPlaceholderParts) || trimmed == "已描述" || trimmed == "已说明";
}

std::string key_of(std::string_view text) { return lower(chat::trim(text)); }

// The six required fields alone give a workflow score of 75 but a clarity of only 62. The missing
// 13 points come from the goal (16), or from any two of scenario (8), constraints (8) and
// exceptions (6).
bool gate_ready(const Checks& checks) {
  const auto scores = scores_for_checks(checks);
  return std::all_of(kGateFields.begin(), kGateFields.end(), [&](std::size_t i) { return checks[i]; }) &&
         scores.clarity >= 75 && scores.workflow >= 70;
}

}  // namespace

// This order defines the positions used by Checks, both weight rows, kGateFields and kCatalogue.
// The pointers refer into `f` and are valid only as long as it is.
std::array<const std::string*, 10> field_values(const HelpThinkFields& f) {
  return {&f.goal, &f.scenario, &f.inputs, &f.outputs, &f.success_criteria, &f.steps, &f.rules, &f.constraints, &f.exceptions, &f.reuse};
}
std::array<std::string*, 10> field_values(HelpThinkFields& f) {
  return {&f.goal, &f.scenario, &f.inputs, &f.outputs, &f.success_criteria, &f.steps, &f.rules, &f.constraints, &f.exceptions, &f.reuse};
}

// Decides whether a text says anything, and every check rests on it. Fillers and repetition are
// judged on the stripped, lowered core, but the length on the trimmed text with its punctuation.
// So "帮我看一下。" has six characters and would pass on length, yet its core is a filler and it is
// rejected.
bool meaningful(std::string_view text) {
  const std::string_view trimmed = chat::trim(text);
  const std::string core = lower(strip_edges(trimmed));
  if (core.empty()) return false;
  if (std::find(kFillers.begin(), kFillers.end(), core) != kFillers.end()) return false;
  if (distinct_chars(core) < 2) return false;
  const std::size_t count = chat::count_scalars(trimmed);
  if (count > 5) return true;
  // "每周复用" has four characters and contains a keyword, so it counts; "每周" alone is too short even
  // though it is one.
  if (count >= 4) return contains_any(lower(trimmed), kShortKeywords);
  return false;
}

Checks checks_from_fields(const HelpThinkFields& fields) {
  Checks checks{};
  auto values = field_values(fields);
  for (std::size_t i = 0; i < values.size(); ++i) checks[i] = meaningful(*values[i]);
  return checks;
}

// The overall score weighs clarity 60 to 40 against workflow and drops the fraction: 62 and 75
// give (3720 + 3000) / 100 = 67.
HelpThinkScores scores_for_checks(const Checks& checks) {
  int clarity = 0;
  int workflow = 0;
  for (std::size_t i = 0; i < checks.size(); ++i)
    if (checks[i]) {
      clarity += kClarityWeights[i];
      workflow += kWorkflowWeights[i];
    }
  return {static_cast<std::uint8_t>(clarity), static_cast<std::uint8_t>(workflow),
          static_cast<std::uint8_t>((60 * clarity + 40 * workflow) / 100)};
}

// Adds nothing when the check is met. Message and impact come from the caller, while question and
// options come from the catalogue entry of that field; a field without an entry, such as the goal,
// gets the general question.
void push_gap(std::vector<HelpThinkGap>& gaps, bool met, std::string_view field, std::string_view message,
              std::string_view impact) {
  if (met) return;
  HelpThinkGap gap{std::string(field), std::string(message), std::string(impact), std::string(kOtherQuestion), {}};
  std::vector<std::string> options(kOtherOptions.begin(), kOtherOptions.end());
  for (const auto& entry : kCatalogue)
    if (entry.field == field) {
      gap.question = std::string(entry.question);
      options.assign(entry.options.begin(), entry.options.end());
    }
  gap.options = std::move(options);
  gaps.push_back(std::move(gap));
}

// With no check met, the result is inputs, outputs and successCriteria. Once those are filled, the
// later entries move up.
std::vector<HelpThinkGap> gaps_for_checks(const Checks& checks) {
  std::vector<HelpThinkGap> gaps;
  for (const auto& entry : kCatalogue) push_gap(gaps, checks[entry.index], entry.field, entry.message, entry.impact);
  if (gaps.size() > 3) gaps.resize(3);
  return gaps;
}

// Drops blank and placeholder values. Duplicates are compared with their label, so the same value
// under two labels is kept twice.
void push_labeled_part(std::vector<std::string>& parts, std::string_view label, std::string_view value) {
  const std::string_view trimmed = chat::trim(value);
  if (placeholder(trimmed)) return;
  std::string part = std::string(label) + "：" + std::string(trimmed);
  if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
}

// Keeps a line only if it neither contains nor is contained in a line already kept. The first one
// wins even when a later one is longer: after "导出表格", the line "导出表格并发邮件" is dropped.
std::string dedupe_rewrite_lines(std::string_view text) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = chat::trim(line);
    // For the last line this moves past size(), which ends the loop; an empty text takes one pass
    // and yields nothing.
    start = end + 1;
    if (line.empty()) continue;
    bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return k.find(line) != std::string::npos || line.find(k) != std::string_view::npos;
    });
    if (!overlaps) kept.emplace_back(line);
  }
  return join(kept, "\n");
}

// Builds a complete assessment without the LLM. Scores and gaps share one set of checks taken from
// the snapshot's fields, so they cannot disagree.
HelpThinkAssessment local_assessment(const HelpThinkAssessRequest& request,
                                     const requirement_extractor::RequirementSnapshot& snapshot,
                                     std::string source_hash) {
  HelpThinkAssessment a;
  a.fields = {snapshot.goal,  snapshot.scenario, snapshot.inputs,      snapshot.outputs,    snapshot.success_criteria,
              snapshot.steps, snapshot.rules,    snapshot.constraints, snapshot.exceptions, snapshot.reuse};
  const auto checks = checks_from_fields(a.fields);
  a.scores = scores_for_checks(checks);
  a.gaps = gaps_for_checks(checks);

  std::vector<std::string> parts;
  const std::pair<std::string_view, const std::string*> labelled[] = {
      {"目标", &a.fields.goal},   {"输入材料", &a.fields.inputs}, {"输出结果", &a.fields.outputs},
      {"主要步骤", &a.fields.steps}, {"规则口径", &a.fields.rules}, {"限制和人工确认", &a.fields.constraints},
      {"异常处理", &a.fields.exceptions}, {"复用方式", &a.fields.reuse}};
  for (const auto& [label, value] : labelled) push_labeled_part(parts, label, *value);
  // The source text is used only when all eight labelled fields are blank or placeholders.
  const std::string body = parts.empty() ? dedupe_rewrite_lines(snapshot.source_text) : join(parts, "。");
  a.rewrite = "请按这个需求继续：" + std::string(chat::trim(body));
  // Appends the gaps as a request to the chat, for example "。请先帮我补清楚：还缺输入材料、还缺输出样子。"
  if (!a.gaps.empty()) {
    std::vector<std::string> messages;
    for (const auto& gap : a.gaps) messages.push_back(gap.message);
    a.rewrite += "。请先帮我补清楚：" + join(messages, "、") + "。";
  }

  a.workflow_candidate = {false, std::string(kLocalReason), std::nullopt};
  // Uses the snapshot's own completeness flag together with the gate's two thresholds, not the six
  // required checks; enforce_workflow_gate applies those.
  if (snapshot.complete && a.scores.clarity >= 75 && a.scores.workflow >= 70)
    a.workflow_candidate = {true, snapshot.summary, std::nullopt};

  a.session_id = request.session_id;
  a.source_hash = std::move(source_hash);
  a.cached = false;
  a.model = "local";
  stamp_new(a);
  return a;
}

void stamp_new(HelpThinkAssessment& assessment) {
  assessment.id = util::new_uuid_v4();
  assessment.created_at = util::now_rfc3339_offset();
}

// The LLM's value wins unless it is blank or a placeholder. It need not pass meaningful(), so a
// short but real answer is kept.
std::string keep_help_think_field(std::string_view llm_value, std::string_view local_value) {
  const std::string_view trimmed = chat::trim(llm_value);
  if (placeholder(trimmed)) return std::string(chat::trim(local_value));
  return std::string(trimmed);
}

// Afterwards a question or option list is either absent or has real content: blank ones are reset,
// and of the options the first three non-blank ones stay, trimmed.
HelpThinkGap normalize_gap(HelpThinkGap gap) {
  if (gap.question) {
    std::string trimmed(chat::trim(*gap.question));
    if (trimmed.empty()) gap.question.reset();
    else gap.question = std::move(trimmed);
  }
  if (gap.options) {
    std::vector<std::string> kept;
    for (const auto& option : *gap.options) {
      std::string_view trimmed = chat::trim(option);
      if (!trimmed.empty() && kept.size() < 3) kept.emplace_back(trimmed);
    }
    if (kept.empty()) gap.options.reset();
    else gap.options = std::move(kept);
  }
  return gap;
}

// The previous value is used only if it carries information and the current one does not; two weak
// values leave the current one.
std::string keep_better_field(const std::string& current, const std::string& previous) {
  if (meaningful(current) || !meaningful(previous)) return current;
  return std::string(chat::trim(previous));
}

// Stops a later, thinner turn from erasing what was already known. The goal has a stricter rule
// than the other nine fields: an informative previous goal stays unless the source text signals a
// change.
HelpThinkFields carry_forward_help_think_fields(const HelpThinkFields& current, const HelpThinkFields& previous,
                                                std::string_view source_text) {
  HelpThinkFields out = current;
  const bool current_ok = meaningful(current.goal);
  const bool previous_ok = meaningful(previous.goal);
  if (previous_ok && !current_ok) {
    out.goal = previous.goal;
  } else if (previous_ok && current_ok) {
    // Goals that differ only in case or outer white space count as the same, and the earlier
    // spelling is kept.
    if (key_of(current.goal) == key_of(previous.goal)) out.goal = previous.goal;
    else if (contains_any(lower(source_text), kChangeWords)) out.goal = std::string(chat::trim(current.goal));
    else out.goal = previous.goal;
  }
  auto outs = field_values(out);
  auto prevs = field_values(previous);
  // Starts at 1 because the goal at 0 is already settled. `outs` points into `out`, so these
  // assignments change the result directly.
  for (std::size_t i = 1; i < outs.size(); ++i) *outs[i] = keep_better_field(*outs[i], *prevs[i]);
  return out;
}

// Clears fields that repeat an earlier one, ignoring case and outer white space; the first in
// field order stays. The scenario is compared with the goal alone and is not remembered, so a
// later field may repeat it. Cleared fields no longer pass their check, so scores and gaps must be
// rebuilt afterwards.
void dedupe_overlapping_fields(HelpThinkFields& fields) {
  std::vector<std::string> remembered;
  const std::string goal_key = key_of(fields.goal);
  if (!goal_key.empty()) remembered.push_back(goal_key);
  if (!goal_key.empty() && key_of(fields.scenario) == goal_key) fields.scenario.clear();
  auto values = field_values(fields);
  for (std::size_t i = 2; i < values.size(); ++i) {
    const std::string key = key_of(*values[i]);
    if (key.empty()) continue;
    if (std::find(remembered.begin(), remembered.end(), key) != remembered.end()) values[i]->clear();
    else remembered.push_back(key);
  }
}

// Accepts several spellings of some names, because a gap's field name need not come from the
// catalogue. An unknown name is never satisfied, so its gap stays.
bool help_think_field_is_satisfied(const HelpThinkFields& fields, std::string_view name) {
  const std::string* value = nullptr;
  if (name == "goal") value = &fields.goal;
  else if (name == "scenario") value = &fields.scenario;
  else if (name == "input" || name == "inputs") value = &fields.inputs;
  else if (name == "output" || name == "outputs") value = &fields.outputs;
  else if (name == "success" || name == "successCriteria" || name == "success_criteria") value = &fields.success_criteria;
  else if (name == "steps") value = &fields.steps;
  else if (name == "rules") value = &fields.rules;
  else if (name == "constraints") value = &fields.constraints;
  else if (name == "exceptions") value = &fields.exceptions;
  else if (name == "reuse") value = &fields.reuse;
  return value && meaningful(*value);
}

// Recomputes the scores, drops gaps whose field is now filled and tops up from the catalogue to
// three. Remaining gaps keep their place ahead of the added ones.
void reconcile_after_field_cleanup(HelpThinkAssessment& a) {
  const auto checks = checks_from_fields(a.fields);
  a.scores = scores_for_checks(checks);
  std::erase_if(a.gaps, [&](const HelpThinkGap& gap) { return help_think_field_is_satisfied(a.fields, gap.field); });
  for (auto& gap : gaps_for_checks(checks)) {
    if (a.gaps.size() >= 3) break;
    bool present = std::any_of(a.gaps.begin(), a.gaps.end(), [&](const HelpThinkGap& g) { return g.field == gap.field; });
    if (!present) a.gaps.push_back(std::move(gap));
  }
  // The loop above only stops adding; this cuts a list that already arrived with more than three.
  if (a.gaps.size() > 3) a.gaps.resize(3);
}

// Overrides whatever readiness the candidate had with the result of the field checks. It reads
// a.gaps for the reason, so reconcile_after_field_cleanup has to run first. Any draft document is
// removed in both cases.
void enforce_workflow_gate(HelpThinkAssessment& a) {
  auto& candidate = a.workflow_candidate;
  if (gate_ready(checks_from_fields(a.fields))) {
    candidate.ready = true;
    // A reason that is already there survives; only a blank one gets the standard text.
    if (chat::trim(candidate.reason).empty()) candidate.reason = std::string(kReadyReason);
  } else {
    candidate.ready = false;
    std::vector<std::string> messages;
    for (const auto& gap : a.gaps) {
      std::string_view message = chat::trim(gap.message);
      if (!message.empty()) messages.emplace_back(message);
    }
    // The general text is needed because the gate can fail without gaps: with only the six
    // required fields filled, no catalogue entry is open but clarity is 62.
    candidate.reason = messages.empty() ? std::string(kNotReadyReason) : "chat 里还缺：" + join(messages, "；");
  }
  candidate.draft_document.reset();
}

// An exact comparison, so the extension must be lower case and without a dot. A file with no
// extension is not text-like.
bool is_text_like(const std::optional<std::string>& ext) {
  return ext && std::find(kTextLike.begin(), kTextLike.end(), *ext) != kTextLike.end();
}

}  // namespace orvane::help_think
