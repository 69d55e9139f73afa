/*
 * Checks a channel for a single value: the receiver gets it, or learns that the sender went away
 * without sending, and the sender learns whether a receiver was still there. The later tests put a
 * sender into a Request and pass it through a Channel, so that the reply finds its way back to the
 * caller. A request destroyed unhandled takes its sender with it, which ends the caller's wait.
 */
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task_harness.hpp"

namespace orvane::runtime {
namespace {

using testing::ManualLoop;
using testing::run_on;

TEST(OneshotTest, ReceiverGetsTheValueOrLearnsTheSenderWasDropped) {
  struct Case {
    const char* name;
    bool receive_first;  // the receiver is already waiting when the sender finishes
    bool send;           // false: the sender is dropped without sending
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sent before receive", false, true, "reply"},
      {"sent while waiting", true, true, "reply"},
      {"dropped before receive", false, false, std::nullopt},
      {"dropped while waiting", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    ManualLoop loop;
    auto [sender, receiver] = Oneshot<std::string>::create();
    auto received = loop.start(receiver.receive());
    if (c.receive_first) {
      loop.settle();
      EXPECT_FALSE(received.done()) << c.name;
    }
    {
      // Moved into the block so that the sender dies at its end in each case. A value already sent
      // must outlive it; without one, this is what the receiver learns of.
      auto finishing = std::move(sender);
      if (c.send) {
        EXPECT_TRUE(finishing.send("reply")) << c.name;
      }
    }
    loop.settle();
    EXPECT_EQ(received.value(), c.expected) << c.name;
    // The value can be taken once; asking again ends with nothing and does not wait.
    EXPECT_EQ(loop.run(receiver.receive()).value(), std::nullopt) << c.name << ": a second receive";
  }
}

TEST(OneshotTest, SendReportsAGoneReceiver) {
  auto [sender, receiver] = Oneshot<int>::create();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

// The write actor's pattern: requests carry their reply's sender; requests the
// actor never handles are dropped with the channel, which their callers learn.
struct Request {
  int operand;
  Oneshot<int>::Sender reply;
};

TEST(OneshotTest, RequestsAndRepliesAcrossThePool) {
  constexpr int kClients = 4;
  constexpr int kEach = 500;
  Runtime runtime(4);
  // Shared with the tasks, because the actor may still be leaving its loop after the test has
  // closed the channel and returned.
  auto requests = std::make_shared<Channel<Request>>(8);

  auto actor = [](std::shared_ptr<Channel<Request>> requests) -> Task<void> {
    while (auto request = co_await requests->receive()) request->reply.send(request->operand * 2);
  };
  runtime.spawn(actor(requests));

  Channel<int> answered(kClients);
  auto client = [](std::shared_ptr<Channel<Request>> requests, int base, Channel<int>& answered) -> Task<void> {
    int count = 0;
    for (int i = base; i < base + kEach; ++i) {
      auto [reply, answer] = Oneshot<int>::create();
      Request request{i, std::move(reply)};  // not built inside the co_await: see channel.hpp
      EXPECT_TRUE(co_await requests->send(std::move(request)));
      // Operands do not overlap between clients: client 1 sends 500 to 999 and expects 1000 to
      // 1998. A reply that reached the wrong caller would therefore not be counted.
      if (co_await answer.receive() == std::optional(i * 2)) ++count;
    }
    co_await answered.send(count);
  };
  for (int c = 0; c < kClients; ++c) runtime.spawn(client(requests, c * kEach, answered));

  auto total = [](Channel<int>& answered) -> Task<int> {
    int sum = 0;
    for (int c = 0; c < kClients; ++c) sum += (co_await answered.receive()).value_or(0);
    co_return sum;
  };
  EXPECT_EQ(run_on(runtime.executor(), total(answered)), kClients * kEach);
  // Only now, with all the answers in: closing ends the actor's loop, and any earlier it would
  // refuse requests still to be sent.
  requests->close();
}

TEST(OneshotTest, RequestDroppedUnhandledEndsTheWait) {
  ManualLoop loop;
  // Nothing receives from this channel, so the request stays in its buffer until the channel is
  // destroyed.
  auto stalled = std::make_unique<Channel<Request>>(1);
  auto [reply, answer] = Oneshot<int>::create();
  ASSERT_EQ(stalled->try_send({1, std::move(reply)}), TrySend::sent);
  auto outcome = loop.start(answer.receive());
  loop.settle();
  EXPECT_FALSE(outcome.done());
  stalled.reset();
  loop.settle();
  EXPECT_EQ(outcome.value(), std::nullopt);
}

}  // namespace
}  // namespace orvane::runtime
