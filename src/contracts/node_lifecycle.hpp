// The small vocabulary of a node's lifecycle: its maturity, the fate of an
// ephemeral session and the state of a promotion offer. Values travel as the
// exact lower snake_case strings below; reading accepts nothing else (no case
// folding, no aliases), so a bad page argument fails before any work starts.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::contracts::node_lifecycle {

enum class NodeMaturity : std::uint8_t { Experimental, Beta, Production, MandatoryHuman };
enum class EphemeralOutcome : std::uint8_t { Kept90d, Archived, SelectiveKept, Discarded };
enum class PromotionDecision : std::uint8_t { Pending, Accepted, Declined, Blocked };

// The JSON string of each value, e.g. "mandatory_human".
std::string_view as_str(NodeMaturity value);
std::string_view as_str(EphemeralOutcome value);
std::string_view as_str(PromotionDecision value);

// Capitalised form for log and audit texts, e.g. "Accepted".
std::string_view display(PromotionDecision value);

void to_json(nlohmann::json& j, NodeMaturity value);
void to_json(nlohmann::json& j, EphemeralOutcome value);
void to_json(nlohmann::json& j, PromotionDecision value);

// Throw the JSON library's type error naming the accepted strings.
void from_json(const nlohmann::json& j, NodeMaturity& value);
void from_json(const nlohmann::json& j, EphemeralOutcome& value);
void from_json(const nlohmann::json& j, PromotionDecision& value);

}  // namespace orvane::contracts::node_lifecycle
