/*
 * Checks a bounded channel: values leave in the order they entered, senders wait while it is full,
 * receivers wait while it is empty, and closing refuses new values but leaves the buffered ones to
 * be taken. The tests on a ManualLoop start an operation, settle so that it is really waiting,
 * then act and settle again before they look at the result. The two pool tests put the same rules
 * under load from many producers.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task_harness.hpp"
#include "runtime/timer.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ManualLoop;
using testing::run_on;

TEST(ChannelTest, BuffersUpToCapacityInOrderAndDrainsAfterClose) {
  ManualLoop loop;
  Channel<int> channel(2);
  EXPECT_EQ(channel.try_send(1), TrySend::sent);
  EXPECT_EQ(channel.try_send(2), TrySend::sent);
  EXPECT_EQ(channel.try_send(3), TrySend::full);
  EXPECT_EQ(loop.run(channel.receive()).value(), 1);
  EXPECT_EQ(channel.try_send(3), TrySend::sent);

  channel.close();
  // The buffer holds 2 and 3 here, so the channel is full as well as closed. Closed must win:
  // try_send says so, and send ends with false where it would otherwise wait for room.
  EXPECT_EQ(channel.try_send(4), TrySend::closed);
  EXPECT_FALSE(loop.run(channel.send(5)).value());
  for (std::optional<int> expected : {std::optional(2), std::optional(3), std::optional<int>(), std::optional<int>()})
    EXPECT_EQ(loop.run(channel.receive()).value(), expected);
}

TEST(ChannelTest, BlockedSendersEnterInArrivalOrder) {
  ManualLoop loop;
  Channel<int> channel(1);
  ASSERT_EQ(channel.try_send(0), TrySend::sent);
  std::vector<testing::Pending<bool>> senders;
  for (int i = 1; i <= 3; ++i) {
    senders.push_back(loop.start(channel.send(i)));
    // Settling after each start queues this sender before the next one exists, which fixes the
    // arrival order.
    loop.settle();
  }
  for (const auto& sender : senders) EXPECT_FALSE(sender.done());

  // After the receive that gives 1, senders 0 and 1 are done and sender 2 still waits, because
  // each value taken frees one place and the next sender fills it at once.
  for (int i = 0; i <= 3; ++i) {
    EXPECT_EQ(loop.run(channel.receive()).value(), i);
    // Taking a value lets exactly the oldest waiting sender in.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(senders[s].done(), s < i + 1) << "after receive " << i;
  }
  for (const auto& sender : senders) EXPECT_TRUE(sender.value());
}

TEST(ChannelTest, CloseWakesEveryWaiter) {
  ManualLoop loop;
  Channel<int> empty(4);
  std::vector<testing::Pending<std::optional<int>>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(loop.start(empty.receive()));
  loop.settle();
  for (const auto& receiver : receivers) EXPECT_FALSE(receiver.done());
  empty.close();
  loop.settle();
  for (const auto& receiver : receivers) EXPECT_EQ(receiver.value(), std::nullopt);

  Channel<int> full(1);
  ASSERT_EQ(full.try_send(7), TrySend::sent);
  auto first = loop.start(full.send(8));
  auto second = loop.start(full.send(9));
  loop.settle();
  EXPECT_FALSE(first.done());
  full.close();
  loop.settle();
  EXPECT_FALSE(first.value());
  EXPECT_FALSE(second.value());
  // The refused 8 and 9 must not show up behind the 7 that was already buffered.
  EXPECT_EQ(loop.run(full.receive()).value(), 7);
  EXPECT_EQ(loop.run(full.receive()).value(), std::nullopt);
}

TEST(ChannelTest, DestroyingTheChannelEndsWaitingReceives) {
  ManualLoop loop;
  auto channel = std::make_unique<Channel<int>>(1);
  auto receiver = loop.start(channel->receive());
  loop.settle();
  EXPECT_FALSE(receiver.done());
  channel.reset();
  loop.settle();
  EXPECT_EQ(receiver.value(), std::nullopt);
}

TEST(ChannelTest, TimedOutWaitersLeaveNoTrace) {
  ManualLoop loop;
  Channel<int> channel(1);
  // A receiver that gave up must not take the next value with it.
  EXPECT_FALSE(loop.run(with_timeout(channel.receive(), 5ms)).value().has_value());
  ASSERT_EQ(channel.try_send(1), TrySend::sent);
  // A sender that gave up must not push its value in later.
  EXPECT_FALSE(loop.run(with_timeout(channel.send(2), 5ms)).value().has_value());
  EXPECT_EQ(loop.run(channel.receive()).value(), 1);
  // Succeeds only if the place freed by taking 1 is still empty; a send left behind by the timeout
  // would have filled it with 2.
  EXPECT_EQ(channel.try_send(3), TrySend::sent);
  EXPECT_EQ(loop.run(channel.receive()).value(), 3);
}

struct Message {
  int producer;
  int sequence;
};

// Takes the channel and the counter by reference, so both must outlive the task. fetch_sub returns
// the count before the subtraction, so the producer that sees 1 is the last one and closes;
// closing any sooner would make the others' sends fail.
Task<void> produce(Channel<Message>& channel, int producer, int count, std::atomic<int>& running) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await channel.send({producer, i}));
  if (running.fetch_sub(1) == 1) channel.close();
}

TEST(ChannelTest, ManyProducersOnThePoolKeepEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kEach = 5000;
  Runtime runtime(4);
  Channel<Message> channel(16);
  std::atomic<int> running = kProducers;
  for (int p = 0; p < kProducers; ++p) runtime.spawn(produce(channel, p, kEach, running));

  auto consume = [](Channel<Message>& channel) -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto message = co_await channel.receive()) {
      EXPECT_EQ(message->sequence, next[message->producer]) << "producer " << message->producer;
      // Set from the message and not just counted up, so a single gap is reported once and not
      // again for each later message.
      next[message->producer] = message->sequence + 1;
    }
    co_return next;
  };
  EXPECT_EQ(run_on(runtime.executor(), consume(channel)), std::vector<int>(kProducers, kEach));
}

TEST(ChannelTest, CloseUnderLoadReleasesEverySender) {
  constexpr int kProducers = 8;
  Runtime runtime(4);
  Channel<int> channel(4);
  std::atomic<int> finished = 0;
  auto produce_until_closed = [](Channel<int>& channel, std::atomic<int>& finished) -> Task<void> {
    while (co_await channel.send(1)) {
    }
    finished.fetch_add(1);
  };
  for (int p = 0; p < kProducers; ++p) runtime.spawn(produce_until_closed(channel, finished));

  // Waits for the producers to count themselves finished, so a sender that close failed to wake
  // would hang the test. Of the values, only those buffered at the close may still arrive, hence
  // at most the capacity of 4.
  auto consume_then_close = [](Channel<int>& channel, std::atomic<int>& finished) -> Task<int> {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(co_await channel.receive());
    channel.close();
    int drained = 0;
    while (co_await channel.receive()) ++drained;
    while (finished.load() < kProducers) co_await sleep_for(1ms);
    co_return drained;
  };
  EXPECT_LE(run_on(runtime.executor(), consume_then_close(channel, finished)), 4);
}

}  // namespace
}  // namespace orvane::runtime
