// The installed-release check a status poll runs, with a 32 MiB executable
// listed in the manifest: with the digest cache a poll keeps between calls,
// and without it (every file hashed), each against one SHA-256 of the same
// 32 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "bench_support.hpp"
#include "im_runtime/manager/installation.hpp"
#include "support/test_paths.hpp"
#include "util/sha256.hpp"

namespace orvane::im_runtime::manager {
namespace {

namespace fs = std::filesystem;
// 32 shifted left by 20 bits is 33,554,432 bytes.
constexpr std::size_t kExecutableBytes = 32u << 20;

// The size is exact: the 12 characters of the head count towards it, and the last 'x' is replaced
// by the line feed. Everything after the first line is one shell comment, so the script does
// nothing if it is run.
std::string executable_bytes() {
  std::string bytes = "#!/bin/sh\n# ";
  bytes.resize(kExecutableBytes, 'x');
  bytes.back() = '\n';
  return bytes;
}

// A packed release with the 32 MiB executable, installed once.
struct Installed {
  fs::path root = bench::fresh_dir();
  fs::path resource_dir, runtime_dir;
  Installed() {
    const fs::path executable = root / "cc-connect";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the pack script reads it.
    std::ofstream(executable, std::ios::binary) << executable_bytes();
    const fs::path repo = orvane::testing::tests_dir().parent_path();
    // The script's arguments are, in order, the executable, the bridge module and the output
    // folder; resource_dir below lies inside that last one.
    const std::string command = (repo / "scripts" / "pack-im-runtime.sh").string() + " '" + executable.string() +
                                "' '" + (repo / "tests" / "fakes" / "cc_connect" / "orvane-acp-bridge.mjs").string() +
                                "' '" + (root / "resources").string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    resource_dir = root / "resources" / "im-runtime";
    runtime_dir = root / "im-runtime" / "runtime";
    // Used for the installation only. Each benchmark brings its own digests, so neither starts
    // with what was cached here.
    FileDigests digests;
    if (!install_runtime(resource_dir, runtime_dir, digests)) std::abort();
  }
  ~Installed() { fs::remove_all(root); }
};

void BM_ImRuntimeInstalledCheckCached(benchmark::State& bench) {
  Installed installed;
  // Lives across the iterations: the first one finds it empty and has to hash, and its cost is
  // averaged in with the later ones.
  FileDigests digests;
  for (auto _ : bench) {
    auto current = official_runtime_installed(installed.resource_dir, installed.runtime_dir, digests);
    // Covers both a check that failed with an error and one that answered false.
    if (!current || !*current) bench.SkipWithError("the installed release does not verify");
  }
}
BENCHMARK(BM_ImRuntimeInstalledCheckCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImRuntimeInstalledCheckUncached(benchmark::State& bench) {
  Installed installed;
  for (auto _ : bench) {
    // Made inside the loop, so that no digest carries over from the iteration before.
    FileDigests digests;
    auto current = official_runtime_installed(installed.resource_dir, installed.runtime_dir, digests);
    if (!current || !*current) bench.SkipWithError("the installed release does not verify");
  }
}
BENCHMARK(BM_ImRuntimeInstalledCheckUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256Of32MiB(benchmark::State& bench) {
  // Built before the loop and hashed from memory, so this baseline holds no file reading, which
  // the uncached check does include.
  const std::string bytes = executable_bytes();
  for (auto _ : bench) benchmark::DoNotOptimize(util::sha256_hex(bytes));
}
BENCHMARK(BM_Sha256Of32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::im_runtime::manager
