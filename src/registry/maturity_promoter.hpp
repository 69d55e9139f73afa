// Whether a node has earned an offer to move from "experimental" to "beta":
// not blocked, outside the one-day cooldown after a recorded decision, of a
// reusable scope, run at least the scope's threshold of times (read afresh
// from `budget_settings` for every decision) and with its last outputs all of
// one shape. Offers are never stored; only the user's decision is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "contracts/node_lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "util/time.hpp"

namespace orvane::registry::maturity_promoter {

using contracts::node_lifecycle::NodeMaturity;
using contracts::node_lifecycle::PromotionDecision;

enum class NodeScope : std::uint8_t { AdHoc, LibraryCandidate, RecurringRare };
enum class NodeRecurrence : std::uint8_t { Yearly, HalfYearly, Quarterly };

inline constexpr std::int64_t kCooldownSeconds = 86'400;

struct NodeSignalRow {
  std::string maturity;
  std::string scope;
  std::optional<std::string> recurrence;
  std::int64_t execution_count = 0;
  std::vector<std::string> recent_schema_hashes;
  std::optional<std::string> promotion_decision;
  std::optional<std::string> last_promotion_offered_at;
};

struct OfferUpgrade {
  std::string node_id;
  NodeMaturity from = NodeMaturity::Experimental;
  NodeMaturity to = NodeMaturity::Beta;
  NodeScope scope = NodeScope::AdHoc;
  std::optional<NodeRecurrence> recurrence;
  float stability_score = 0.0f;
  std::uint32_t frequency_count = 0;
};
struct NoOffer {};
struct Blocked {};
using PromotionOffer = std::variant<OfferUpgrade, NoOffer, Blocked>;

inline constexpr std::string_view kOfferEvent = "maturity-promotion-offered";

// {nodeId, nodeName, from, to, scope, recurrence, stabilityScore, frequencyCount}
nlohmann::ordered_json offer_json(const OfferUpgrade& offer, std::string_view node_name);

runtime::Task<Result<PromotionOffer>> check_promotion_signals(storage::StorageEngine& storage, std::string node_id);
runtime::Task<Result<std::optional<NodeSignalRow>>> load_node_row(storage::StorageEngine& storage,
                                                                  const std::string& node_id);
runtime::Task<std::int64_t> read_threshold(storage::StorageEngine& storage, std::string key, std::int64_t fallback);

bool in_cooldown(const std::optional<std::string>& last_offered_at, util::TimePoint now);
std::pair<bool, float> evaluate_stability(const std::vector<std::string>& hashes, std::int64_t window);
std::pair<NodeScope, std::optional<NodeRecurrence>> parse_scope_and_recurrence(
    std::string_view scope, const std::optional<std::string>& recurrence);

// A signed decimal: optional "+" or "-", digits only, no blanks, no overflow.
std::optional<std::int64_t> parse_setting_integer(std::string_view text);

// Stores the user's answer and its time, which starts the cooldown.
runtime::Task<Result<void>> persist_decision(storage::StorageEngine& storage, std::string node_id,
                                             PromotionDecision decision);

}  // namespace orvane::registry::maturity_promoter
