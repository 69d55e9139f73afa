/*
 * Checks a bounded broadcast in which a receiver reads the values sent after it subscribed, is
 * told how many it missed once it falls behind, and sees the end when the last sender is gone.
 * Except for the last two, the tests drive it by hand through a ManualLoop: run takes a receive to
 * its result, while start and settle leave one waiting until the next send or close. The drain
 * helper turns a whole run of receives into plain numbers, so the broadcast must be closed first
 * or it would not return. The pool test does the same accounting under concurrent load.
 */
#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task_harness.hpp"

namespace orvane::runtime {
namespace {

using testing::ManualLoop;
using testing::run_on;
using Received = std::expected<int, BroadcastError>;

// Receives up to the end of a closed broadcast, writing values as themselves,
// a lag as -missed and the end as 0.
std::vector<std::int64_t> drain(ManualLoop& loop, Broadcast<int>::Receiver& receiver) {
  std::vector<std::int64_t> seen;
  for (;;) {
    const Received r = loop.run(receiver.receive()).value();
    if (r) {
      seen.push_back(*r);
    } else if (const auto* lagged = std::get_if<Lagged>(&r.error())) {
      // The sign tells a lag from a value, so tests that use drain send only positive numbers; a
      // sent 0 would look like the end. The cast comes before the minus, so an unsigned count
      // cannot wrap.
      seen.push_back(-static_cast<std::int64_t>(lagged->missed));
    } else {
      seen.push_back(0);
      return seen;
    }
  }
}

TEST(BroadcastTest, EachReceiverSeesWhatWasSentAfterItSubscribed) {
  ManualLoop loop;
  // Held in an optional so that reset() can destroy the sender in mid-test, which is what closes
  // the broadcast.
  auto broadcast = std::make_optional<Broadcast<int>>(8);
  broadcast->send(1);  // nobody listens: dropped, no error
  auto early = broadcast->subscribe();
  broadcast->send(2);
  auto late = broadcast->subscribe();
  broadcast->send(3);
  broadcast->send(4);
  broadcast.reset();

  EXPECT_EQ(drain(loop, early), (std::vector<std::int64_t>{2, 3, 4, 0}));
  EXPECT_EQ(drain(loop, late), (std::vector<std::int64_t>{3, 4, 0}));
}

// A long-lived broadcast (an agent process's frames) keeps no value that no
// receiver is owed: each goes once every receiver there when it was sent took
// it or left.
TEST(BroadcastTest, AValueIsLetGoOnceEveryReceiverOwedItTookItOrLeft) {
  ManualLoop loop;
  Broadcast<std::shared_ptr<int>> broadcast(8);
  // Gives -1 for a lag and for the end alike. The received pointer dies on return, so afterwards
  // only the broadcast can keep the value alive.
  const auto take = [&](Broadcast<std::shared_ptr<int>>::Receiver& receiver) {
    auto received = loop.run(receiver.receive()).value();
    return received ? **received : -1;
  };
  // The one strong reference is moved into the broadcast; the weak pointer handed back watches the
  // value without keeping it.
  const auto send = [&](int value) {
    auto shared = std::make_shared<int>(value);
    std::weak_ptr<int> kept = shared;
    broadcast.send(std::move(shared));
    return kept;
  };
  auto first = broadcast.subscribe();
  std::optional<Broadcast<std::shared_ptr<int>>::Receiver> second(broadcast.subscribe());
  const auto one = send(1);
  std::optional<Broadcast<std::shared_ptr<int>>::Receiver> late(broadcast.subscribe());
  EXPECT_EQ(take(first), 1);
  EXPECT_FALSE(one.expired()) << "the second receiver has yet to take it";
  EXPECT_EQ(take(*second), 1);
  EXPECT_TRUE(one.expired()) << "the late receiver was never owed it";

  const auto two = send(2);
  EXPECT_EQ(take(first), 2);
  second.reset();
  EXPECT_FALSE(two.expired()) << "the late receiver has yet to take it";
  late.reset();
  EXPECT_TRUE(two.expired()) << "every receiver owed it took it or left";

  // A receiver that lagged takes what is still kept and owes nothing of what was overwritten.
  std::vector<std::weak_ptr<int>> sent;
  // Ten values go into room for eight: 3 and 4 are overwritten, so first is told of one lag and
  // then takes 5 to 12. It is the only receiver left, so its takes alone release them.
  for (int i = 3; i < 13; ++i) sent.push_back(send(i));
  EXPECT_EQ(take(first), -1);
  for (int i = 5; i < 13; ++i) EXPECT_EQ(take(first), i);
  for (const auto& value : sent) EXPECT_TRUE(value.expired());
}

TEST(BroadcastTest, WaitingReceiversAreWokenBySend) {
  ManualLoop loop;
  Broadcast<int> broadcast(2);
  auto first = broadcast.subscribe();
  auto second = broadcast.subscribe();
  auto a = loop.start(first.receive());
  auto b = loop.start(second.receive());
  // Brings both receives to their wait, so that the send has to wake them.
  loop.settle();
  EXPECT_FALSE(a.done());
  broadcast.send(7);
  loop.settle();
  EXPECT_EQ(a.value(), Received(7));
  EXPECT_EQ(b.value(), Received(7));
}

TEST(BroadcastTest, LaggingReceiverLearnsHowManyItMissedThenGoesOn) {
  struct Case {
    std::size_t capacity;
    int sent;  // values 1..sent, sent while the receiver does not receive
    std::vector<std::int64_t> expected;
  };
  // With room for 4 and 10 sent, 7 to 10 are left and the 6 before them come as a single lag,
  // drained as -6. Sending exactly 4 loses nothing.
  const std::vector<Case> cases = {
      {4, 4, {1, 2, 3, 4, 0}},
      {4, 5, {-1, 2, 3, 4, 5, 0}},
      {4, 10, {-6, 7, 8, 9, 10, 0}},
      {1, 3, {-2, 3, 0}},
  };
  for (const auto& c : cases) {
    ManualLoop loop;
    auto broadcast = std::make_optional<Broadcast<int>>(c.capacity);
    auto receiver = broadcast->subscribe();
    for (int v = 1; v <= c.sent; ++v) broadcast->send(v);
    broadcast.reset();
    EXPECT_EQ(drain(loop, receiver), c.expected) << "capacity " << c.capacity << ", sent " << c.sent;
  }
}

TEST(BroadcastTest, ClosedOnlyWhenTheLastSenderCopyIsGone) {
  ManualLoop loop;
  auto broadcast = std::make_optional<Broadcast<int>>(4);
  auto receiver = broadcast->subscribe();
  auto copy = std::make_optional(*broadcast);
  broadcast->send(1);
  broadcast.reset();
  EXPECT_EQ(loop.run(receiver.receive()).value(), Received(1));

  auto waiting = loop.start(receiver.receive());
  loop.settle();
  EXPECT_FALSE(waiting.done());
  // No value is sent here: the end of the last copy must itself wake the waiting receiver.
  copy.reset();
  loop.settle();
  EXPECT_EQ(waiting.value(), Received(std::unexpected(Closed{})));
}

TEST(BroadcastTest, DescribesItsErrors) {
  EXPECT_EQ(describe(Closed{}), "channel closed");
  EXPECT_EQ(describe(Lagged{3}), "channel lagged by 3");
}

// Many receivers on the pool against a fast sender: each sees an increasing
// sequence, and what it saw plus what it was told it missed is everything.
TEST(BroadcastTest, ReceiversOnThePoolAccountForEveryValue) {
  constexpr int kReceivers = 4;
  constexpr int kValues = 20000;
  Runtime runtime(4);
  auto broadcast = std::make_optional<Broadcast<int>>(8);
  // Room for one count per receiver, so no task has to wait for the collector before it ends.
  Channel<std::uint64_t> accounted(kReceivers);

  auto receive_all = [](Broadcast<int>::Receiver receiver, Channel<std::uint64_t>& accounted) -> Task<void> {
    std::uint64_t count = 0;
    // Below the first value sent, which is 0.
    int last = -1;
    for (;;) {
      auto r = co_await receiver.receive();
      if (r) {
        EXPECT_GT(*r, last);
        last = *r;
        ++count;
      } else if (const auto* lagged = std::get_if<Lagged>(&r.error())) {
        count += lagged->missed;
      } else {
        break;
      }
    }
    co_await accounted.send(count);
  };
  // Subscribing happens here and not inside the task, so each receiver is owed all the values even
  // if its task starts after the sending.
  for (int i = 0; i < kReceivers; ++i) runtime.spawn(receive_all(broadcast->subscribe(), accounted));

  for (int v = 0; v < kValues; ++v) broadcast->send(v);
  broadcast.reset();

  auto collect = [](Channel<std::uint64_t>& accounted) -> Task<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> counts;
    for (int i = 0; i < kReceivers; ++i) counts.push_back((co_await accounted.receive()).value_or(0));
    co_return counts;
  };
  EXPECT_EQ(run_on(runtime.executor(), collect(accounted)), std::vector<std::uint64_t>(kReceivers, kValues));
}

}  // namespace
}  // namespace orvane::runtime
