#include "help_think/records.hpp"

#include <array>

#include "util/record_reader.hpp"

namespace orvane::help_think {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::FieldSpec;
using util::JsonItem;
using util::Presence;
using util::ReadScope;
using util::RecordSpec;
using Kind = util::JsonItem::Kind;

#define HT_FIELD(R, member, key, presence)                                                                       \
  FieldSpec<R> {                                                                                                 \
    key, presence, [](const JsonItem& i, const ReadScope& s, R& r) { return read_value(i, s, r.member); }, nullptr \
  }

Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::string& out) {
  return util::read_item(item, scope, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<std::string>& out) {
  return util::read_item(item, scope, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, bool& out) {
  return util::read_item(item, scope, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<bool>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, bool& v) {
    return util::read_item(i, s, v);
  });
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::uint8_t& out) {
  std::uint64_t value = 0;
  if (auto read = util::read_unsigned(item, scope, 255, "u8", value); !read) return read;
  out = static_cast<std::uint8_t>(value);
  return {};
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<json>& out) {
  return util::read_item(item, scope, out);
}

Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<std::vector<std::string>>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, std::vector<std::string>& values) {
    return util::read_sequence(i, s, values, [](const JsonItem& e, const ReadScope& es, std::string& v) {
      return util::read_item(e, es, v);
    });
  });
}

const std::array kFieldSpecs = {
    HT_FIELD(HelpThinkFields, goal, "goal", Presence::Required),
    HT_FIELD(HelpThinkFields, scenario, "scenario", Presence::Required),
    HT_FIELD(HelpThinkFields, inputs, "inputs", Presence::Required),
    HT_FIELD(HelpThinkFields, outputs, "outputs", Presence::Required),
    HT_FIELD(HelpThinkFields, success_criteria, "successCriteria", Presence::Required),
    HT_FIELD(HelpThinkFields, steps, "steps", Presence::Required),
    HT_FIELD(HelpThinkFields, rules, "rules", Presence::Required),
    HT_FIELD(HelpThinkFields, constraints, "constraints", Presence::Required),
    HT_FIELD(HelpThinkFields, exceptions, "exceptions", Presence::Required),
    HT_FIELD(HelpThinkFields, reuse, "reuse", Presence::Required),
};
const RecordSpec<HelpThinkFields> kFields{"HelpThinkFields", kFieldSpecs, true};

const std::array kScoreSpecs = {
    HT_FIELD(HelpThinkScores, clarity, "clarity", Presence::Required),
    HT_FIELD(HelpThinkScores, workflow, "workflow", Presence::Required),
    HT_FIELD(HelpThinkScores, total, "total", Presence::Required),
};
const RecordSpec<HelpThinkScores> kScores{"HelpThinkScores", kScoreSpecs, true};

// Question and options may be left out of the array form, hence Defaulted.
const std::array kGapSpecs = {
    HT_FIELD(HelpThinkGap, field, "field", Presence::Required),
    HT_FIELD(HelpThinkGap, message, "message", Presence::Required),
    HT_FIELD(HelpThinkGap, impact, "impact", Presence::Required),
    HT_FIELD(HelpThinkGap, question, "question", Presence::Defaulted),
    HT_FIELD(HelpThinkGap, options, "options", Presence::Defaulted),
};
const RecordSpec<HelpThinkGap> kGap{"HelpThinkGap", kGapSpecs, true};

const std::array kCandidateSpecs = {
    HT_FIELD(WorkflowCandidate, ready, "ready", Presence::Required),
    HT_FIELD(WorkflowCandidate, reason, "reason", Presence::Required),
    HT_FIELD(WorkflowCandidate, draft_document, "draftDocument", Presence::Optional),
};
const RecordSpec<WorkflowCandidate> kCandidate{"WorkflowCandidate", kCandidateSpecs, true};

const std::array kLlmCandidateSpecs = {
    HT_FIELD(LlmWorkflowCandidate, ready, "ready", Presence::Optional),
    HT_FIELD(LlmWorkflowCandidate, reason, "reason", Presence::Optional),
    HT_FIELD(LlmWorkflowCandidate, draft_document, "draft_document", Presence::Optional),
};
const RecordSpec<LlmWorkflowCandidate> kLlmCandidate{"LlmWorkflowCandidate", kLlmCandidateSpecs, true};

// The model may name the success criteria in snake case; both names at once
// are one key given twice.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, HelpThinkFields& out) {
  if (item.kind == Kind::Object) {
    for (const auto& member : item.items)
      if (member.key == "success_criteria") {
        JsonItem renamed = item;
        for (auto& m : renamed.items)
          if (m.key == "success_criteria") m.key = "successCriteria";
        return util::read_record(renamed, scope, kFields, out);
      }
  }
  return util::read_record(item, scope, kFields, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, HelpThinkScores& out) {
  return util::read_record(item, scope, kScores, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, WorkflowCandidate& out) {
  return util::read_record(item, scope, kCandidate, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::vector<HelpThinkGap>& out) {
  return util::read_sequence(item, scope, out, [](const JsonItem& i, const ReadScope& s, HelpThinkGap& g) {
    return util::read_record(i, s, kGap, g);
  });
}

template <typename T>
Result<void> read_present(const JsonItem& item, const ReadScope& scope, std::optional<T>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, T& v) { return read_value(i, s, v); });
}
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<HelpThinkFields>& o) { return read_present(i, s, o); }
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<HelpThinkScores>& o) { return read_present(i, s, o); }
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<std::vector<HelpThinkGap>>& o) {
  return read_present(i, s, o);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<LlmWorkflowCandidate>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, LlmWorkflowCandidate& v) {
    return util::read_record(i, s, kLlmCandidate, v);
  });
}

const std::array kAssessmentSpecs = {
    HT_FIELD(HelpThinkAssessment, id, "id", Presence::Required),
    HT_FIELD(HelpThinkAssessment, session_id, "sessionId", Presence::Optional),
    HT_FIELD(HelpThinkAssessment, source_hash, "sourceHash", Presence::Required),
    HT_FIELD(HelpThinkAssessment, fields, "fields", Presence::Required),
    HT_FIELD(HelpThinkAssessment, scores, "scores", Presence::Required),
    HT_FIELD(HelpThinkAssessment, gaps, "gaps", Presence::Required),
    HT_FIELD(HelpThinkAssessment, rewrite, "rewrite", Presence::Required),
    HT_FIELD(HelpThinkAssessment, workflow_candidate, "workflowCandidate", Presence::Required),
    HT_FIELD(HelpThinkAssessment, cached, "cached", Presence::Required),
    HT_FIELD(HelpThinkAssessment, model, "model", Presence::Required),
    HT_FIELD(HelpThinkAssessment, created_at, "createdAt", Presence::Required),
};
const RecordSpec<HelpThinkAssessment> kAssessment{"HelpThinkAssessment", kAssessmentSpecs, true};

const std::array kLlmSpecs = {
    HT_FIELD(LlmAssessment, fields, "fields", Presence::Optional),
    HT_FIELD(LlmAssessment, scores, "scores", Presence::Optional),
    HT_FIELD(LlmAssessment, gaps, "gaps", Presence::Optional),
    HT_FIELD(LlmAssessment, rewrite, "rewrite", Presence::Optional),
    HT_FIELD(LlmAssessment, workflow_candidate, "workflow_candidate", Presence::Optional),
};
const RecordSpec<LlmAssessment> kLlm{"LlmAssessment", kLlmSpecs, true};

#undef HT_FIELD

template <typename R>
Result<R> read_text(std::string_view text, const RecordSpec<R>& spec) {
  const auto input = util::JsonInput::from_text(text);
  const ReadScope scope(input);
  R out{};
  if (auto read = util::read_record(input.root(), scope, spec, out); !read) return fail(read.error());
  if (input.stopped()) return fail(input.cut());  // characters after the value
  return out;
}

}  // namespace

void to_json(ordered_json& j, const HelpThinkFields& f) {
  j = ordered_json{{"goal", f.goal},
                   {"scenario", f.scenario},
                   {"inputs", f.inputs},
                   {"outputs", f.outputs},
                   {"successCriteria", f.success_criteria},
                   {"steps", f.steps},
                   {"rules", f.rules},
                   {"constraints", f.constraints},
                   {"exceptions", f.exceptions},
                   {"reuse", f.reuse}};
}

void to_json(ordered_json& j, const HelpThinkGap& gap) {
  j = ordered_json{{"field", gap.field}, {"message", gap.message}, {"impact", gap.impact}};
  if (gap.question) j["question"] = *gap.question;
  if (gap.options) j["options"] = *gap.options;
}

void to_json(ordered_json& j, const HelpThinkAssessment& a) {
  ordered_json gaps = ordered_json::array();
  for (const auto& gap : a.gaps) gaps.push_back(gap);
  ordered_json candidate{{"ready", a.workflow_candidate.ready}, {"reason", a.workflow_candidate.reason}};
  // Converted from the sorted model, so its objects keep ascending key order.
  if (a.workflow_candidate.draft_document) candidate["draftDocument"] = ordered_json(*a.workflow_candidate.draft_document);
  j = ordered_json::object();
  j["id"] = a.id;
  j["sessionId"] = a.session_id ? ordered_json(*a.session_id) : ordered_json(nullptr);
  j["sourceHash"] = a.source_hash;
  j["fields"] = a.fields;
  j["scores"] = {{"clarity", a.scores.clarity}, {"workflow", a.scores.workflow}, {"total", a.scores.total}};
  j["gaps"] = std::move(gaps);
  j["rewrite"] = a.rewrite;
  j["workflowCandidate"] = std::move(candidate);
  j["cached"] = a.cached;
  j["model"] = a.model;
  j["createdAt"] = a.created_at;
}

Result<std::string> write_assessment(const HelpThinkAssessment& assessment) {
  try {
    return ordered_json(assessment).dump();
  } catch (const std::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
}

Result<HelpThinkAssessment> read_stored_assessment(std::string_view text) { return read_text(text, kAssessment); }

Result<LlmAssessment> read_llm_assessment(std::string_view text) { return read_text(text, kLlm); }

}  // namespace orvane::help_think
