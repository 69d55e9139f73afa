// Kills a writer process with SIGKILL in the middle of a stream of writes and
// checks that the database opens cleanly with every acknowledged write in it
// and no transaction in part.
// The writer is this test binary re-run on the child test below, which only
// works when ORVANE_STORAGE_CRASH_DIR names its data directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>

#include "storage/engine.hpp"
#include "storage_test_support.hpp"
#include "support/child_test.hpp"

namespace orvane::storage {
namespace {

namespace wa = write_actor;
using Json = nlohmann::json;

constexpr const char* kDirEnv = "ORVANE_STORAGE_CRASH_DIR";

// The write of the stream that starts at row n, as its first row and its row
// count: a three-row transaction when n % 5 is 4, else a single insert.
std::pair<std::int64_t, std::int64_t> write_after(std::int64_t n) { return {n, n % 5 == 4 ? 3 : 1}; }

constexpr std::size_t kInFlight = 32;

// Writes forever with up to kInFlight writes queued at once, so the actor
// groups them; each acknowledged write is reported as "ack <first> <count>".
TEST(StorageCrashChild, WriteStream) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  runtime::Runtime rt{2, 1};
  auto engine = testing::run_task(rt, StorageEngine::init(dir));
  ASSERT_TRUE(engine.has_value());
  auto writer = (*engine)->writer();
  auto created = testing::run_task(rt, wa::request<void>(writer, [](wa::Done reply) -> wa::WriteOp {
    return wa::RawSql{"CREATE TABLE IF NOT EXISTS crash_t (n INTEGER PRIMARY KEY, payload TEXT NOT NULL)",
                      std::move(reply)};
  }));
  ASSERT_TRUE(created.has_value());
  std::printf("ready\n");
  std::fflush(stdout);
  auto stream = [&]() -> runtime::Task<void> {
    const std::string payload(512, 'p');
    struct Pending {
      std::int64_t first, rows;
      wa::Reply<void>::Receiver answer;
    };
    std::deque<Pending> pending;
    for (std::int64_t n = 0;;) {
      while (pending.size() < kInFlight) {
        const auto [first, rows] = write_after(n);
        std::vector<wa::Statement> statements;
        for (std::int64_t i = 0; i < rows; ++i)
          statements.push_back({"INSERT INTO crash_t (n, payload) VALUES (?, ?)", {first + i, payload}});
        auto reply = wa::Reply<void>::create();
        wa::WriteOp op = rows == 1 ? wa::WriteOp(wa::ExecRawWithParams{statements[0].first, statements[0].second,
                                                                       std::move(reply.first)})
                                   : wa::WriteOp(wa::ExecTransaction{std::move(statements), std::move(reply.first)});
        if (!co_await writer.send(std::move(op))) std::abort();
        pending.push_back({first, rows, std::move(reply.second)});
        n += rows;
      }
      auto answer = co_await pending.front().answer.receive();
      if (!answer || !answer->has_value()) {
        std::printf("error %s\n", answer ? answer->error().display().c_str() : "no answer");
        std::fflush(stdout);
        std::abort();
      }
      std::printf("ack %lld %lld\n", static_cast<long long>(pending.front().first),
                  static_cast<long long>(pending.front().rows));
      std::fflush(stdout);
      pending.pop_front();
    }
  };
  testing::run_task(rt, stream());
}

TEST(StorageCrashTest, EveryAcknowledgedWriteSurvivesASigkillAndNoGroupLandsInPart) {
  testing::TempDir dir;
  orvane::testing::ChildTest child("StorageCrashChild.WriteStream", {{kDirEnv, dir.path().string()}});
  ASSERT_TRUE(child.started());
  std::set<std::int64_t> acknowledged;
  const auto count_ack = [&](const std::string& line) {
    long long first = 0, count = 0;
    if (std::sscanf(line.c_str(), "ack %lld %lld", &first, &count) == 2)
      for (long long i = 0; i < count; ++i) acknowledged.insert(first + i);
  };
  // Kill somewhere in the stream; the exact point varies with the machine.
  const std::size_t kill_after = 300 + static_cast<std::size_t>(getpid() % 200);
  while (auto line = child.next_line()) {
    ASSERT_EQ(line->rfind("error", 0), std::string::npos) << *line;
    count_ack(*line);
    if (acknowledged.size() >= kill_after) break;
  }
  ASSERT_TRUE(child.kill()) << "writer ended before the kill";
  // Acknowledgements printed between the last read and the kill are still in
  // the pipe; they count too.
  while (auto line = child.next_line()) count_ack(*line);
  ASSERT_GE(acknowledged.size(), kill_after);

  runtime::Runtime rt{2, 1};
  auto engine = testing::run_task(rt, StorageEngine::init(dir.path()));
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  auto lease = testing::run_task(rt, (*engine)->pool().acquire());
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(testing::scalar(lease->connection(), "PRAGMA integrity_check"), "ok");
  std::set<std::int64_t> stored;
  for (const auto& n : testing::column(lease->connection(), "SELECT n FROM crash_t")) stored.insert(std::stoll(n));
  for (auto n : acknowledged) ASSERT_TRUE(stored.contains(n)) << "acknowledged write " << n << " is missing";
  // Writes in flight at the kill may have landed without their acknowledgement,
  // but a transaction only whole.
  EXPECT_LE(stored.size(), acknowledged.size() + kInFlight * 3);
  for (std::int64_t n = 0; stored.lower_bound(n) != stored.end();) {
    const auto [first, rows] = write_after(n);
    std::int64_t present = 0;
    for (std::int64_t i = 0; i < rows; ++i) present += stored.contains(first + i) ? 1 : 0;
    EXPECT_TRUE(present == 0 || present == rows) << "the transaction from " << first << " landed in part";
    n += rows;
  }
}

}  // namespace
}  // namespace orvane::storage
