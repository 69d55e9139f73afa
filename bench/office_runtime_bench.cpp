// The Office runtime's two hot paths against bare baselines doing the same
// work: a cached prepare_office_runtime against a read-locked copy of the
// record, and run_process_args on a program that exits at once against a
// bare runtime::Child spawn and wait. Compare the pairs as ratios.
#include <benchmark/benchmark.h>

#include "fakes/block_on.hpp"
#include "office_runtime/preparation.hpp"
#include "office_runtime/process_runner.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace orvane;

// Runs two pairs of benchmarks, each coroutine driven to its end by block_on on one runtime that
// is built at first use and then shared. The cache pair writes a record into the prepared-runtime
// cache before timing, so neither benchmark depends on the other having run. The process pair
// starts /bin/true anew in every iteration.
runtime::Runtime& rt() {
  static runtime::Runtime instance(2, 1);
  return instance;
}

void fill_cache() {
  fakes::block_on(rt(), []() -> runtime::Task<bool> {
    auto& cache = office_runtime::prepared_runtime_cache();
    // The guard lives until the coroutine returns, so the record is replaced under the write lock.
    auto guard = co_await cache.lock.write();
    cache.value = office_runtime::PreparedOfficeRuntime{"/opt/orvane/resources/office-runtime/linux-x64/officecli",
                                                        "1.0.27", "linux-x64"};
    co_return true;
  }());
}

void BM_CachedPrepare(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count;
  // filling again just writes the same record.
  fill_cache();
  for (auto _ : state) {
    auto prepared = fakes::block_on(rt(), office_runtime::prepare_office_runtime());
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_CachedPrepare);

void BM_ReadLockedCopy(benchmark::State& state) {
  fill_cache();
  for (auto _ : state) {
    auto copy = fakes::block_on(rt(), []() -> runtime::Task<std::optional<office_runtime::PreparedOfficeRuntime>> {
      auto& cache = office_runtime::prepared_runtime_cache();
      auto guard = co_await cache.lock.read();
      // The copy is made before the guard is destroyed, so it is still covered by the read lock.
      co_return cache.value;
    }());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ReadLockedCopy);

void BM_RunProcessArgs(benchmark::State& state) {
  for (auto _ : state) {
    auto output = fakes::block_on(
        rt(), office_runtime::run_process_args(std::nullopt, "/bin/true", {}, std::nullopt, std::nullopt));
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_RunProcessArgs)->Unit(benchmark::kMicrosecond);

void BM_BareChildSpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    auto status = fakes::block_on(rt(), []() -> runtime::Task<Result<runtime::ExitStatus>> {
      runtime::ChildSpec spec;
      spec.program = "/bin/true";
      spec.stdin_mode = runtime::Stdio::Null;
      // Nobody reads the two output pipes. /bin/true prints nothing, so the wait cannot hang on a
      // full pipe.
      spec.stdout_mode = runtime::Stdio::Pipe;
      spec.stderr_mode = runtime::Stdio::Pipe;
      auto child = runtime::Child::spawn(co_await boost::asio::this_coro::executor, spec);
      if (!child) co_return fail(child.error());
      // `child` is a local of this coroutine, so it stays alive until the wait has finished.
      co_return co_await child->wait();
    }());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareChildSpawnAndWait)->Unit(benchmark::kMicrosecond);

}  // namespace
