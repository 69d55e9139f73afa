/*
 * Exercises the pool of read connections on a database file that StorageEngine::init has migrated:
 * refused writes, the connection limit and its waiters, the acquire timeout, expiry, page memory
 * and an absent file. The fixture's runtime drives the pool's coroutines while the test thread
 * blocks on a future. Some tests use the engine's own pool; others build one on the same file with
 * tighter limits, so that waits and expiries take milliseconds. A lease returns its connection
 * when it is destroyed, so the braces and pop_back calls decide when a connection becomes free.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>

#include "storage/engine.hpp"
#include "storage_test_support.hpp"

namespace orvane::storage {
namespace {

using namespace std::chrono_literals;
namespace wa = write_actor;

class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = testing::run_task(rt, StorageEngine::init(dir.path()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    path = dir.path() / "orvane.db";
  }

  // Returns at once, so a test can watch an acquire that is still waiting. run_task would block
  // the test thread, the one that has to give a lease back.
  std::future<Result<read_pool::ReadLease>> start_acquire(read_pool::ReadPool& pool) {
    return testing::start_task(rt, pool.acquire());
  }

  testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  std::shared_ptr<StorageEngine> engine;
  std::filesystem::path path;
};

TEST_F(ReadPoolTest, PoolConnectionsCannotWriteButTheWriterCan) {
  const std::string insert = "INSERT INTO audit_log (id, action) VALUES ('a1', 'x')";
  {
    auto lease = testing::run_task(rt, engine->pool().acquire());
    ASSERT_TRUE(lease.has_value());
    auto refused = lease->connection().execute(insert);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), OrvaneError::Kind::Storage);
    // Extended result codes keep the primary code in their low byte: 264, for example, is 8 + 256
    // and passes too.
    EXPECT_EQ(refused.error().storage_code() & 0xff, 8);  // SQLITE_READONLY
  }
  auto written = testing::run_task(rt, wa::request<void>(engine->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{insert, {}, std::move(reply)};
  }));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto lease = testing::run_task(rt, engine->pool().acquire());
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(testing::scalar(lease->connection(), "SELECT action FROM audit_log WHERE id = 'a1'"), "x");
}

TEST_F(ReadPoolTest, TheFifthReaderWaitsForAReturnedConnectionInArrivalOrder) {
  std::vector<read_pool::ReadLease> held;
  for (int i = 0; i < 4; ++i) {
    auto lease = testing::run_task(rt, engine->pool().acquire());
    ASSERT_TRUE(lease.has_value());
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ(engine->pool().open_connections(), 4u);
  auto fifth = start_acquire(engine->pool());
  // The timeout is the expected result. It also lets the fifth request start waiting before the
  // sixth is made, which settles their order of arrival.
  EXPECT_EQ(fifth.wait_for(200ms), std::future_status::timeout);
  auto sixth = start_acquire(engine->pool());
  EXPECT_EQ(sixth.wait_for(50ms), std::future_status::timeout);

  held.pop_back();  // returns one connection: the first waiter gets it
  ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
  auto fifth_lease = fifth.get();  // kept: the sixth must still wait
  EXPECT_TRUE(fifth_lease.has_value());
  EXPECT_EQ(sixth.wait_for(100ms), std::future_status::timeout);
  held.pop_back();
  ASSERT_EQ(sixth.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sixth.get().has_value());
  EXPECT_EQ(engine->pool().open_connections(), 4u);
}

TEST_F(ReadPoolTest, AWaiterGivesUpAfterTheAcquireTimeOut) {
  read_pool::ReadPool pool(path, read_pool::Limits{.max_connections = 1, .acquire_timeout = 100ms});
  auto first = testing::run_task(rt, pool.acquire());
  ASSERT_TRUE(first.has_value());
  // Blocking here ends only through the 100 ms timeout, since the test thread itself holds the
  // single connection.
  auto second = testing::run_task(rt, pool.acquire());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), OrvaneError::Kind::Storage);
}

TEST_F(ReadPoolTest, ExpiredConnectionsAreClosedAndReplacedOnDemand) {
  read_pool::ReadPool pool(path, read_pool::Limits{.max_connections = 2, .lifetime = 50ms, .idle_timeout = 10s});
  {
    auto a = testing::run_task(rt, pool.acquire());
    auto b = testing::run_task(rt, pool.acquire());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool.open_connections(), 2u);
    // 80 ms is past the 50 ms lifetime but far below the 10 s idle timeout, so lifetime alone
    // accounts for the closing.
    std::this_thread::sleep_for(80ms);
  }  // returned past their lifetime: closed
  EXPECT_EQ(pool.open_connections(), 0u);
  auto c = testing::run_task(rt, pool.acquire());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(pool.open_connections(), 1u);

  read_pool::ReadPool idle(path, read_pool::Limits{.max_connections = 2, .idle_timeout = 50ms});
  { auto d = testing::run_task(rt, idle.acquire()); }
  EXPECT_EQ(idle.open_connections(), 1u);
  std::this_thread::sleep_for(80ms);
  auto e = testing::run_task(rt, idle.acquire());  // the idle one is pruned, a new one opened
  ASSERT_TRUE(e.has_value());
  // The limit is 2, so an expired connection kept beside the new one would show as 2.
  EXPECT_EQ(idle.open_connections(), 1u);
}

// SQLite's heap after a reader scanned 8 MiB of rows: what the connection
// keeps of the file's pages stays within its 1 MiB cache (2 MiB at SQLite's default).
TEST_F(ReadPoolTest, AReaderKeepsAtMostAMebibyteOfPagesAfterAScanOfEightMebibytes) {
  auto written = testing::run_task(rt, wa::request<void>(engine->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
                                 "INSERT INTO audit_log (id, action) SELECT 'r' || i, hex(randomblob(1024)) FROM n",
                                 {}, std::move(reply)};
  }));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto lease = testing::run_task(rt, engine->pool().acquire());
  ASSERT_TRUE(lease.has_value());
  // Taken after the acquire, so that opening the connection is not counted.
  const std::int64_t before = sqlite3_memory_used();
  // hex() writes two characters per byte, so each row holds 2048 of them and the sum is 4096 *
  // 2048 = 8 MiB. length() of a text has to read it all.
  EXPECT_EQ(testing::scalar(lease->connection(), "SELECT sum(length(action)) FROM audit_log WHERE id LIKE 'r%'"),
            std::to_string(4096 * 2048));
  EXPECT_LT(sqlite3_memory_used() - before, 1280 * 1024);
}

TEST_F(ReadPoolTest, AMissingDatabaseFileIsAStorageError) {
  read_pool::ReadPool pool(dir.path() / "absent.db");
  auto lease = testing::run_task(rt, pool.acquire());
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().kind(), OrvaneError::Kind::Storage);
  // A failed open must not keep occupying a place under the limit.
  EXPECT_EQ(pool.open_connections(), 0u);
}

}  // namespace
}  // namespace orvane::storage
