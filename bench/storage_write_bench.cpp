// Writes through the write actor (single statements and batches) beside a
// plain SQLite loop doing the same work: files migrated alike (write-ahead
// log, default durability, the same busy time-out and secure delete), the
// same table and one prepared statement reused, as the actor's cache does.
// The actor's own cost shows as the difference. Wall time: the actor runs on
// another thread. The timed loops run as one coroutine on the runtime, as
// every sender does, so no side pays a hand-off from the benchmark's own
// thread per operation; their CPU column means nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "bench_support.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"
#include "storage/migrations.hpp"
#include "storage/sqlite.hpp"

namespace {

using namespace orvane;
namespace wa = storage::write_actor;
using Json = nlohmann::json;

using bench::fresh_dir;

template <typename T>
T run(runtime::Runtime& rt, runtime::Task<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      rt.executor(), [&]() -> runtime::Task<void> { done.set_value(co_await std::move(task)); }, boost::asio::detached);
  return future.get();
}

constexpr std::string_view kInsert = "INSERT INTO bench_t (n, payload) VALUES (?, ?)";
const std::string kPayload(200, 'p');

struct ActorFixture : bench::Database {
  ActorFixture() {
    (void)run(rt, wa::request<void>(engine->writer(), [](wa::Done reply) -> wa::WriteOp {
      return wa::RawSql{"CREATE TABLE bench_t (n INTEGER, payload TEXT)", std::move(reply)};
    }));
  }
};

// Runs the timed loop as one coroutine on the fixture's runtime; `body` is one
// operation and answers whether it succeeded.
template <typename Body>
void run_loop(ActorFixture& f, benchmark::State& state, Body body) {
  auto loop = [&]() -> runtime::Task<bool> {
    bool ok = true;
    for (auto _ : state) ok = (co_await body()) && ok;
    co_return ok;
  };
  if (!run(f.rt, loop())) state.SkipWithError("write failed");
}

void BM_ActorRoundTrip(benchmark::State& state) {
  ActorFixture f;
  run_loop(f, state, [&]() -> runtime::Task<bool> {
    auto build = [](wa::Done reply) -> wa::WriteOp { return wa::ExecRawWithParams{"SELECT 1", {}, std::move(reply)}; };
    auto r = co_await wa::request<void>(f.engine->writer(), build);
    co_return r.has_value();
  });
}
BENCHMARK(BM_ActorRoundTrip)->UseRealTime();

// Many operations in flight at once: what a busy application sees.
void BM_ActorPipelinedInsert(benchmark::State& state) {
  ActorFixture f;
  const int in_flight = static_cast<int>(state.range(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    auto task = [&]() -> runtime::Task<int> {
      std::vector<wa::Reply<void>::Receiver> receivers;
      for (int i = 0; i < in_flight; ++i) {
        auto reply = wa::Reply<void>::create();
        wa::WriteOp op = wa::ExecRawWithParams{std::string(kInsert), {n++, kPayload}, std::move(reply.first)};
        (void)co_await f.engine->writer().send(std::move(op));
        receivers.push_back(std::move(reply.second));
      }
      int ok = 0;
      for (auto& r : receivers) {
        auto answer = co_await r.receive();
        ok += answer && answer->has_value();
      }
      co_return ok;
    };
    if (run(f.rt, task()) != in_flight) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_ActorPipelinedInsert)->Arg(256)->UseRealTime();

struct PlainFixture {
  PlainFixture() : dir(fresh_dir()) {
    conn = std::move(*storage::sqlite::Connection::open(dir / "orvane.db", storage::sqlite::OpenMode::ReadWriteCreate));
    if (!storage::migrations::run_migrations(conn)) std::abort();
    // The write connection's own setting, as the engine makes it.
    if (!conn.execute_script("PRAGMA secure_delete = ON")) std::abort();
    (void)conn.execute_script("CREATE TABLE bench_t (n INTEGER, payload TEXT)");
  }
  ~PlainFixture() {
    conn.close();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  storage::sqlite::Connection conn;
};

// The same writes through the actor and by the raw loop, one of each per
// iteration and the order swapped every other one, so both meet the same disk
// and the same load on the machine: the argument is the rows per operation
// (1: a single insert without a transaction; more: one transaction of them,
// the actor's BatchInsert). Each side's clock runs only around its own
// write; the rows are the caller's to build, as the raw loop's values are.
// The counters give each side's time per operation.
void BM_WriteActorBesideRawLoop(benchmark::State& state) {
  ActorFixture actor;
  PlainFixture plain;
  const int rows = static_cast<int>(state.range(0));
  auto stmt = std::move(*plain.conn.prepare(kInsert));
  std::int64_t n = 0;
  std::chrono::steady_clock::duration actor_time{}, raw_time{};
  const auto raw_write = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (rows > 1) (void)plain.conn.execute_script("BEGIN");
    for (int i = 0; i < rows; ++i) {
      (void)stmt.bind_int64(1, n++);
      (void)stmt.bind_text(2, kPayload);
      if (!stmt.run()) state.SkipWithError("write failed");
      stmt.reset();
    }
    if (rows > 1) (void)plain.conn.execute_script("COMMIT");
    raw_time += std::chrono::steady_clock::now() - start;
  };
  const auto actor_write = [&]() -> runtime::Task<bool> {
    std::vector<Json> batch;
    for (int i = 0; i < rows; ++i) batch.push_back(Json{{"n", n++}, {"payload", kPayload}});
    // Named, not built inside the co_await (g++ 12 destroys such temporaries twice).
    auto build = [&](wa::Done reply) -> wa::WriteOp {
      if (rows == 1) return wa::ExecRawWithParams{std::string(kInsert), {batch[0]["n"], kPayload}, std::move(reply)};
      return wa::BatchInsert{"bench_t", std::move(batch), std::move(reply)};
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await wa::request<void>(actor.engine->writer(), build);
    actor_time += std::chrono::steady_clock::now() - start;
    co_return r.has_value();
  };
  std::int64_t iteration = 0;
  run_loop(actor, state, [&]() -> runtime::Task<bool> {
    const bool raw_first = iteration++ % 2 == 0;
    if (raw_first) raw_write();
    const bool ok = co_await actor_write();
    if (!raw_first) raw_write();
    co_return ok;
  });
  const auto per_op = [&](std::chrono::steady_clock::duration total) {
    return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["actor_ns"] = per_op(actor_time);
  state.counters["raw_ns"] = per_op(raw_time);
  state.SetItemsProcessed(state.iterations() * rows * 2);
}
BENCHMARK(BM_WriteActorBesideRawLoop)->Arg(1)->Arg(100)->MinTime(3)->UseRealTime();

}  // namespace
