/*
 * Checks that get_llm_health turns the level of the placed gateway into ok, warn or err, passes
 * the latency on only when healthy, and is refused while no gateway is placed.
 */
#include <gtest/gtest.h>

#include "commands/llm_health.hpp"
#include "ipc/dispatch_harness.hpp"

namespace orvane::commands::llm_health {
namespace {

// Stands in for the provider gateway: answers a fixed level.
class FixedHealthGateway final : public llm::LlmGateway {
 public:
  explicit FixedHealthGateway(llm::LlmHealth health) : health_(health) {}
  runtime::Task<llm::LlmHealth> health() override { co_return health_; }

 private:
  llm::LlmHealth health_;
};

TEST(LlmHealthTest, LevelsBecomeStatusAndLatency) {
  using Level = llm::LlmHealth::Level;
  struct Case {
    llm::LlmHealth health;
    std::string_view answer;
  };
  // A latency of 0 is a real measurement and stays 0, while the 99 and the 7 become null.
  const Case cases[] = {
      {{Level::Healthy, 42}, R"({"status":"ok","latency_ms":42})"},
      {{Level::Healthy, 0}, R"({"status":"ok","latency_ms":0})"},
      {{Level::Warning, 99}, R"({"status":"warn","latency_ms":null})"},
      {{Level::Error, 7}, R"({"status":"err","latency_ms":null})"},
  };
  for (const auto& c : cases) {
    // A new harness for each case, so every gateway is placed in an empty state.
    testing::DispatchHarness harness;
    harness.state.manage<llm::LlmGateway>(std::make_shared<FixedHealthGateway>(c.health));
    auto answer = harness.call("get_llm_health");
    ASSERT_TRUE(answer && answer->ok);
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(answer->value.dump(), c.answer);
  }
}

TEST(LlmHealthTest, RefusedUntilTheGatewayIsPlaced) {
  testing::DispatchHarness harness;
  auto answer = harness.call("get_llm_health");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->value.get<std::string>().find("llm"), std::string::npos);
}

}  // namespace
}  // namespace orvane::commands::llm_health
