// Start-up on an existing data directory, from the first phase to the
// hand-over, with no stored tool capabilities and with 500: the same start at
// two catalogue sizes. One start runs before timing, as the restart after the
// tools were registered (it marks them as not registered); the timed starts
// are the ones after it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_shell.hpp"
#include "logging/logger.hpp"
#include "startup/startup_task.hpp"
#include "storage/engine.hpp"
#include "tools/handler.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

using namespace orvane;
using tools::Json;

using bench::fresh_dir;

void store_tools(runtime::Runtime& rt, const std::filesystem::path& dir, int count) {
  auto engine = *fakes::block_on(rt, storage::StorageEngine::init(dir));
  auto registry = tools::registry::DefaultToolRegistry::create();
  (void)fakes::block_on(rt, registry->attach_capability_storage(engine));
  for (int i = 0; i < count; ++i) {
    tools::RegisteredTool tool;
    tool.name = "stored_tool_" + std::to_string(i);
    tool.description = "stored tool " + std::to_string(i);
    tool.parameters = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
    tool.source = tools::ToolSource::from("builtin.bench");
    tool.handler = tools::handler::make_handler([](Json args) -> runtime::Task<Result<Json>> { co_return args; });
    (void)fakes::block_on(rt, registry->register_tool(std::move(tool)));
  }
}

bool start(runtime::Runtime& rt, testing::FakeShell& shell, const std::filesystem::path& dir) {
  app::AppState state;
  return fakes::block_on(rt, startup::run_startup_task({shell, state, rt, dir, std::nullopt, nullptr}));
}

void BM_StartupToHandOver(benchmark::State& state) {
  logging::install(logging::Filter::parse_or_default("error"), {});
  // The shell outlives the runtime: tasks the starts left on it still use it.
  testing::FakeShell shell;
  runtime::Runtime rt(2, 1);
  const auto dir = fresh_dir();
  store_tools(rt, dir, static_cast<int>(state.range(0)));
  if (!start(rt, shell, dir)) state.SkipWithError("start-up stopped");
  for (auto _ : state)
    if (!start(rt, shell, dir)) state.SkipWithError("start-up stopped");
  std::filesystem::remove_all(dir);
}
// Each start leaves its settings refresh loop asleep on the runtime; a fixed
// count keeps that small.
BENCHMARK(BM_StartupToHandOver)->Arg(0)->Arg(500)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
