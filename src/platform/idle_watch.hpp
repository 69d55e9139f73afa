// A page socket's keep-alive, checked from a periodic tick instead of a timer
// re-armed on every read (a kernel call per message): a read that waits a
// quiet period gets a ping; nothing heard for another period is a time-out.
#pragma once

#include <chrono>

namespace orvane::platform {

class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { Wait, Ping, TimeOut };

  explicit IdleWatch(Clock::duration quiet) : quiet_(quiet) {}

  // A read starts: the quiet period starts again.
  void reading(Clock::time_point now) {
    deadline_ = now + quiet_;
    pinged_ = false;
  }
  // A frame arrived inside a read (a pong among them): the page is alive.
  void heard() { pinged_ = false; }

  Step check(Clock::time_point now) {
    if (now < deadline_) return Step::Wait;
    if (pinged_) return Step::TimeOut;
    pinged_ = true;
    deadline_ = now + quiet_;
    return Step::Ping;
  }

 private:
  Clock::duration quiet_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool pinged_ = false;
};

}  // namespace orvane::platform
