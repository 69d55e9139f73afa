// The managed skill listing that every "skills_list" call of the agent runs:
// 40 skills of 60 files and 256 KiB each, walked, read, checked and hashed
// afresh. The baseline reads and hashes the same bytes once, so the ratio of
// the two is the listing's own overhead.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skills/procedural/managed_view.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::skills::procedural;

constexpr int kListedSkills = 40;
constexpr int kFiles = 60;
constexpr std::size_t kListedSkillBytes = 256 * 1024;

struct Store {
  Store() {
    std::string pattern = (fs::temp_directory_path() / "orvane-skills-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    context.managed_skills_dir = root / "managed";
    context.skill_roots = {root / "base", context.managed_skills_dir};
    context.review_dir = root / "review";
    std::string filler(kListedSkillBytes / kFiles, 'x');
    for (int s = 0; s < kListedSkills; ++s) {
      fs::path dir = context.managed_skills_dir / ("skill-" + std::to_string(s));
      fs::create_directories(dir / "references");
      for (int f = 0; f < kFiles; ++f) {
        fs::path file = f == 0 ? dir / "SKILL.md" : dir / "references" / ("ref-" + std::to_string(f) + ".md");
        std::string text = f == 0 ? "---\nname: Skill " + std::to_string(s) + "\ndescription: d\n---\n" + filler : filler;
        std::ofstream(file, std::ios::binary) << text;
        files.push_back(file);
      }
    }
  }
  ~Store() { fs::remove_all(root); }

  fs::path root;
  SkillToolContext context;
  std::vector<fs::path> files;
};

Store& store() {
  static Store s;
  return s;
}

void BM_ManagedSkillsList(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto listed = managed_skills_list(s.context, std::nullopt);
    if (!listed || listed->size() != kListedSkills) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  state.SetBytesProcessed(state.iterations() * kListedSkills * static_cast<std::int64_t>(kListedSkillBytes));
}
BENCHMARK(BM_ManagedSkillsList)->Unit(benchmark::kMillisecond);

// The same bytes read and hashed once, file by file.
void BM_ReadAndHashBaseline(benchmark::State& state) {
  Store& s = store();
  std::string buffer(64 * 1024, '\0');
  for (auto _ : state) {
    orvane::util::Sha256 digest;
    for (const auto& file : s.files) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      ::close(fd);
    }
    benchmark::DoNotOptimize(digest.finish_hex());
  }
  state.SetBytesProcessed(state.iterations() * kListedSkills * static_cast<std::int64_t>(kListedSkillBytes));
}
BENCHMARK(BM_ReadAndHashBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
