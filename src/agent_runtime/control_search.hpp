// The pure functions behind "tool.search" and "tool.route": search terms and
// scores, the checks every descriptor passes before the agent sees it, and
// the intent tokens that compare a prompt with a tool's direct-intent
// examples. Unicode properties and full lower-casing (root locale) come from
// ICU; English compares by whole words, other scripts by character pairs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent_runtime/control_protocol.hpp"

namespace orvane::agent_runtime::control_server {

using IntentTokens = std::unordered_set<std::string>;

// Full Unicode lower-casing in the root locale.
std::string lower_case(std::string_view text);

std::vector<std::string> tool_search_terms(std::string_view query);
std::uint64_t tool_search_score(const HostToolDescriptor& descriptor, const std::vector<std::string>& terms);

// Validation "unsafe host tool descriptor" unless every field is safe to hand on.
Result<void> validate_tool_descriptor(const HostToolDescriptor& descriptor);
bool valid_direct_intent_examples(const std::vector<tools::capability::ToolDirectIntentExampleV1>& examples);

IntentTokens direct_intent_tokens(std::string_view text);
// Adds the run's tokens (the character alone, or each adjacent pair) and empties it.
void flush_unicode_intent_tokens(std::u32string& run, IntentTokens& tokens);
// Dice coefficient of at least 0.8; empty sets are never similar.
bool intent_tokens_similar(const IntentTokens& a, const IntentTokens& b);
bool direct_intent_example_matches(const ToolRouteParams& context,
                                   const tools::capability::ToolDirectIntentExampleV1& example);

}  // namespace orvane::agent_runtime::control_server
