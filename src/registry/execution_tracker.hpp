// Counting a node's runs: every run adds one to its execution count, a
// successful one also records its output's shape hash (the last five kept);
// then the promoter decides on the fresh row. The decision goes back to the
// caller only.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "registry/maturity_promoter.hpp"

namespace orvane::registry::execution_tracker {

inline constexpr std::uint64_t kHistoryWindow = 5;

runtime::Task<Result<maturity_promoter::PromotionOffer>> record_execution(storage::StorageEngine& storage,
                                                                          std::string node_id,
                                                                          std::optional<nlohmann::json> output,
                                                                          bool succeeded);

}  // namespace orvane::registry::execution_tracker
