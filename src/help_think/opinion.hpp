// The two branches that leave the local heuristics: a one-off fact lookup,
// recognised by word lists and answered with a fixed assessment, and the
// LLM's second opinion on a substantial request, read strictly and merged
// into the local assessment.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "help_think/heuristics.hpp"
#include "help_think/records.hpp"
#include "llm/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::help_think {

bool is_fact_lookup_request(std::string_view text);
HelpThinkAssessment fact_lookup_assessment(const HelpThinkAssessRequest& request,
                                           const requirement_extractor::RequirementSnapshot& snapshot,
                                           std::string source_hash);

bool should_run_llm(const HelpThinkAssessment& local);
std::string help_think_system_prompt();

// One completion on the source context; LlmGateway errors for a missing
// content and an unreadable answer, the gateway's own errors unchanged.
runtime::Task<Result<LlmAssessment>> llm_assessment(llm::LlmGateway& gateway, const nlohmann::json& source_context);

HelpThinkAssessment merge_llm_assessment(HelpThinkAssessment local, const LlmAssessment& answer);

}  // namespace orvane::help_think
