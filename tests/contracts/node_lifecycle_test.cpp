/*
 * Fixes the string form of the node lifecycle enums and the refusal of anything else.
 * expect_round_trips takes pairs of value and text through as_str, JSON writing and JSON reading.
 * refusal captures the exception message of a failed read, so the tests can check that it names
 * the accepted strings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/node_lifecycle.hpp"

namespace {

using namespace orvane::contracts::node_lifecycle;

// Enum is named explicitly at the calls because it cannot be deduced from a nested braced list. A
// new enumerator is not covered until its pair is added there.
template <typename Enum>
void expect_round_trips(const std::vector<std::pair<Enum, std::string_view>>& values) {
  for (const auto& [value, text] : values) {
    EXPECT_EQ(as_str(value), text);
    nlohmann::json j = value;
    EXPECT_EQ(j, text);
    EXPECT_EQ(j.get<Enum>(), value);
  }
}

TEST(NodeLifecycleTest, ValuesRoundTripAsTheirStrings) {
  expect_round_trips<NodeMaturity>({{NodeMaturity::Experimental, "experimental"},
                                    {NodeMaturity::Beta, "beta"},
                                    {NodeMaturity::Production, "production"},
                                    {NodeMaturity::MandatoryHuman, "mandatory_human"}});
  expect_round_trips<EphemeralOutcome>({{EphemeralOutcome::Kept90d, "kept_90d"},
                                        {EphemeralOutcome::Archived, "archived"},
                                        {EphemeralOutcome::SelectiveKept, "selective_kept"},
                                        {EphemeralOutcome::Discarded, "discarded"}});
  expect_round_trips<PromotionDecision>({{PromotionDecision::Pending, "pending"},
                                         {PromotionDecision::Accepted, "accepted"},
                                         {PromotionDecision::Declined, "declined"},
                                         {PromotionDecision::Blocked, "blocked"}});
}

// The display form is the capitalised name, distinct from the lowercase string used in JSON.
TEST(NodeLifecycleTest, PromotionDecisionDisplayForm) {
  EXPECT_EQ(display(PromotionDecision::Pending), "Pending");
  EXPECT_EQ(display(PromotionDecision::Accepted), "Accepted");
  EXPECT_EQ(display(PromotionDecision::Declined), "Declined");
  EXPECT_EQ(display(PromotionDecision::Blocked), "Blocked");
}

// Returns an empty string when the read succeeds. The callers' find() then gives npos and their
// expectations fail, so a wrongly accepted value cannot pass unnoticed.
template <typename Enum>
std::string refusal(const nlohmann::json& j) {
  try {
    (void)j.get<Enum>();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return {};
}

TEST(NodeLifecycleTest, AnythingButTheExactStringIsRefusedNamingTheAcceptedOnes) {
  const std::string maturities = "expected one of `experimental`, `beta`, `production`, `mandatory_human`";
  // Covers wrong case, a leading space, a hyphen in place of the underscore, and values that are
  // not strings. All of them must give the same "unknown variant" message.
  for (const auto& bad : {nlohmann::json("Beta"), nlohmann::json("BETA"), nlohmann::json(" beta"),
                          nlohmann::json("mandatory-human"), nlohmann::json(1), nlohmann::json(nullptr)}) {
    auto what = refusal<NodeMaturity>(bad);
    EXPECT_NE(what.find("unknown variant"), std::string::npos) << bad.dump() << ": " << what;
    EXPECT_NE(what.find(maturities), std::string::npos) << what;
  }
  EXPECT_NE(refusal<EphemeralOutcome>("kept_90D").find("`kept_90d`, `archived`, `selective_kept`, `discarded`"),
            std::string::npos);
  EXPECT_NE(refusal<PromotionDecision>("Accepted").find("`pending`, `accepted`, `declined`, `blocked`"),
            std::string::npos);
}

}  // namespace
