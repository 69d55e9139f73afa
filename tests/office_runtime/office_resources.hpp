// A resource folder as the application ships it, for the tests that go
// through the cached preparation: the stand-in OfficeCLI with its licence and
// a manifest of their real length and digests, and the shipped Office
// skills. The preparation's process-wide cache is emptied on both ends.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "fakes/block_on.hpp"
#include "office_runtime/manifest.hpp"
#include "office_runtime/office_test_files.hpp"
#include "office_runtime/preparation.hpp"
#include "support/test_paths.hpp"
#include "util/sha256.hpp"

namespace orvane::office_runtime::testing {

inline const std::string kOfficeLicence = "Apache License\nVersion 2.0, January 2004\n";

// Returns the program's path.
inline std::filesystem::path install_office_runtime(const std::filesystem::path& resource_dir) {
  namespace fs = std::filesystem;
  const fs::path folder = resource_dir / "office-runtime" / "linux-x64";
  const std::string program = read(orvane::testing::tests_dir() / "fakes" / "fake_officecli.sh");
  write(folder / "officecli", program);
  fs::permissions(folder / "officecli", fs::perms::owner_all);
  write(resource_dir / "office-runtime" / "LICENSE.OfficeCLI", kOfficeLicence);
  const std::string repository(kSourceRepository);
  nlohmann::json manifest = {{"schemaVersion", 1},
                             {"runtimeVersion", "1.0.27"},
                             {"target", "linux-x64"},
                             {"executable", "officecli"},
                             {"sha256", util::sha256_hex(program)},
                             {"size", program.size()},
                             {"sourceUrl", repository + "/releases/tag/v1.0.27"},
                             {"sourceRepository", repository},
                             {"license", "Apache-2.0"},
                             {"licenseFile", "../LICENSE.OfficeCLI"},
                             {"licenseSha256", util::sha256_hex(kOfficeLicence)},
                             {"autoUpdate", false}};
  write(folder / "office-runtime.json", manifest.dump());
  return folder / "officecli";
}

inline void install_office_skills(const std::filesystem::path& resource_dir) {
  std::filesystem::create_directories(resource_dir);
  std::filesystem::copy(orvane::testing::tests_dir().parent_path() / "resources" / "office-skills",
                        resource_dir / "office-skills", std::filesystem::copy_options::recursive);
}

inline void forget_prepared_runtime(runtime::Runtime& rt) {
  fakes::block_on(rt, []() -> runtime::Task<bool> {
    auto& cache = prepared_runtime_cache();
    auto guard = co_await cache.lock.write();
    cache.value.reset();
    co_return true;
  }());
}

}  // namespace orvane::office_runtime::testing
