// Help Think's deterministic rules: when a field carries information, the two
// weighted scores, the gap catalogue with its questions and options, the
// local rewrite, how an assessment inherits from the session's previous one,
// the clean-up of duplicated fields and the workflow gate. Pure functions on
// the records; the texts are part of the behaviour.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "help_think/records.hpp"
#include "requirement_extractor/snapshot.hpp"

namespace orvane::help_think {

struct HelpThinkAssessRequest {
  std::optional<std::string> session_id;
  std::string draft_input;
  std::vector<std::string> attached_file_ids;
};

using Checks = std::array<bool, 10>;  // goal, scenario, inputs, outputs, successCriteria, steps, rules, constraints, exceptions, reuse

bool meaningful(std::string_view text);
Checks checks_from_fields(const HelpThinkFields& fields);
HelpThinkScores scores_for_checks(const Checks& checks);
std::vector<HelpThinkGap> gaps_for_checks(const Checks& checks);
void push_gap(std::vector<HelpThinkGap>& gaps, bool met, std::string_view field, std::string_view message,
              std::string_view impact);

HelpThinkAssessment local_assessment(const HelpThinkAssessRequest& request,
                                     const requirement_extractor::RequirementSnapshot& snapshot,
                                     std::string source_hash);

void push_labeled_part(std::vector<std::string>& parts, std::string_view label, std::string_view value);
std::string dedupe_rewrite_lines(std::string_view text);
std::string keep_help_think_field(std::string_view llm_value, std::string_view local_value);
HelpThinkGap normalize_gap(HelpThinkGap gap);
std::string keep_better_field(const std::string& current, const std::string& previous);
HelpThinkFields carry_forward_help_think_fields(const HelpThinkFields& current, const HelpThinkFields& previous,
                                                std::string_view source_text);
void dedupe_overlapping_fields(HelpThinkFields& fields);
bool help_think_field_is_satisfied(const HelpThinkFields& fields, std::string_view name);
void reconcile_after_field_cleanup(HelpThinkAssessment& assessment);
void enforce_workflow_gate(HelpThinkAssessment& assessment);

bool is_text_like(const std::optional<std::string>& ext);

// The ten fields in their fixed order.
std::array<const std::string*, 10> field_values(const HelpThinkFields& fields);
std::array<std::string*, 10> field_values(HelpThinkFields& fields);

// A new assessment's id and time: a random UUID and now as RFC 3339 (+00:00).
void stamp_new(HelpThinkAssessment& assessment);

}  // namespace orvane::help_think
