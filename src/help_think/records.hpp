// Help Think's records: the assessment with its fields, scores, gaps and
// workflow candidate, and the model's answer. One compact writer for the
// stored and page form; a strict reader of the stored text and a strict
// reader of the model's answer (exactly one JSON value; keys a record does
// not know are skipped, a repeated key is refused, the array form is read
// positionally). Read errors name the record ("struct HelpThinkFields with
// 10 elements") and end with " at line L column C".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::help_think {

struct HelpThinkFields {
  std::string goal;
  std::string scenario;
  std::string inputs;
  std::string outputs;
  std::string success_criteria;
  std::string steps;
  std::string rules;
  std::string constraints;
  std::string exceptions;
  std::string reuse;
  friend bool operator==(const HelpThinkFields&, const HelpThinkFields&) = default;
};

struct HelpThinkScores {
  std::uint8_t clarity = 0;
  std::uint8_t workflow = 0;
  std::uint8_t total = 0;
  friend bool operator==(const HelpThinkScores&, const HelpThinkScores&) = default;
};

struct HelpThinkGap {
  std::string field;
  std::string message;
  std::string impact;
  std::optional<std::string> question;
  std::optional<std::vector<std::string>> options;
  friend bool operator==(const HelpThinkGap&, const HelpThinkGap&) = default;
};

struct WorkflowCandidate {
  bool ready = false;
  std::string reason;
  std::optional<nlohmann::json> draft_document;
  friend bool operator==(const WorkflowCandidate&, const WorkflowCandidate&) = default;
};

struct HelpThinkAssessment {
  std::string id;
  std::optional<std::string> session_id;
  std::string source_hash;
  HelpThinkFields fields;
  HelpThinkScores scores;
  std::vector<HelpThinkGap> gaps;
  std::string rewrite;
  WorkflowCandidate workflow_candidate;
  bool cached = false;
  std::string model;
  std::string created_at;
  friend bool operator==(const HelpThinkAssessment&, const HelpThinkAssessment&) = default;
};

struct LlmWorkflowCandidate {
  std::optional<bool> ready;
  std::optional<std::string> reason;
  std::optional<nlohmann::json> draft_document;
};

struct LlmAssessment {
  std::optional<HelpThinkFields> fields;
  std::optional<HelpThinkScores> scores;
  std::optional<std::vector<HelpThinkGap>> gaps;
  std::optional<std::string> rewrite;
  std::optional<LlmWorkflowCandidate> workflow_candidate;
};

void to_json(nlohmann::ordered_json& j, const HelpThinkFields& fields);
void to_json(nlohmann::ordered_json& j, const HelpThinkGap& gap);
void to_json(nlohmann::ordered_json& j, const HelpThinkAssessment& assessment);
// The compact text of the stored column; fails only on text that is not UTF-8.
Result<std::string> write_assessment(const HelpThinkAssessment& assessment);

// Both fail with OrvaneError::serialization carrying the reader's text.
Result<HelpThinkAssessment> read_stored_assessment(std::string_view text);
Result<LlmAssessment> read_llm_assessment(std::string_view text);

}  // namespace orvane::help_think
