// One Help Think assessment of a chat request: history, attached summaries,
// the source context and its versioned fingerprint, the cached row, the fact
// lookup, the local assessment with the LLM's second opinion, carry-forward,
// clean-up, the workflow gate and the store. The source context is also the
// user message the LLM sees.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "help_think/heuristics.hpp"
#include "help_think/records.hpp"
#include "llm/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::storage {
class StorageEngine;
namespace read_pool {
class ReadPool;
}
}  // namespace orvane::storage

namespace orvane::help_think {

inline constexpr std::uint32_t kHistoryLimit = 40;

// No whitespace, object keys in byte order, the compact writer's escapes.
std::string canonical_json_string(const nlohmann::json& value);
// "help-think-v2:" and the SHA-256 of the canonical text.
std::string versioned_source_hash(const nlohmann::json& source_context);

nlohmann::json build_source_context(const HelpThinkAssessRequest& request, nlohmann::json history,
                                    nlohmann::json file_summaries);

// The attached summaries of the session, in the order of the ids; ids
// without a row in this session are skipped.
runtime::Task<Result<nlohmann::json>> load_file_summaries(storage::read_pool::ReadPool& pool, std::string session_id,
                                                          std::vector<std::string> ids);

// `owner` is the signed-in account's user id (none when signed out): the
// history of a session is read only for its owner.
runtime::Task<Result<HelpThinkAssessment>> assess(storage::StorageEngine& storage, llm::LlmGateway& gateway,
                                                  HelpThinkAssessRequest request, std::optional<std::string> owner);

}  // namespace orvane::help_think
