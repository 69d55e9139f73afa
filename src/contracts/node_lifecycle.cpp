/*
 * Turns the three lifecycle enumerations into their fixed strings and back. The string tables are
 * the single source for both directions: writing indexes a table by the enumerator's value, and
 * reading searches the same table and casts the position found back to the enumerator. Reordering
 * an enumeration therefore means reordering its table as well.
 */
#include "contracts/node_lifecycle.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane::contracts::node_lifecycle {

namespace {

// Indexed by the enumerations' values, in declaration order.
constexpr std::array<std::string_view, 4> kMaturities{"experimental", "beta", "production", "mandatory_human"};
constexpr std::array<std::string_view, 4> kOutcomes{"kept_90d", "archived", "selective_kept", "discarded"};
constexpr std::array<std::string_view, 4> kDecisions{"pending", "accepted", "declined", "blocked"};
// Parallel to kDecisions: the same index must mean the same decision in both tables.
constexpr std::array<std::string_view, 4> kDecisionDisplay{"Pending", "Accepted", "Declined", "Blocked"};

// The position of the match becomes the enumerator, so "production" at index 2 gives the value 2,
// NodeMaturity::Production. When nothing matches, the function throws and leaves value untouched.
template <typename Enum, std::size_t N>
void read_exact(const nlohmann::json& j, const std::array<std::string_view, N>& names, Enum& value) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    auto it = std::find(names.begin(), names.end(), text);
    if (it != names.end()) {
      value = static_cast<Enum>(it - names.begin());
      return;
    }
  }
  std::string expected;
  for (auto name : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
  // A value that is not a string is shown as its JSON text, so the number 7 is reported as unknown
  // variant `7`.
  auto got = j.is_string() ? j.get_ref<const std::string&>() : j.dump();
  throw nlohmann::json::type_error::create(302, fmt::format("unknown variant `{}`, expected one of {}", got, expected),
                                           &j);
}

}  // namespace

// The index is not checked, so the value must be a declared enumerator. The view points at a
// string literal and stays valid for the whole run.
std::string_view as_str(NodeMaturity value) { return kMaturities[static_cast<std::size_t>(value)]; }
std::string_view as_str(EphemeralOutcome value) { return kOutcomes[static_cast<std::size_t>(value)]; }
std::string_view as_str(PromotionDecision value) { return kDecisions[static_cast<std::size_t>(value)]; }
std::string_view display(PromotionDecision value) { return kDecisionDisplay[static_cast<std::size_t>(value)]; }

void to_json(nlohmann::json& j, NodeMaturity value) { j = as_str(value); }
void to_json(nlohmann::json& j, EphemeralOutcome value) { j = as_str(value); }
void to_json(nlohmann::json& j, PromotionDecision value) { j = as_str(value); }

void from_json(const nlohmann::json& j, NodeMaturity& value) { read_exact(j, kMaturities, value); }
void from_json(const nlohmann::json& j, EphemeralOutcome& value) { read_exact(j, kOutcomes, value); }
void from_json(const nlohmann::json& j, PromotionDecision& value) { read_exact(j, kDecisions, value); }

}  // namespace orvane::contracts::node_lifecycle
