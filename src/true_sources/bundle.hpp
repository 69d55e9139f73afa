// Reading a message's true-source bundle and recording the user's feedback on
// a claim. The bundle is read with separate statements on the read pool; a
// failure anywhere fails the whole bundle.
#pragma once

#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "true_sources/records.hpp"

namespace orvane::true_sources {

runtime::Task<Result<std::optional<TrueSourceBundleSummary>>> get_bundle_for_message(storage::StorageEngine& storage,
                                                                                    std::string message_id);
runtime::Task<Result<TrueSourceBundleSummary>> get_bundle_by_run(storage::StorageEngine& storage, std::string run_id);

// The reason must be one of the five stored texts; nothing is written otherwise.
runtime::Task<Result<void>> record_feedback(storage::StorageEngine& storage, std::string claim_id, std::string reason);

// One statement in one transaction on the write actor.
runtime::Task<Result<void>> exec_transaction(storage::StorageEngine& storage, std::string sql,
                                             std::vector<nlohmann::json> params);

}  // namespace orvane::true_sources
