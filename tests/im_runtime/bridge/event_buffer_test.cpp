// The event ring and the execution registry on their own: eviction marks,
// gap marks per session and per execution, and every registry transition.
#include <gtest/gtest.h>

#include "im_runtime/bridge/event_buffer.hpp"
#include "im_runtime/bridge/execution_registry.hpp"

namespace orvane::im_runtime::bridge {
namespace event_buffer_test {

// Reduces events to their cursors, so that one comparison checks which events came back and in
// what order.
std::vector<std::uint64_t> cursors(const std::vector<BufferedEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.cursor);
  return out;
}

// The payload repeats the cursor as "n", which ties each returned payload to its event.
BufferedEvent event(std::string session, std::optional<std::string> execution, std::uint64_t cursor,
                    std::string source = "agent") {
  return {std::move(session), std::move(execution), {{"n", cursor}}, std::move(source), cursor};
}

TEST(EventBufferTest, DroppedEventsMarkTheirSessionAndExecutionOnly) {
  EventBuffer buffer;
  // Cursors 1..2049: session s, executions A (odd) and B (even); cursor 1 is A's.
  for (std::uint64_t c = 1; c <= kEventBufferCapacity + 1; ++c)
    buffer.push(event("s", c % 2 ? "A" : "B", c));
  // One push beyond the capacity drops cursor 1 alone and leaves 2..2049.
  EXPECT_EQ(buffer.size(), kEventBufferCapacity);
  auto all = buffer.events_after("s", std::nullopt, 0);
  ASSERT_EQ(all.size(), kEventBufferCapacity);
  EXPECT_EQ(all.front().cursor, 2u);
  EXPECT_EQ(all.back().cursor, kEventBufferCapacity + 1);
  // A gap means that something dropped lies after the poller's position: cursor 1 is news to a
  // poller at 0 but already behind one at 1.
  EXPECT_TRUE(buffer.has_gap("s", std::nullopt, 0));
  EXPECT_FALSE(buffer.has_gap("s", std::nullopt, 1));
  EXPECT_TRUE(buffer.has_gap("s", "A", 0));
  // The dropped event was A's, so B's poller has lost nothing, although both share the session.
  EXPECT_FALSE(buffer.has_gap("s", "B", 0));
  EXPECT_FALSE(buffer.has_gap("other", std::nullopt, 0));
  // The position itself is excluded: after 2044, B's even cursors are 2046 and 2048, and 2049 is
  // A's.
  EXPECT_EQ(cursors(buffer.events_after("s", "B", kEventBufferCapacity - 4)),
            (std::vector<std::uint64_t>{kEventBufferCapacity - 2, kEventBufferCapacity}));
}

TEST(EventBufferTest, AnExecutionPollSeesOnlyItsOwnEventsAndMarks) {
  EventBuffer buffer;
  buffer.push(event("s", "A", 1));
  buffer.push(event("s", std::nullopt, 2, "permission"));
  buffer.push(event("t", "A", 3));
  buffer.push(event("s", "A", 4));
  // Session and execution must both match: cursor 3 carries the same execution name but belongs to
  // t, and cursor 2 has no execution.
  EXPECT_EQ(cursors(buffer.events_after("s", "A", 0)), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(cursors(buffer.events_after("s", std::nullopt, 1)), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(buffer.events_after("s", "A", 0)[0].payload, (nlohmann::json{{"n", 1}}));

  // A mark without an execution concerns polls of the whole session and leaves A's own poll
  // untouched.
  buffer.mark_gap("s", std::nullopt, 5);
  EXPECT_TRUE(buffer.has_gap("s", std::nullopt, 4));
  EXPECT_FALSE(buffer.has_gap("s", std::nullopt, 5));
  EXPECT_FALSE(buffer.has_gap("s", "A", 0));
  buffer.mark_gap("s", "A", 7);
  buffer.mark_gap("s", "A", 6);  // marks never go down
  // Had the later mark of 6 replaced 7, a poller at 6 would see no gap here. A's mark also counts
  // for the session-wide poll.
  EXPECT_TRUE(buffer.has_gap("s", "A", 6));
  EXPECT_TRUE(buffer.has_gap("s", std::nullopt, 6));
  EXPECT_FALSE(buffer.has_gap("s", "A", 7));
}

TEST(ActiveExecutionRegistryTest, OneEntryPerSessionThroughEveryTransition) {
  ActiveExecutionRegistry registry;
  EXPECT_TRUE(registry.reserve("s", "r1"));
  EXPECT_FALSE(registry.reserve("s", "r2"));
  EXPECT_TRUE(registry.is_reserved("s", "r1"));
  EXPECT_FALSE(registry.is_reserved("s", "r2"));
  // A reservation has no execution id until the run is registered.
  EXPECT_EQ(registry.execution_id("s"), std::nullopt);
  // A registration must name the request that holds the reservation; the refusal leaves r1's in
  // place for the next line.
  EXPECT_EQ(registry.register_execution("s", "r2", "e1"), RegistrationOutcome::NotReserved);
  EXPECT_EQ(registry.register_execution("s", "r1", "e1"), RegistrationOutcome::Registered);
  EXPECT_EQ(registry.execution_id("s"), "e1");
  EXPECT_FALSE(registry.abort_pending("s"));
  // Settling or releasing a different execution must not free the session of the one that is
  // running.
  registry.settle("s", "other");
  registry.release_execution("s", "other");
  EXPECT_EQ(registry.execution_id("s"), "e1");
  registry.settle("s", "e1");
  EXPECT_TRUE(registry.scopes().empty());

  // Settled before its registration: the registration frees the session.
  EXPECT_TRUE(registry.reserve("s", "r3"));
  // e2 is not registered yet, so the registry has to remember that it settled while the
  // reservation stays.
  registry.settle("s", "e2");
  EXPECT_TRUE(registry.is_reserved("s", "r3"));
  EXPECT_EQ(registry.register_execution("s", "r3", "e2"), RegistrationOutcome::AlreadySettled);
  // Succeeds because the registration of the settled e2 dropped r3's entry instead of making it
  // active.
  EXPECT_TRUE(registry.reserve("s", "r4"));

  // Aborts remove only what they name.
  registry.abort_reservation("s", "r3");
  EXPECT_TRUE(registry.is_reserved("s", "r4"));
  // The first call removes the reservation, so the second finds nothing to abort.
  EXPECT_TRUE(registry.abort_pending("s"));
  EXPECT_FALSE(registry.abort_pending("s"));
  EXPECT_TRUE(registry.reserve("s", "r5"));
  EXPECT_EQ(registry.register_execution("s", "r5", "e5"), RegistrationOutcome::Registered);
  EXPECT_TRUE(registry.reserve("t", "r6"));
  auto scopes = registry.scopes();
  // Sorted so the comparison does not depend on the order of scopes(). A session that is merely
  // reserved is listed without an execution.
  std::sort(scopes.begin(), scopes.end());
  EXPECT_EQ(scopes, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"s", "e5"}, {"t", std::nullopt}}));
  registry.release_execution("s", "e5");
  registry.abort_reservation("t", "r6");
  EXPECT_TRUE(registry.scopes().empty());
}

}  // namespace event_buffer_test
}  // namespace orvane::im_runtime::bridge
