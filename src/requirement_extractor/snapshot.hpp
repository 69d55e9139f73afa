// The requirement snapshot: a keyword reading of a chat's source context (its
// messages, the draft and the attached file summaries) into a goal, nine
// requirement fields of short matching clauses, the prompts for what is
// missing and a one-line summary. No model, no storage; it cannot fail, and
// anything of an unexpected JSON type counts as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "requirement_extractor/text.hpp"

namespace orvane::requirement_extractor {

inline constexpr std::string_view kDefaultGoal = "从 chat 提炼的工作流需求";

struct RequirementSnapshot {
  std::string source_text;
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
  std::vector<std::string> follow_ups;
  std::string summary;
  std::optional<std::string> session_id;
  bool complete = false;
};

RequirementSnapshot extract_requirement_snapshot(const nlohmann::json& context);

// Appends the trimmed text unless its key (sentence marks stripped from both
// ends, white space runs made single spaces, lower-cased) was seen.
void push_unique_part(std::vector<std::string>& parts, std::unordered_set<std::string>& seen, std::string_view text);

// At most four distinct clauses of at most 120 characters that contain one of
// the words, joined with "；".
std::string collect_matches(const std::vector<std::string>& sources, WordList words, WordList exclusions = {});

}  // namespace orvane::requirement_extractor
