// MCP over stdio against a plain pipe moving the same bytes: tool calls per
// second through the registry to the scripted echo server, against one
// request-sized line written to `cat` and read back. Compare the pair as a ratio.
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
                              false, std::nullopt, mcp::McpToolSecurityPolicy::AllAsk};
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
  runtime::ChildSpec spec;
  spec.program = "cat";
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

}  // namespace
