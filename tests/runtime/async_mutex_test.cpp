/*
 * Checks who may hold the coroutine mutex and the read-write lock, and in which order waiters get
 * in. The ordering tests run on a manual loop: each task is started and the loop settled before
 * the next, so arrival order is fixed, and a log or a pending result shows who holds the lock.
 * Holders keep it until the test sends to or closes a channel. The pool tests instead run many
 * tasks on four threads, suspend them inside the lock and count who is there. They wait for every
 * task to report before reading the totals.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task_harness.hpp"
#include "runtime/timer.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ManualLoop;
using testing::run_on;

// Takes the lock, notes its name in `log` and holds the lock until `release`
// yields a value (or is closed).
Task<void> hold(AsyncMutex& mutex, std::string name, std::vector<std::string>& log, Channel<int>& release) {
  // The guard lives in the coroutine's frame, so the lock is held across the wait below and given
  // up when the coroutine ends.
  auto guard = co_await mutex.lock();
  log.push_back(name);
  co_await release.receive();
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  ManualLoop loop;
  AsyncMutex mutex;
  std::vector<std::string> log;
  Channel<int> release(16);
  for (const char* name : {"a", "b", "c", "d"}) {
    loop.start(hold(mutex, name, log, release));
    // Lets this task take the lock or join the queue before the next one starts; without it the
    // arrival order would not be certain.
    loop.settle();
  }
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  // Each value sent frees exactly one holder, so the log grows by one name a round until all four
  // have had their turn.
  for (std::size_t held = 1; held <= 4; ++held) {
    EXPECT_EQ(log.size(), held);
    ASSERT_EQ(release.try_send(0), TrySend::sent);
    loop.settle();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(loop.run(mutex.lock()).value().owns_lock());
}

TEST(AsyncMutexTest, TimedOutWaiterLeavesTheQueue) {
  ManualLoop loop;
  AsyncMutex mutex;
  auto holder = loop.run(mutex.lock());
  // Queues first, so the waiter that gives up on the next line stands behind it.
  auto patient = loop.start(mutex.lock());
  EXPECT_FALSE(loop.run(with_timeout(mutex.lock(), 5ms)).value().has_value());
  EXPECT_FALSE(patient.done());
  {
    // Moves the guard into a local whose scope ends at once, which releases the lock at a chosen
    // point.
    auto released = std::move(holder);
  }
  loop.settle();
  ASSERT_TRUE(patient.done());
  EXPECT_TRUE(patient.value().owns_lock());
}

TEST(AsyncMutexTest, ExcludesAcrossPoolThreads) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  Runtime runtime(4);
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> inside = 0;
  Channel<int> done(kTasks);
  // Everything is passed as a parameter: captures would stay in the lambda object, and the
  // coroutine frame would only refer to them.
  auto work = [](AsyncMutex& mutex, int& counter, std::atomic<int>& inside, Channel<int>& done) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      EXPECT_EQ(inside.fetch_add(1), 0);
      // Suspend while holding the lock so other threads try to get in.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // After the suspension the task may continue on another thread, so a correct total of 16 *
      // 500 = 8000 also needs the mutex to make one holder's writes visible to the next.
      ++counter;
      inside.fetch_sub(1);
    }
    co_await done.send(1);
  };
  for (int t = 0; t < kTasks; ++t) runtime.spawn(work(mutex, counter, inside, done));
  auto wait_all = [](Channel<int>& done) -> Task<void> {
    for (int t = 0; t < kTasks; ++t) co_await done.receive();
  };
  run_on(runtime.executor(), wait_all(done));
  EXPECT_EQ(counter, kTasks * kRounds);
}

// Read-write lock scenarios on the manual loop. Each step starts a reader or
// writer that takes the lock, notes "+name" and holds it until released.
class AsyncRwLockTest : public ::testing::Test {
 protected:
  struct Holder {
    testing::Pending<bool> task;
    // Kept on the heap so that its address survives a move of the Holder; the running coroutine
    // refers to it.
    std::unique_ptr<Channel<int>> release = std::make_unique<Channel<int>>(1);
  };

  static Task<void> hold(AsyncRwLock& lock, bool write, std::string name, std::vector<std::string>& log,
                         Channel<int>& release) {
    // Declared empty before the branch so that either kind of lock is held to the end of the
    // coroutine.
    AsyncRwLock::Guard guard;
    if (write) {
      guard = co_await lock.write();
    } else {
      guard = co_await lock.read();
    }
    log.push_back("+" + name);
    co_await release.receive();
    // Logged while the guard is still held, so a "-" entry comes before the "+" of whoever was
    // waiting for this release.
    log.push_back("-" + name);
  }

  // Use a name once per test: finish closes its channel for good, so a second holder under that
  // name would not wait.
  Holder& start(bool write, std::string name) {
    auto& holder = holders_[name];
    holder.task = loop_.start(hold(lock_, write, name, log_, *holder.release));
    loop_.settle();
    return holder;
  }

  void finish(const std::string& name) {
    // Closing ends the holder's receive. An unknown name would quietly create an empty entry here
    // and release nobody.
    holders_[name].release->close();
    loop_.settle();
  }

  ManualLoop loop_;
  AsyncRwLock lock_;
  std::vector<std::string> log_;
  std::map<std::string, Holder> holders_;
};

TEST_F(AsyncRwLockTest, AWaitingWriterBlocksNewReaders) {
  start(false, "r1");
  start(false, "r2");
  start(true, "w");
  start(false, "r3");  // arrives after the writer: must wait for it
  start(false, "r4");
  EXPECT_EQ(log_, (std::vector<std::string>{"+r1", "+r2"}));

  finish("r1");
  finish("r2");
  EXPECT_EQ(log_, (std::vector<std::string>{"+r1", "+r2", "-r1", "-r2", "+w"}));
  finish("w");
  // Once the writer leaves, both waiting readers enter together, with no "-r3" needed before
  // "+r4".
  EXPECT_EQ(log_, (std::vector<std::string>{"+r1", "+r2", "-r1", "-r2", "+w", "-w", "+r3", "+r4"}));
}

TEST_F(AsyncRwLockTest, WritersTakeTurnsWithReadersInArrivalOrder) {
  start(true, "w1");
  start(false, "r1");
  start(true, "w2");
  start(false, "r2");
  finish("w1");
  finish("r1");
  finish("w2");
  finish("r2");
  // r2 does not join r1 although both only read, because w2 arrived between them.
  EXPECT_EQ(log_, (std::vector<std::string>{"+w1", "-w1", "+r1", "-r1", "+w2", "-w2", "+r2", "-r2"}));
}

TEST_F(AsyncRwLockTest, TimedOutWriterLetsTheReadersBehindItIn) {
  start(false, "r1");
  auto gave_up = loop_.start(with_timeout(lock_.write(), 5ms));
  start(false, "r2");
  EXPECT_EQ(log_, (std::vector<std::string>{"+r1"}));
  // The writer gives up while r1 still reads; r2 was only waiting behind it.
  loop_.run_until(gave_up);
  EXPECT_FALSE(gave_up.value().has_value());
  // r2 enters while r1 still holds its read lock, so the writer's giving up must itself wake the
  // queue.
  EXPECT_EQ(log_, (std::vector<std::string>{"+r1", "+r2"}));
  finish("r1");
  finish("r2");
  // A write lock needs the lock entirely free, so this shows that neither the readers nor the
  // abandoned writer left anything behind.
  EXPECT_TRUE(loop_.run(lock_.write()).value().owns_lock());
}

TEST(AsyncRwLockPoolTest, NoReaderEverSeesAWriterInside) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 300;
  Runtime runtime(4);
  AsyncRwLock lock;
  std::atomic<int> readers = 0;
  std::atomic<int> writers = 0;
  int written = 0;  // guarded by the write lock
  Channel<int> done(kTasks);
  auto work = [](AsyncRwLock& lock, bool writer, std::atomic<int>& readers, std::atomic<int>& writers,
                 int& written, Channel<int>& done) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      if (writer) {
        auto guard = co_await lock.write();
        EXPECT_EQ(writers.fetch_add(1), 0);
        EXPECT_EQ(readers.load(), 0);
        co_await asio::post(executor, asio::use_awaitable);
        ++written;
        writers.fetch_sub(1);
      } else {
        auto guard = co_await lock.read();
        readers.fetch_add(1);
        // Readers may overlap, so a reader checks only that no writer is inside; a writer above
        // checks for both.
        EXPECT_EQ(writers.load(), 0);
        co_await asio::post(executor, asio::use_awaitable);
        readers.fetch_sub(1);
      }
    }
    co_await done.send(1);
  };
  // Tasks 0, 4, 8 and 12 write and the other twelve read, so the expected total is 4 * 300 = 1200.
  for (int t = 0; t < kTasks; ++t) runtime.spawn(work(lock, t % 4 == 0, readers, writers, written, done));
  auto wait_all = [](Channel<int>& done) -> Task<void> {
    for (int t = 0; t < kTasks; ++t) co_await done.receive();
  };
  run_on(runtime.executor(), wait_all(done));
  EXPECT_EQ(written, kTasks / 4 * kRounds);
}

}  // namespace
}  // namespace orvane::runtime
