// MCP over stdio against plain pipes moving the same bytes: tool calls per
// second through the registry to the scripted echo server (baseline: one line
// written to `cat` and read back), and receiving 1 MiB frames (baseline: the
// same lines read raw from a pipe). Compare each pair as a ratio.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "fakes/block_on.hpp"
#include "mcp/manager.hpp"
#include "mcp/sdk_client/sdk_client.hpp"
#include "support/test_paths.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

using namespace orvane;
using nlohmann::json;

std::string scripted_js() { return (testing::tests_dir() / "mcp" / "peers" / "scripted_server.mjs").string(); }

const json kArguments = {{"message", "hello from the benchmark"}};

void BM_McpToolCallThroughRegistry(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  auto registry = tools::registry::DefaultToolRegistry::create();
  mcp::sdk_client::SdkClientOptions options;
  options.resolver.blocking = rt.blocking().get_executor();
  mcp::McpManager manager(registry, mcp::sdk_client::sdk_client_factory(options));
  mcp::McpServerConfig config{"bench", mcp::StdioTransport{"node", {scripted_js(), "names", "echo"}, std::nullopt},
                              false};
  auto activation = fakes::block_on(rt, manager.prepare_server_activation(config));
  if (!activation || !fakes::block_on(rt, manager.commit_server_activation(std::move(*activation)))) {
    state.SkipWithError("scripted server did not start");
    return;
  }
  for (auto _ : state) {
    auto result = fakes::block_on(rt, registry->execute("mcp__bench__echo", "c", kArguments));
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  (void)fakes::block_on(rt, manager.disconnect_server("bench"));
}
BENCHMARK(BM_McpToolCallThroughRegistry)->UseRealTime();

// One request-sized line through `cat` and back: the pipe round trip alone.
void BM_PipeRoundTripBaseline(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  runtime::ChildSpec spec{.program = "cat"};
  spec.stdin_mode = spec.stdout_mode = runtime::Stdio::Pipe;
  auto child = runtime::Child::spawn(rt.executor(), spec);
  const std::string line =
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "echo"}, {"arguments", kArguments}}}}
          .dump() +
      "\n";
  auto round_trip = [&]() -> runtime::Task<bool> {
    if (!co_await child->write_stdin(line)) co_return false;
    auto back = co_await child->read_line(runtime::OutputStream::Stdout);
    co_return back && *back;
  };
  for (auto _ : state) benchmark::DoNotOptimize(fakes::block_on(rt, round_trip()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipeRoundTripBaseline)->UseRealTime();

constexpr std::size_t kFrame = 1u << 20;
constexpr int kFrames = 400;

void BM_McpReceive1MiBFrames(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  for (auto _ : state) {
    state.PauseTiming();
    runtime::ChildSpec spec{.program = "node", .args = {scripted_js(), "flood", std::to_string(kFrame), std::to_string(kFrames)}};
    auto spawned = mcp::sdk_client::BoundedStdioTransport::spawn(rt.executor(), spec, {});
    (void)fakes::block_on(rt, spawned->transport->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    state.ResumeTiming();
    auto receive_all = [&]() -> runtime::Task<int> {
      int got = 0;
      while (got < kFrames && co_await spawned->transport->receive()) ++got;
      co_return got;
    };
    benchmark::DoNotOptimize(fakes::block_on(rt, receive_all()));
    state.PauseTiming();
    (void)fakes::block_on(rt, spawned->transport->close());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFrames * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_McpReceive1MiBFrames)->UseRealTime()->Iterations(3);

// The same lines from the same writer, read raw from the pipe.
void BM_PipeReceiveBaseline(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  for (auto _ : state) {
    state.PauseTiming();
    runtime::ChildSpec spec{.program = "node",
                            .args = {scripted_js(), "flood", std::to_string(kFrame), std::to_string(kFrames)}};
    spec.stdin_mode = spec.stdout_mode = runtime::Stdio::Pipe;
    auto child = runtime::Child::spawn(rt.executor(), spec);
    const std::string start =
        json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n";
    (void)fakes::block_on(rt, child->write_stdin(start));
    state.ResumeTiming();
    auto read_all = [&]() -> runtime::Task<std::size_t> {
      std::size_t bytes = 0;
      while (bytes < kFrames * kFrame) {
        auto chunk = co_await child->read_some(runtime::OutputStream::Stdout);
        if (!chunk || chunk->empty()) break;
        bytes += chunk->size();
      }
      co_return bytes;
    };
    benchmark::DoNotOptimize(fakes::block_on(rt, read_all()));
    state.PauseTiming();
    child->kill();
    (void)fakes::block_on(rt, child->wait());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFrames * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_PipeReceiveBaseline)->UseRealTime()->Iterations(3);

}  // namespace
