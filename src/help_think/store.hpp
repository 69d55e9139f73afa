// Help Think's database access: the one-statement write through the write
// actor, the hex digest, the assessment rows (store, cache lookup and the
// session's newest row under the current version prefix).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "help_think/records.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::help_think {

inline constexpr std::string_view kSourceHashPrefix = "help-think-v2:";

std::string hash_bytes(std::string_view bytes);

// One statement with JSON parameters; a dropped reply is WriteActorClosed.
runtime::Task<Result<void>> exec_write(storage::StorageEngine& storage, std::string_view sql,
                                       std::vector<nlohmann::json> params);

runtime::Task<Result<void>> save_assessment(storage::StorageEngine& storage, std::string session_id,
                                            const HelpThinkAssessment& assessment);

// The stored text of the session's newest row with exactly this source hash.
runtime::Task<Result<std::optional<std::string>>> stored_for_source(storage::StorageEngine& storage,
                                                                    std::string session_id, std::string source_hash);
// The stored text of the session's newest row under the current prefix.
runtime::Task<Result<std::optional<std::string>>> latest_stored(storage::StorageEngine& storage, std::string session_id);

// The newest assessment of the session, parsed; nullopt when there is none.
runtime::Task<Result<std::optional<HelpThinkAssessment>>> get_latest(storage::StorageEngine& storage,
                                                                     std::string session_id);

}  // namespace orvane::help_think
