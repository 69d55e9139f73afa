// agent_package_list, which the plugins page asks for on every reload: the
// list answered from the kept copy (nothing it was read from changed) against
// the same list read by a run of the package bridge on the managed Node
// runtime (every iteration raises the package generation, so nothing is kept).
// One local package is installed, so the list is one the service may keep.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fstream>

#include "agent_runtime/service.hpp"
#include "bench_support.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_shell.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "support/test_paths.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

struct Listed {
  Listed() {
    logging::install(logging::Filter::parse_or_default("error"), {});
    root = bench::fresh_dir();
    ::setenv("HOME", root.c_str(), 1);
    const auto resources = root / "resources";
    fs::create_directories(resources);
    const auto built = testing::binary_path().parent_path() / "resources";
    for (const char* part : {"agent-runtime", "platform-node-runtime"})
      fs::create_directory_symlink(built / part, resources / part);
    ::setenv("ORVANE_RESOURCE_DIR", resources.c_str(), 1);
    shell.data_dir = root / "data";
    const auto package = root / "local-package";
    fs::create_directories(package);
    std::ofstream(package / "package.json") << R"({"name":"bench-package","version":"1.0.0"})";
    storage = *fakes::block_on(rt, storage::StorageEngine::init(root / "db"));
    service = agent_runtime::service::AgentRuntimeService::create({rt, shell}, storage, nullptr, nullptr,
                                                                  tools::registry::DefaultToolRegistry::create());
    auto installed = fakes::block_on(
        rt, service->install_package({package.string(), agent_runtime::packages::PackageScope::User, std::nullopt, true}));
    if (!installed) error = installed.error().display();
  }

  runtime::Runtime rt{2, 2};
  testing::FakeShell shell;
  fs::path root;
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<agent_runtime::service::AgentRuntimeService> service;
  std::string error;
};

Listed& listed() {
  static Listed s;
  return s;
}

void list_once(benchmark::State& state, Listed& s) {
  auto records = fakes::block_on(s.rt, s.service->list_packages(std::nullopt));
  if (!records) state.SkipWithError(records.error().display().c_str());
  else if (records->size() != 1) state.SkipWithError("the installed package is not listed");
  benchmark::DoNotOptimize(records);
}

void BM_AgentPackageListBridge(benchmark::State& state) {
  Listed& s = listed();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    s.service->note_package_change();
    list_once(state, s);
  }
}
BENCHMARK(BM_AgentPackageListBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_AgentPackageListKept(benchmark::State& state) {
  Listed& s = listed();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  list_once(state, s);
  for (auto _ : state) list_once(state, s);
}
BENCHMARK(BM_AgentPackageListKept)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
