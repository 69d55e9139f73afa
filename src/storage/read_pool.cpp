/*
 * Lends SQLite connections to coroutines and takes them back, with one mutex over the idle list,
 * the queue of waiters and the slot count. `acquire` reuses an idle connection, opens one or
 * queues, and a lease's destructor leads back into `release`. Returned connections and freed slots
 * go straight to the front waiter, so `idle_` is empty while anyone queues. Opening, testing and
 * waiting happen outside the mutex.
 */
#include "storage/read_pool.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane::storage::read_pool {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Pooled {
  std::unique_ptr<sqlite::Connection> conn;
  Clock::time_point opened;
  Clock::time_point last_used;
};

// What a waiter is given: a connection, or leave to open one because a slot
// became free when an expired connection was closed.
struct Handoff {
  std::optional<Pooled> pooled;
};

using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
  // One buffered place keeps a wake-up sent after the waiter is queued but before it starts to
  // receive.
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  Wakeup wake;
  std::optional<Handoff> handoff;  // set under the pool mutex
};

OrvaneError pool_timeout() {
  return OrvaneError::storage(5, "pool timed out while waiting for an open connection");
}

}  // namespace

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(std::filesystem::path path, Limits limits) : path_(std::move(path)), limits_(limits) {}

  runtime::Task<Result<ReadLease>> acquire() {
    using namespace asio::experimental::awaitable_operators;
    // Set once, outside the loop, so a retry after a broken connection does not restart the
    // time-out.
    const auto deadline = Clock::now() + limits_.acquire_timeout;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::optional<Pooled> reuse;
      bool may_open = false;
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(mutex_);
        prune_locked(Clock::now());
        if (!idle_.empty()) {
          // Taking the newest lets the older ones at the front reach the idle time-out.
          reuse = std::move(idle_.back());
          idle_.pop_back();
        } else if (open_ < limits_.max_connections) {
          // The slot is counted before the unlocked open. With a limit of 4 and 3 open, the first
          // of two callers makes it 4 and the second queues.
          ++open_;
          may_open = true;
        } else {
          waiter = std::make_shared<Waiter>(executor);
          waiters_.push_back(waiter);
        }
      }
      if (waiter) {
        asio::steady_timer timer(executor, deadline);
        (void)co_await (waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        std::lock_guard lock(mutex_);
        // The handoff decides, not which of wake-up and timer finished first: a connection given
        // just as the timer fires is still taken, not lost. Without one, the waiter leaves the
        // queue under the same lock, so no later release can give it a connection.
        if (!waiter->handoff) {
          std::erase(waiters_, waiter);
          co_return fail(pool_timeout());
        }
        if (waiter->handoff->pooled) reuse = std::move(waiter->handoff->pooled);
        else may_open = true;  // the slot was counted for us by the releaser
      }
      if (reuse) {
        if (healthy(*reuse->conn)) co_return lease(std::move(*reuse));
        discard_one();  // broken: close it and try again
        continue;
      }
      if (may_open) {
        auto conn = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
        if (conn && healthy(*conn)) {
          co_return lease(Pooled{std::make_unique<sqlite::Connection>(std::move(*conn)), Clock::now(), Clock::now()});
        }
        // The failed open gives its slot back, or passes it to a waiter who then tries for itself.
        discard_one();
        if (!conn) co_return fail(conn.error());
        co_return fail(OrvaneError::storage(0, "read connection failed its health test"));
      }
    }
  }

  void release(std::unique_ptr<sqlite::Connection> conn, Clock::time_point opened) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      std::optional<Pooled> back;
      // Age counts from the opening, not from this loan: with a lifetime of 1800 s, a connection
      // aged 1799 s is kept and one aged 1800 s is dropped.
      if (now - opened < limits_.lifetime) back = Pooled{std::move(conn), opened, now};
      else --open_;  // closed below, outside nothing else needs it
      if (!waiters_.empty()) {
        waiter = waiters_.front();
        waiters_.pop_front();
        if (!back) ++open_;  // the waiter opens a fresh one in this slot
        waiter->handoff = Handoff{std::move(back)};
      } else if (back) {
        idle_.push_back(std::move(*back));
      }
    }
    if (waiter) waiter->wake.try_send(boost::system::error_code{});
  }

  std::size_t open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  static bool healthy(sqlite::Connection& conn) { return conn.execute("SELECT 1").has_value(); }

  ReadLease lease(Pooled p) { return ReadLease(shared_from_this(), std::move(p.conn), p.opened); }

  // A connection we held a slot for is gone; hand the slot to the next waiter.
  void discard_one() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        --open_;
      } else {
        waiter = waiters_.front();
        waiters_.pop_front();
        // An empty handoff passes on the slot, so `open_` stays as it is.
        waiter->handoff = Handoff{};
      }
    }
    if (waiter) waiter->wake.try_send(boost::system::error_code{});
  }

  // The caller must hold `mutex_`. Only `acquire` prunes, so an expired idle connection stays open
  // and counted until the next borrow.
  void prune_locked(Clock::time_point now) {
    std::erase_if(idle_, [&](const Pooled& p) {
      const bool expired = now - p.opened >= limits_.lifetime || now - p.last_used >= limits_.idle_timeout;
      if (expired) --open_;
      return expired;
    });
  }

  const std::filesystem::path path_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::deque<Pooled> idle_;  // most recently used at the back
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t open_ = 0;  // idle plus borrowed plus slots being opened
};

void ReadLease::release() {
  // A moved-from or already released lease holds null pointers, so releasing it again does
  // nothing.
  if (pool_ && conn_) pool_->release(std::move(conn_), opened_);
  pool_.reset();
}

ReadLease& ReadLease::operator=(ReadLease&& other) noexcept {
  if (this != &other) {
    // The connection held so far must go back first, or overwriting `conn_` would close it with
    // its slot still counted.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    opened_ = other.opened_;
  }
  return *this;
}

ReadPool::ReadPool(std::filesystem::path db_path, Limits limits)
    : state_(std::make_shared<PoolState>(std::move(db_path), limits)) {}

runtime::Task<Result<ReadLease>> ReadPool::acquire() {
  auto state = state_;  // keeps the pool alive while this caller waits
  co_return co_await state->acquire();
}

std::size_t ReadPool::open_connections() const { return state_->open_connections(); }

}  // namespace orvane::storage::read_pool
