// The page socket's keep-alive, through the clock times a tick would see.
#include <gtest/gtest.h>

#include "platform/idle_watch.hpp"

namespace {

using orvane::platform::IdleWatch;
using IdleStep = IdleWatch::Step;
using std::chrono::seconds;

struct IdleCase {
  const char* name;
  bool heard_after_ping;   // a pong (any frame) between the ping and the next deadline
  bool read_after_ping;    // a message completed and the next read started instead
  IdleStep at_second_deadline;
};

TEST(PageIdleWatch, PingsAQuietReadAndTimesOutOnlyWhenThePingGoesUnanswered) {
  const IdleCase cases[] = {
      {"silent page", false, false, IdleStep::TimeOut},
      {"pong after the ping", true, false, IdleStep::Ping},
      {"message after the ping", false, true, IdleStep::Wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdleWatch idle(seconds(150));
    const IdleWatch::Clock::time_point t0{};
    EXPECT_EQ(idle.check(t0 + seconds(10'000)), IdleStep::Wait) << "no read waits yet";
    idle.reading(t0);
    EXPECT_EQ(idle.check(t0 + seconds(149)), IdleStep::Wait);
    EXPECT_EQ(idle.check(t0 + seconds(150)), IdleStep::Ping);
    EXPECT_EQ(idle.check(t0 + seconds(151)), IdleStep::Wait) << "one ping per quiet period";
    if (c.heard_after_ping) idle.heard();
    if (c.read_after_ping) idle.reading(t0 + seconds(200));
    EXPECT_EQ(idle.check(t0 + seconds(299)), IdleStep::Wait);
    EXPECT_EQ(idle.check(t0 + seconds(300)), c.at_second_deadline);
  }
}

TEST(PageIdleWatch, EveryReadStartsTheQuietPeriodAgain) {
  IdleWatch idle(seconds(150));
  const IdleWatch::Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) {
    idle.reading(t0 + seconds(100 * i));
    EXPECT_EQ(idle.check(t0 + seconds(100 * i + 99)), IdleStep::Wait) << i;
  }
  EXPECT_EQ(idle.check(t0 + seconds(900 + 150)), IdleStep::Ping);
}

}  // namespace
