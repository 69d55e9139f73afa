// Messages per second through a Channel on the task runtime: 1 or 4
// producers, one consumer, capacity 256 (the write actor's queue).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace orvane::runtime {
namespace {

// Times rounds in which producers send into one bounded channel while a single consumer adds up
// what arrives. The total is split evenly: one producer sends 100,000 values, four send 25,000
// each. Runtime and channel are kept across rounds, and the consumer makes as many receives as
// there are sends.
constexpr int kMessagesPerRound = 100000;

Task<void> produce(Channel<std::uint64_t>& channel, int count) {
  for (int i = 0; i < count; ++i) co_await channel.send(static_cast<std::uint64_t>(i));
}

Task<std::uint64_t> consume(Channel<std::uint64_t>& channel, int count) {
  std::uint64_t sum = 0;
  // An empty receive adds 0 but still uses up a turn, so the loop ends after `count` receives.
  for (int i = 0; i < count; ++i) sum += (co_await channel.receive()).value_or(0);
  co_return sum;
}

void BM_ChannelThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int each = kMessagesPerRound / producers;
  Runtime runtime(4);
  Channel<std::uint64_t> channel(256);
  for (auto _ : state) {
    for (int p = 0; p < producers; ++p) runtime.spawn(produce(channel, each));
    auto sum = asio::co_spawn(runtime.executor(), consume(channel, each * producers), asio::use_future);
    // Blocks until the consumer has finished, which ends the round.
    benchmark::DoNotOptimize(sum.get());
  }
  state.SetItemsProcessed(state.iterations() * each * producers);
}

BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(4)->ArgName("producers")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::runtime
