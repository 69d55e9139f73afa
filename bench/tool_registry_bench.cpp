// The registry's per-call cost with 500 registered tools (half the names
// need a hashed alias). to_llm_format hands out the shared list; beside it,
// what handing a copy of 500 ready schemas through the same runtime costs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "fakes/block_on.hpp"
#include "tools/handler.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

using namespace orvane;
using tools::Json;

// BM_ExecuteDispatch calls tools 250 and 251 by name, so this count must stay above 251.
constexpr int kTools = 500;

// Registers the tools one after another, waiting for each. Even numbers get a plain name, such as
// "builtin_tool_250"; odd ones get an MCP source and a name with dots and a space, such as
// "mcp.server.tool 251". BM_ExecuteDispatch spells out these two names, so prefixes and numbering
// must change together with it.
std::shared_ptr<tools::registry::DefaultToolRegistry> filled_registry(runtime::Runtime& rt) {
  auto registry = tools::registry::DefaultToolRegistry::create();
  for (int i = 0; i < kTools; ++i) {
    tools::RegisteredTool tool;
    tool.name = (i % 2 ? "mcp.server.tool " : "builtin_tool_") + std::to_string(i);
    tool.description = "benchmark tool " + std::to_string(i);
    tool.parameters = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}}})");
    if (i % 2) tool.source = tools::ToolSource::mcp("server");
    // Hands the arguments straight back, so an execute call times the dispatch rather than any
    // tool work.
    tool.handler = tools::handler::make_handler([](Json args) -> runtime::Task<Result<Json>> { co_return args; });
    (void)fakes::block_on(rt, registry->register_tool(std::move(tool)));
  }
  return registry;
}

void BM_ToLlmFormat(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  auto registry = filled_registry(rt);
  for (auto _ : state) {
    auto schemas = fakes::block_on(rt, registry->to_llm_format());
    benchmark::DoNotOptimize(schemas);
  }
}
BENCHMARK(BM_ToLlmFormat)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CopyReadySchemas(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  auto ready = fakes::block_on(rt, filled_registry(rt)->to_llm_format());
  if (!ready) return state.SkipWithError("no schemas");
  for (auto _ : state) {
    // The lambda captures nothing and takes the list by reference: the coroutine reads from
    // `ready`, which outlives the loop, and co_return of a const reference makes the copy being
    // measured.
    auto schemas = fakes::block_on(rt, [](const std::vector<tools::LlmToolSchema>& from)
                                           -> runtime::Task<Result<std::vector<tools::LlmToolSchema>>> {
      co_return from;
    }(**ready));
    benchmark::DoNotOptimize(schemas);
  }
}
BENCHMARK(BM_CopyReadySchemas)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ExecuteDispatch(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  auto registry = filled_registry(rt);
  // By internal name and by hashed alias: the alias path also resolves.
  const std::string name = state.range(0) ? tools::registry::llm_alias_for_internal_id("mcp.server.tool 251")
                                          : "builtin_tool_250";
  // The alias is built before the loop, so that step is not part of the time for Arg(1).
  for (auto _ : state) {
    auto result = fakes::block_on(rt, registry->execute(name, "call", Json::object()));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecuteDispatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
