/*
 * Turns Help Think records into JSON text and reads them back, from the stored column and from the
 * model's answer. The described member lists drive both directions: spec pairs a list with a key
 * style and a presence table, and util's record reader then calls back through Read into the
 * read_value overload for each member's type. Stored records use camel case keys, while the
 * model's top level and its candidate use snake case. Both public readers go through read_text,
 * which accepts a single JSON value and nothing after it.
 */
#include "help_think/records.hpp"

#include <array>

#include "util/record_reader.hpp"

namespace orvane::help_think {

// The readers and writers see only the members listed here, so a new struct member must be added
// to its list as well. The order counts too, because the array form is read by position.
BOOST_DESCRIBE_STRUCT(HelpThinkFields, (),
                      (goal, scenario, inputs, outputs, success_criteria, steps, rules, constraints, exceptions, reuse))
BOOST_DESCRIBE_STRUCT(HelpThinkScores, (), (clarity, workflow, total))
BOOST_DESCRIBE_STRUCT(HelpThinkGap, (), (field, message, impact, question, options))
BOOST_DESCRIBE_STRUCT(WorkflowCandidate, (), (ready, reason, draft_document))
BOOST_DESCRIBE_STRUCT(LlmWorkflowCandidate, (), (ready, reason, draft_document))
BOOST_DESCRIBE_STRUCT(HelpThinkAssessment, (),
                      (id, session_id, source_hash, fields, scores, gaps, rewrite, workflow_candidate, cached, model,
                       created_at))
BOOST_DESCRIBE_STRUCT(LlmAssessment, (), (fields, scores, gaps, rewrite, workflow_candidate))
// Written: a gap's question and options and a candidate's draft document are
// left out when absent.
ORVANE_JSON_FIELDS(HelpThinkGap, {.member = "question", .omitted = true}, {.member = "options", .omitted = true})
ORVANE_JSON_FIELDS(WorkflowCandidate, {.member = "draft_document", .omitted = true})

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::JsonItem;
using util::Presence;
using util::ReadScope;
using util::RecordSpec;
using Kind = util::JsonItem::Kind;

// The read_value overloads are chosen by the C++ type of the member being filled. A member of a
// new type needs its own overload here.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::string& out) {
  return util::read_item(item, scope, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<std::string>& out) {
  return util::read_item(item, scope, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, bool& out) {
  return util::read_item(item, scope, out);
}
// read_nullable takes care of the optional, and the lambda reads a plain bool.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<bool>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, bool& v) {
    return util::read_item(i, s, v);
  });
}
// The limit of 255 is applied before the cast, so 256 is an error and does not wrap to 0.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::uint8_t& out) {
  std::uint64_t value = 0;
  if (auto read = util::read_unsigned(item, scope, 255, "u8", value); !read) return read;
  out = static_cast<std::uint8_t>(value);
  return {};
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<json>& out) {
  return util::read_item(item, scope, out);
}

// Two layers: the outer one handles the optional list, the inner one reads each element as a
// string. An element that is not a string therefore fails the whole list.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<std::vector<std::string>>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, std::vector<std::string>& values) {
    return util::read_sequence(i, s, values, [](const JsonItem& e, const ReadScope& es, std::string& v) {
      return util::read_item(e, es, v);
    });
  });
}

// Every member's reader, declared before the tables that name it.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, HelpThinkFields& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, HelpThinkScores& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, WorkflowCandidate& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::vector<HelpThinkGap>& out);
template <typename T>
Result<void> read_present(const JsonItem& item, const ReadScope& scope, std::optional<T>& out);
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<HelpThinkFields>& o);
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<HelpThinkScores>& o);
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<std::vector<HelpThinkGap>>& o);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<LlmWorkflowCandidate>& out);

// An overload set cannot be a template argument, so this type carries it into described_fields.
// The call inside finds only the read_value overloads declared above this point, as
// argument-dependent lookup does not search the unnamed namespace; that is why the forward
// declarations come first.
struct Read {
  template <typename T>
  static Result<void> value(const JsonItem& item, const ReadScope& scope, T& out) {
    return read_value(item, scope, out);
  }
};

// Every record skips keys it does not know. Question and options may be left
// out of the array form, hence Defaulted.
constexpr util::FieldPresence kGapPresence[] = {{"question", Presence::Defaulted}, {"options", Presence::Defaulted}};
// Spelled in camel case because spec uses that key style by default. ready and reason are not
// listed here, unlike in the model's version of the candidate below.
constexpr util::FieldPresence kCandidatePresence[] = {{"draftDocument", Presence::Optional}};
// The same member is draft_document here, since this table is used with snake case keys.
constexpr util::FieldPresence kLlmCandidatePresence[] = {
    {"ready", Presence::Optional}, {"reason", Presence::Optional}, {"draft_document", Presence::Optional}};
constexpr util::FieldPresence kAssessmentPresence[] = {{"sessionId", Presence::Optional}};
// With all five parts optional, an answer of {} is valid and leaves them empty; merging it then
// changes only the model label.
constexpr util::FieldPresence kLlmPresence[] = {{"fields", Presence::Optional},
                                                {"scores", Presence::Optional},
                                                {"gaps", Presence::Optional},
                                                {"rewrite", Presence::Optional},
                                                {"workflow_candidate", Presence::Optional}};

// Keys sets the style for this record alone and is not passed down. LlmAssessment is read with
// snake case keys, yet the HelpThinkFields inside it still expects camel case.
template <typename R, util::JsonKeys Keys = util::JsonKeys::Camel>
RecordSpec<R> spec(std::string_view name, std::span<const util::FieldPresence> presence = {}) {
  return {name, util::described_fields<R, Read, Keys>(presence), true};
}

// The model may name the success criteria in snake case; both names at once
// are one key given twice.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, HelpThinkFields& out) {
  // Only the object form has keys to rename; the array form goes straight to the reader below.
  if (item.kind == Kind::Object) {
    for (const auto& member : item.items)
      if (member.key == "success_criteria") {
        // item is const, so the rename works on a copy. Each matching key is renamed, which lets
        // the record reader detect a repeat.
        JsonItem renamed = item;
        for (auto& m : renamed.items)
          if (m.key == "success_criteria") m.key = "successCriteria";
        return util::read_record(renamed, scope, spec<HelpThinkFields>("HelpThinkFields"), out);
      }
  }
  return util::read_record(item, scope, spec<HelpThinkFields>("HelpThinkFields"), out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, HelpThinkScores& out) {
  return util::read_record(item, scope, spec<HelpThinkScores>("HelpThinkScores"), out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, WorkflowCandidate& out) {
  return util::read_record(item, scope, spec<WorkflowCandidate>("WorkflowCandidate", kCandidatePresence), out);
}
// One bad gap fails the whole list. The limit of three is not applied here but when the answer is
// merged.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::vector<HelpThinkGap>& out) {
  return util::read_sequence(item, scope, out, [](const JsonItem& i, const ReadScope& s, HelpThinkGap& g) {
    return util::read_record(i, s, spec<HelpThinkGap>("HelpThinkGap", kGapPresence), g);
  });
}

// Gives the optional form of a record the same rules as its plain form: the lambda's v is a plain
// T, so the call picks the plain overload and does not come back here.
template <typename T>
Result<void> read_present(const JsonItem& item, const ReadScope& scope, std::optional<T>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, T& v) { return read_value(i, s, v); });
}
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<HelpThinkFields>& o) { return read_present(i, s, o); }
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<HelpThinkScores>& o) { return read_present(i, s, o); }
Result<void> read_value(const JsonItem& i, const ReadScope& s, std::optional<std::vector<HelpThinkGap>>& o) {
  return read_present(i, s, o);
}
// Differs from the stored WorkflowCandidate in its snake case keys and in letting each member be
// absent; merge_llm_assessment fills in the defaults.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<LlmWorkflowCandidate>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, LlmWorkflowCandidate& v) {
    return util::read_record(i, s, spec<LlmWorkflowCandidate, util::JsonKeys::Snake>("LlmWorkflowCandidate", kLlmCandidatePresence), v);
  });
}

// input is declared before scope because scope refers to it. The record is read first and the end
// of the text checked second, so {} followed by a word is refused although the object itself was
// fine. out starts from default values, which a member left out of the text keeps.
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

// These converters stand outside the unnamed namespace because nlohmann finds them by
// argument-dependent lookup in the namespace of the record type.
void to_json(ordered_json& j, const HelpThinkFields& f) { util::write_record(j, f); }

void to_json(ordered_json& j, const HelpThinkGap& gap) { util::write_record(j, gap); }

// The candidate's draft document is converted from the sorted model, so its
// objects keep ascending key order.
void to_json(ordered_json& j, const HelpThinkAssessment& a) { util::write_record(j, a); }

// dump throws when a string is not valid UTF-8, and the catch makes that an error result.
// ordered_json keeps keys in the order they were written, so equal assessments give equal text.
Result<std::string> write_assessment(const HelpThinkAssessment& assessment) {
  try {
    return ordered_json(assessment).dump();
  } catch (const std::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
}

// Only sessionId is marked optional at the top level, so a stored text without, say, its scores is
// an error.
Result<HelpThinkAssessment> read_stored_assessment(std::string_view text) {
  return read_text(text, spec<HelpThinkAssessment>("HelpThinkAssessment", kAssessmentPresence));
}

// Nothing is repaired: prose or a code fence around the JSON makes the read fail, and
// llm_assessment passes that on as a gateway error.
Result<LlmAssessment> read_llm_assessment(std::string_view text) {
  return read_text(text, spec<LlmAssessment, util::JsonKeys::Snake>("LlmAssessment", kLlmPresence));
}

}  // namespace orvane::help_think
