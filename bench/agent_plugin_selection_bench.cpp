// The plugin selection every agent binding runs: 20 installed skills of 1 MiB
// each, walked, checked and fingerprinted, with the snapshot hashed over them.
// The baseline reads and hashes the same bytes once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "agent_runtime/service.hpp"
#include "bench_support.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_shell.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "support/test_paths.hpp"
#include "tools/registry/default_tool_registry.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// These sizes multiply out to 20 × 4 = 80 files of 262,144 filler bytes each; kSkillBytes must
// stay divisible by kFilesPerSkill, or the division drops bytes that the byte rates still count.
constexpr int kSkills = 20;
constexpr int kFilesPerSkill = 4;
constexpr std::size_t kSkillBytes = 1024 * 1024;

// The environment variables are set before the service is created, and the skills are on disk
// before anything is timed. Members are destroyed in reverse order, so the service goes first,
// then the storage, and the runtime last.
struct Installed {
  Installed() {
    logging::install(logging::Filter::parse_or_default("error"), {});
    root = bench::fresh_dir();
    ::setenv("HOME", root.c_str(), 1);
    // The build's agent runtime and the source tree's Office skills.
    const auto resources = root / "resources";
    fs::create_directories(resources);
    fs::create_directory_symlink(testing::binary_path().parent_path() / "resources" / "agent-runtime",
                                 resources / "agent-runtime");
    fs::create_directory_symlink(testing::tests_dir().parent_path() / "resources" / "office-skills",
                                 resources / "office-skills");
    ::setenv("ORVANE_RESOURCE_DIR", resources.c_str(), 1);
    shell.data_dir = root / "data";
    const std::string filler(kSkillBytes / kFilesPerSkill, 'x');
    for (int s = 0; s < kSkills; ++s) {
      const auto dir = shell.data_dir / "skills" / ("skill-" + std::to_string(s));
      fs::create_directories(dir / "references");
      for (int f = 0; f < kFilesPerSkill; ++f) {
        const auto file = f == 0 ? dir / "SKILL.md" : dir / "references" / ("ref-" + std::to_string(f) + ".md");
        // The temporary stream closes at the end of this statement, so each file is complete
        // before the next begins. Only SKILL.md gets the front matter, 37 bytes for skill-0, on
        // top of its filler.
        std::ofstream(file, std::ios::binary)
            << (f == 0 ? "---\nname: skill-" + std::to_string(s) + "\ndescription: d\n---\n" : std::string()) << filler;
        files.push_back(file);
      }
    }
    storage = *fakes::block_on(rt, storage::StorageEngine::init(root / "db"));
    service = agent_runtime::service::AgentRuntimeService::create({rt, shell}, storage, nullptr, nullptr,
                                                                  tools::registry::DefaultToolRegistry::create());
  }

  runtime::Runtime rt{2, 2};
  testing::FakeShell shell;
  fs::path root;
  std::vector<fs::path> files;
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<agent_runtime::service::AgentRuntimeService> service;
};

// Built on the first call and shared by both benchmarks, which call it ahead of their loops so
// that the setup is not timed.
Installed& installed() {
  static Installed s;
  return s;
}

void BM_ResolvePluginSelection(benchmark::State& state) {
  Installed& s = installed();
  for (auto _ : state) {
    auto selection = fakes::block_on(s.rt, s.service->resolve_plugin_selection({}));
    if (!selection) {
      state.SkipWithError(selection.error().display().c_str());
      break;
    }
    // A lower bound, not an equality, because the resource folder also offers the Office skills.
    if (selection->skill_paths.size() < kSkills) state.SkipWithError("the installed skills were not found");
    benchmark::DoNotOptimize(selection);
  }
  // 20 × 1,048,576 = 20,971,520 bytes per iteration, front matter left out. The baseline uses the
  // same figure, so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * kSkills * static_cast<std::int64_t>(kSkillBytes));
}
BENCHMARK(BM_ResolvePluginSelection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndHashSkillsBaseline(benchmark::State& state) {
  Installed& s = installed();
  // Allocated once, outside the timing. A 262,144-byte reference file fills it four times.
  std::string buffer(64 * 1024, '\0');
  for (auto _ : state) {
    // One digest runs across all the files in order, started afresh for each iteration.
    util::Sha256 digest;
    for (const auto& file : s.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      // Only the n bytes just read are hashed, so leftovers of an earlier read never enter the
      // digest.
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      ::close(fd);
    }
    benchmark::DoNotOptimize(digest.finish_hex());
  }
  state.SetBytesProcessed(state.iterations() * kSkills * static_cast<std::int64_t>(kSkillBytes));
}
BENCHMARK(BM_ReadAndHashSkillsBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
