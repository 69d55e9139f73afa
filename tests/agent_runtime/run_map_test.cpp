// The run map alone: what the service tests cannot reach through an agent —
// a settlement whose write failed lets the run go for the next one, the
// retention of settled runs and their bound, and which runs count as active
// or busy.
#include <gtest/gtest.h>

#include "agent_runtime/service_run_map.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::agent_runtime {
namespace {

using namespace std::chrono_literals;
using service::TrackedRun;

class RunMapTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(rt, std::move(task));
  }
  void run(runtime::Task<void> task) { storage::testing::run_task(rt, std::move(task)); }

  void add(const std::string& id, const std::string& status) {
    TrackedRun tracked;
    tracked.summary.execution_id = id;
    tracked.summary.session_id = "chat-" + id;
    tracked.summary.status = status;
    tracked.process_key = *supervisor::PiProcessKey::make("chat-" + id, "/tmp", "openai", std::nullopt,
                                                          std::string(64, 'a'), chat::ChatPermissionMode::Default);
    tracked.agent_session_id = "as-" + id;
    tracked.liveness = service::RunLiveness::create("2026-01-01T00:00:00+00:00");
    run(map.track(id, std::move(tracked)));
  }

  runtime::Runtime rt{2};
  service::RunMap map;
};

TEST_F(RunMapTest, ASettlementHoldsTheRunUntilItIsStoredOrLetGo) {
  add("r", "running");
  auto first = run(map.claim_settlement("r"));
  ASSERT_TRUE(first);
  // An overlapping settlement finds the run held.
  EXPECT_FALSE(run(map.claim_settlement("r")));
  // A failed write lets it go: the next settlement takes it.
  run(map.release_settlement("r"));
  auto second = run(map.claim_settlement("r"));
  ASSERT_TRUE(second);

  second->summary.status = "completed";
  second->summary.message_count = 2;
  second->last_event_sequence = 4;
  auto [summary, sequence] = run(map.store_settled("r", *second));
  EXPECT_EQ(summary.status, "completed");
  EXPECT_EQ(sequence, 10002u);
  EXPECT_FALSE(run(map.claim_settlement("r")));
  EXPECT_FALSE(run(map.claim_settlement("never-tracked")));

  // A settled run's late events stay off the page; an unknown run's do not.
  event::AgentEventEnvelope late;
  late.run_id = "r";
  EXPECT_FALSE(run(map.observe_delta(late, "message_update", std::nullopt)));
  EXPECT_FALSE(run(map.count_event("r", "message_end", nlohmann::ordered_json::object())));
  late.run_id = "bootstrap";
  EXPECT_TRUE(run(map.observe_delta(late, "message_update", std::nullopt)));
  EXPECT_TRUE(run(map.count_event("bootstrap", "message_end", nlohmann::ordered_json::object())));
}

TEST_F(RunMapTest, CancellingRunsAreBusyNotActiveAndSettledRunsLeaveAfterTheRetention) {
  add("a", "running");
  add("b", "cancelling");
  add("c", "running");
  auto settled = run(map.claim_settlement("c"));
  ASSERT_TRUE(settled);
  settled->summary.status = "completed";
  run(map.store_settled("c", *settled));

  EXPECT_EQ(run(map.active_count()), 1u);
  EXPECT_EQ(run(map.busy_sessions()), (std::set<std::string>{"chat-a", "chat-b"}));
  EXPECT_FALSE(run(map.active_for_session("chat-b")));

  auto kept = run(map.lease_pass(1h, "2026-01-01T00:00:05+00:00"));
  EXPECT_EQ(kept.pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "as-a"}}));
  ASSERT_EQ(kept.payloads.size(), 1u);
  EXPECT_TRUE(run(map.find("c")));
  auto dropped = run(map.lease_pass(0s, "2026-01-01T00:00:10+00:00"));
  EXPECT_EQ(dropped.pairs.size(), 1u);
  EXPECT_FALSE(run(map.find("c")));
  EXPECT_TRUE(run(map.find("b")));

  // Only a running or queued run is moved to "cancelling"; any other comes back as it is.
  auto claimed = run(map.claim_cancel("a"));
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->claimed);
  EXPECT_EQ(claimed->run.summary.status, "cancelling");
  auto again = run(map.claim_cancel("a"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->claimed);
  EXPECT_EQ(run(map.claim_cancel("gone")).error().detail(), "agent run does not exist");
  EXPECT_EQ(run(map.active_count()), 0u);
}

TEST_F(RunMapTest, OnlyTheLatestSettledRunsStayWithinTheRetention) {
  add("active", "running");
  constexpr std::size_t kBeyond = 20;
  for (std::size_t i = 0; i < service::kSettledRunsKept + kBeyond; ++i) {
    const auto id = "r" + std::to_string(i);
    add(id, "running");
    auto settled = run(map.claim_settlement(id));
    ASSERT_TRUE(settled);
    settled->summary.status = "completed";
    EXPECT_EQ(run(map.store_settled(id, *settled)).first.execution_id, id);
  }
  // The earliest settled ones went first; the latest and the active run stay.
  for (std::size_t i = 0; i < kBeyond; ++i) EXPECT_FALSE(run(map.find("r" + std::to_string(i)))) << i;
  for (std::size_t i = kBeyond; i < service::kSettledRunsKept + kBeyond; ++i)
    EXPECT_TRUE(run(map.find("r" + std::to_string(i)))) << i;
  EXPECT_TRUE(run(map.find("active")));
  EXPECT_EQ(run(map.active_count()), 1u);
}

}  // namespace
}  // namespace orvane::agent_runtime
