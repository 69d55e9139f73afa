// What every agent binding pays for installed plugins: the enabled-plugin
// snapshot over 5 enabled plugins of 20 MiB each whose projections already
// exist (each call re-checks every owned file against its lock). The
// baseline reads and hashes the same 100 MiB once; the ratio of the two is
// the overhead of the checks and the projection bookkeeping.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_support.hpp"
#include "plugin_market/agent_snapshot.hpp"
#include "plugin_market/store.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = orvane::plugin_market;

constexpr int kPlugins = 5;
constexpr int kFilesPerPlugin = 20;
constexpr std::size_t kFileBytes = 1024 * 1024;

struct InstalledPlugins {
  fs::path data;
  std::vector<fs::path> files;

  InstalledPlugins() : data(orvane::bench::fresh_dir()) {
    for (int p = 0; p < kPlugins; ++p) {
      pm::PluginInstallLock lock;
      lock.plugin_id = "plugin-" + std::to_string(p) + "@bench";
      lock.name = "plugin-" + std::to_string(p);
      lock.version = "1.0.0";
      lock.enabled = true;
      lock.installed_at = lock.updated_at = "2026-01-01T00:00:00+00:00";
      lock.components = {{pm::PluginComponentKind::Skill, "./skills/", kFilesPerPlugin, true}};
      const fs::path dir = pm::installed_plugins_root(data) / lock.name;
      for (int f = 0; f < kFilesPerPlugin; ++f) {
        const std::string relative = "skills/s" + std::to_string(f) + "/SKILL.md";
        std::string bytes(kFileBytes, static_cast<char>('a' + (p + f) % 26));
        fs::create_directories((dir / relative).parent_path());
        std::ofstream(dir / relative, std::ios::binary) << bytes;
        lock.files.push_back({relative, orvane::util::sha256_hex(bytes), bytes.size()});
        files.push_back(dir / relative);
      }
      if (!pm::write_json_atomic(dir / pm::kLockFileName, pm::ordered_json(lock))) std::abort();
    }
    if (!pm::enabled_agent_plugin_snapshot(data)) std::abort();  // projections made once
  }
  ~InstalledPlugins() { fs::remove_all(data); }
};

InstalledPlugins& installed_plugins() {
  static InstalledPlugins once;
  return once;
}

void BM_EnabledPluginSnapshot(benchmark::State& state) {
  auto& fixture = installed_plugins();
  for (auto _ : state) {
    auto snapshot = pm::enabled_agent_plugin_snapshot(fixture.data);
    if (!snapshot) state.SkipWithError(snapshot.error().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(state.iterations() * kPlugins * kFilesPerPlugin * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_EnabledPluginSnapshot)->Unit(benchmark::kMillisecond);

void BM_Sha256OfTheSameBytesOnce(benchmark::State& state) {
  auto& fixture = installed_plugins();
  for (auto _ : state)
    for (const auto& file : fixture.files) benchmark::DoNotOptimize(orvane::util::sha256_file_hex(file));
  state.SetBytesProcessed(state.iterations() * kPlugins * kFilesPerPlugin * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_Sha256OfTheSameBytesOnce)->Unit(benchmark::kMillisecond);

}  // namespace
