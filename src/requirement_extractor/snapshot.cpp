/*
 * Reads a chat context by keywords, without understanding the text. User messages, messages that
 * look like summaries and the draft become deduplicated parts; the parts plus the file summaries
 * become the sources. The sources are cut once into sentences and clauses, and each requirement
 * field is filled by running its word list over that one cut. Fields left empty then decide the
 * follow-up prompts, the complete flag and the wording of the summary.
 */
#include "requirement_extractor/snapshot.hpp"

#include <array>

#include "chat/text.hpp"
#include "util/join.hpp"

namespace orvane::requirement_extractor {

namespace {

using nlohmann::json;
using util::join;
using namespace std::string_view_literals;

// A message that is not the user's own is read only if it contains one of these phrases.
constexpr std::array kSummaryWords = {"需求总结"sv, "最终需求"sv, "确认版需求"sv, "第二版需求"sv, "第二版："sv,
                                      "整理后的需求"sv, "需求确认"sv, "我整理一下"sv, "总结如下"sv, "确认一下需求"sv};
// The word lists are searched in lower-cased text, so an entry with a capital letter could not
// match. Entries match as plain substrings: "task" also finds "tasks", and "date" also finds
// "update".
constexpr std::array kScenarioWords = {"流程"sv, "任务"sv, "处理"sv, "管理"sv, "自动化"sv,
                                       "workflow"sv, "process"sv, "task"sv, "automation"sv, "pipeline"sv};
constexpr std::array kInputWords = {"文件"sv, "导入"sv, "输入"sv, "材料"sv, "资料"sv, "邮件"sv, "表格"sv, "数据"sv,
                                    "excel"sv, "xlsx"sv, "xls"sv, "pdf"sv, "来源"sv, "来自"sv, "读取"sv, "提交"sv,
                                    "附件"sv, "input"sv, "inputs"sv, "import"sv, "file"sv, "email"sv,
                                    "spreadsheet"sv, "document"sv};
constexpr std::array kOutputWords = {"导出"sv, "输出"sv, "生成"sv, "编辑"sv, "添加"sv, "产出"sv, "报告"sv, "清单"sv,
                                     "结果"sv, "交付物"sv, "明细"sv, "待办"sv, "export"sv, "output"sv, "outputs"sv,
                                     "report"sv, "checklist"sv, "result"sv};
// These phrases contain or resemble output words but speak of style. One of them rules out its
// whole sentence for the outputs field, and the other fields still read that sentence.
constexpr std::array kOutputExclusions = {"交付体验"sv, "输出风格"sv};
constexpr std::array kSuccessWords = {"验收"sv, "判断"sv, "成功"sv, "检查"sv, "确认"sv, "通过"sv, "标准"sv,
                                      "完成标准"sv, "做对"sv, "负责人"sv, "success"sv, "criteria"sv,
                                      "acceptance"sv, "reviewed"sv};
// Lists may share words, so one clause can fill several fields: "流程" counts for scenario, steps
// and reuse.
constexpr std::array kStepWords = {"流程"sv, "步骤"sv, "先"sv, "后"sv, "导入"sv, "核对"sv, "匹配"sv,
                                   "查找"sv, "编辑"sv, "添加"sv, "分类"sv, "处理过程"sv, "读取"sv, "校验"sv,
                                   "分组"sv, "step"sv, "steps"sv, "import"sv, "match"sv, "then"sv, "workflow"sv};
constexpr std::array kRuleWords = {"规则"sv, "口径"sv, "匹配"sv, "查找"sv, "对应"sv, "分类"sv, "计算"sv,
                                   "日期"sv, "优先级"sv, "意图"sv, "校验"sv, "rule"sv, "rules"sv, "date"sv,
                                   "priority"sv, "calculate"sv, "intent"sv};
constexpr std::array kConstraintWords = {"不能"sv, "不要"sv, "必须"sv, "人工"sv, "确认"sv, "合规"sv, "权限"sv,
                                         "must"sv, "require"sv, "approval"sv, "human"sv, "before"sv,
                                         "cannot"sv, "do not"sv, "permission"sv, "compliance"sv};
constexpr std::array kExceptionWords = {"缺"sv, "异常"sv, "失败"sv, "冲突"sv, "不确定"sv, "错误"sv,
                                        "exception"sv, "exceptions"sv, "missing"sv, "error"sv, "fail"sv, "conflict"sv};
constexpr std::array kReuseWords = {"每月"sv, "每周"sv, "周一"sv, "周期"sv, "重复"sv, "复用"sv,
                                    "固定"sv, "自动化"sv, "自动化程序"sv, "程序"sv, "workflow"sv, "流程"sv,
                                    "monthly"sv, "every month"sv, "weekly"sv, "reusable"sv, "reuse"sv, "repeat"sv};
// The space in "if " keeps a word like "specific" from counting as a branch. This list is tested
// on the whole source text, not clause by clause.
constexpr std::array kBranchWords = {"如果"sv, "否则"sv, "分支"sv, "不同情况"sv, "多路"sv, "审批流"sv,
                                     "状态码"sv, "if "sv, "else"sv, "branch"sv, "status code"sv};

// The ASCII full stop is left out, so a file name such as "report.xlsx" is not cut in two.
constexpr std::array kSentenceBreaks = {"\n"sv, ";"sv, "。"sv, "！"sv, "；"sv, "？"sv};
constexpr std::array kClauseBreaks = {"、"sv, "："sv, "，"sv, ","sv, ":"sv};
constexpr std::array kSentenceMarks = {"!"sv, "."sv, ";"sv, "?"sv, "！"sv, "；"sv, "？"sv, "。"sv};

constexpr std::string_view kBranchNote = "这个需求包含复杂分支，一期会先加入人工复核确认分支细节。";
constexpr std::string_view kLongChatNote = "这轮 chat 记录较长（≥40 条），更早的需求信息可能需要你再确认一下。";

// The pieces between any of the delimiters, in order.
std::vector<std::string_view> split_any(std::string_view text, WordList delimiters) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t hit = 0;
    // Delimiters must not be empty, since their first byte is compared before the rest. Comparing
    // bytes is enough: in valid UTF-8 a delimiter cannot match in the middle of another character.
    for (auto d : delimiters)
      if (text[i] == d[0] && text.substr(i, d.size()) == d) {
        hit = d.size();
        break;
      }
    if (hit == 0) {
      ++i;
      continue;
    }
    pieces.push_back(text.substr(start, i - start));
    i += hit;
    start = i;
  }
  // The rest is pushed even when empty, so "a," gives "a" and "". Callers trim the pieces and skip
  // the empty ones.
  pieces.push_back(text.substr(start));
  return pieces;
}

// One pass tries the marks in list order, so a mark can come to the edge after its turn has gone.
// In ".!a" the first pass removes only ".", the second removes "!", and the third finds nothing
// and ends the loop.
std::string_view strip_marks(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (auto mark : kSentenceMarks) {
      if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
        changed = true;
      }
      if (text.ends_with(mark)) {
        text.remove_suffix(mark.size());
        changed = true;
      }
    }
  }
  return text;
}

// "Hello   World!" and "hello world" both give "hello world". A text made only of marks gives an
// empty key, so just the first such text is kept.
std::string part_key(std::string_view trimmed) {
  std::string_view rest = strip_marks(trimmed);
  std::string joined;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < rest.size()) {
    std::size_t len = 0;
    char32_t cp = chat::decode_first(rest.substr(i), len);
    if (chat::is_white_space(cp)) {
      // A space is written only once another character follows, so white space at the start, or
      // left at the end after the marks are stripped, vanishes.
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(rest.substr(i, len));
    }
    // The loop ends only if decode_first reports a length of at least one byte for text that is
    // not empty.
    i += len;
  }
  return lower(joined);
}

// The pointer leads into the JSON object, so it is valid only while that object lives unchanged. A
// wrong type and a missing key both give null.
const std::string* string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The sentences of the source texts with their clauses, each with its
// lower-cased form, cut once for all ten word lists.
struct Clause {
  // A view into the source string, which must outlive the clause. It keeps the original case for
  // the output.
  std::string_view text;
  std::string lowered;
};
struct Sentence {
  std::string lowered;
  std::vector<Clause> clauses;
};

// "导入文件，核对金额；导出报告" gives two sentences, the first with two clauses and the second with one.
std::vector<Sentence> split_sentences(const std::vector<std::string>& sources) {
  std::vector<Sentence> sentences;
  for (const auto& source : sources)
    for (auto sentence : split_any(source, kSentenceBreaks)) {
      sentence = chat::trim(sentence);
      if (sentence.empty()) continue;
      Sentence cut{lower(sentence), {}};
      for (auto clause : split_any(sentence, kClauseBreaks)) {
        clause = chat::trim(clause);
        if (!clause.empty()) cut.clauses.push_back({clause, lower(clause)});
      }
      sentences.push_back(std::move(cut));
    }
  return sentences;
}

std::string matches_in(const std::vector<Sentence>& sentences, WordList words, WordList exclusions) {
  std::vector<std::string> clauses;
  for (const auto& sentence : sentences) {
    // Testing the sentence first saves looking at its clauses, and lets an exclusion in one clause
    // reject its neighbours too.
    if (!contains_any(sentence.lowered, words) || contains_any(sentence.lowered, exclusions)) continue;
    for (const auto& clause : sentence.clauses) {
      if (!contains_any(clause.lowered, words) || contains_any(clause.lowered, exclusions)) continue;
      std::string kept = short_text(clause.text);
      // Duplicates are judged after the cut to 120 characters and with case kept, so clauses that
      // differ only beyond the cut count as one.
      if (std::find(clauses.begin(), clauses.end(), kept) == clauses.end()) clauses.push_back(std::move(kept));
      // The earliest four clauses win; later text is not looked at.
      if (clauses.size() == 4) return join(clauses, "；");
    }
  }
  return join(clauses, "；");
}

}  // namespace

void push_unique_part(std::vector<std::string>& parts, std::unordered_set<std::string>& seen, std::string_view text) {
  std::string_view trimmed = chat::trim(text);
  if (trimmed.empty()) return;
  // The insert both tests and records the key, so the first spelling of a repeated text is the one
  // that stays.
  if (!seen.insert(part_key(trimmed)).second) return;
  parts.emplace_back(trimmed);
}

// Cuts the sources anew on each call, unlike the snapshot, which shares one cut among its fields.
std::string collect_matches(const std::vector<std::string>& sources, WordList words, WordList exclusions) {
  return matches_in(split_sentences(sources), words, exclusions);
}

RequirementSnapshot extract_requirement_snapshot(const json& context) {
  RequirementSnapshot snap;
  if (const auto* session = string_at(context, "sessionId")) snap.session_id = *session;
  const std::string* draft = string_at(context, "draftInput");
  const json* history = nullptr;
  if (context.is_object())
    if (auto it = context.find("history"); it != context.end() && it->is_array()) history = &*it;
  // Counts every history entry, even those without usable content. The number also stands in the
  // text of kLongChatNote, so the two must change together.
  const bool long_chat = history && history->size() >= 40;

  std::vector<std::string> parts;
  std::unordered_set<std::string> seen;
  if (history) {
    for (const auto& message : *history) {
      const std::string* content = string_at(message, "content");
      if (!content) continue;
      std::string_view text = chat::trim(*content);
      if (text.empty()) continue;
      const std::string* role = string_at(message, "role");
      if ((role && *role == "user") || has_any(text, kSummaryWords)) push_unique_part(parts, seen, text);
    }
  }
  if (draft) push_unique_part(parts, seen, *draft);

  // File summaries join this copy only, so they can fill fields but cannot become the goal.
  std::vector<std::string> sources = parts;
  if (context.is_object())
    if (auto it = context.find("fileSummaries"); it != context.end() && it->is_array())
      for (const auto& file : *it)
        if (const auto* summary = string_at(file, "redactedSummary")) {
          std::string_view text = chat::trim(*summary);
          if (!text.empty()) sources.emplace_back(text);
        }
  snap.source_text = join(sources, "\n");

  // The clauses point into sources, so it must not change from here on.
  const auto sentences = split_sentences(sources);
  // An empty exclusion list matches nothing, so no clause is ruled out.
  snap.scenario = matches_in(sentences, kScenarioWords, {});
  snap.inputs = matches_in(sentences, kInputWords, {});
  snap.outputs = matches_in(sentences, kOutputWords, kOutputExclusions);
  snap.success_criteria = matches_in(sentences, kSuccessWords, {});
  snap.steps = matches_in(sentences, kStepWords, {});
  snap.rules = matches_in(sentences, kRuleWords, {});
  snap.constraints = matches_in(sentences, kConstraintWords, {});
  snap.exceptions = matches_in(sentences, kExceptionWords, {});
  snap.reuse = matches_in(sentences, kReuseWords, {});

  // The goal is the first part of at least six characters, which passes over a greeting such as
  // "你好". The default stays if no part is long enough.
  snap.goal = std::string(kDefaultGoal);
  for (const auto& part : parts)
    if (chat::count_scalars(chat::trim(part)) >= 6) {
      snap.goal = short_text(part);
      break;
    }

  // Only these six fields are asked for. Scenario, constraints and exceptions may stay empty in a
  // complete snapshot.
  const std::pair<const std::string*, std::string_view> prompted[] = {
      {&snap.inputs, "请补充这个流程从哪里拿输入材料。"},  {&snap.outputs, "请补充最终要输出什么结果。"},
      {&snap.success_criteria, "请补充怎样判断结果算做对。"}, {&snap.steps, "请补充主要处理步骤。"},
      {&snap.rules, "请补充分类、匹配或判断规则。"},        {&snap.reuse, "请补充这个流程是否会重复复用。"}};
  for (const auto& [field, prompt] : prompted)
    if (field->empty()) snap.follow_ups.emplace_back(prompt);
  // Must be settled before the notes are appended, or a mere note about branches or a long chat
  // would make the snapshot incomplete.
  snap.complete = snap.follow_ups.empty();
  std::vector<std::string> notes;
  if (has_any(snap.source_text, kBranchWords)) notes.emplace_back(kBranchNote);
  if (long_chat) notes.emplace_back(kLongChatNote);
  snap.follow_ups.insert(snap.follow_ups.end(), notes.begin(), notes.end());

  // The follow-ups already include the notes here, so this text names both.
  if (!snap.complete) snap.summary = "chat 里还缺：" + join(snap.follow_ups, "；");
  else if (!notes.empty()) snap.summary = "chat 里的输入、输出、验收、步骤、规则和复用方式已经比较清楚；另外：" + join(notes, "；");
  else snap.summary = "chat 里的输入、输出、验收、步骤、规则和复用方式已经比较清楚。";
  return snap;
}

}  // namespace orvane::requirement_extractor
