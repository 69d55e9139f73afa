// The OfficeCLI preparation against a resource folder holding the stand-in
// OfficeCLI, its licence and a manifest with their real length and digests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "fakes/block_on.hpp"
#include "office_runtime/manifest.hpp"
#include "office_runtime/office_test_files.hpp"
#include "office_runtime/preparation.hpp"
#include "office_runtime/stage_timing.hpp"
#include "runtime/runtime.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "util/sha256.hpp"

namespace orvane::office_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using orvane::testing::ScopedEnv;
using namespace office_runtime::testing;

// Prepares a runtime from a temporary folder and compares the outcome, a record or an error code,
// as single parts of the manifest, licence and program are changed. The tests use install to write
// a valid runtime, then alter it and read prepare_error. They pass the folder directly to the
// uncached function, except for the caching test, which names it through the environment and must
// empty the process-wide cache when done. A separate test at the end covers the other timing
// stages.
constexpr const char* kTarget = "linux-x64";
const std::string kLicenseText = "Apache License\nVersion 2.0, January 2004\n";

class PreparationTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "office-runtime"; }
  fs::path program() const { return root() / kTarget / "officecli"; }

  // A complete runtime under `runtime_root` and its manifest.
  ordered_json install(const fs::path& runtime_root) {
    fs::path exe = runtime_root / kTarget / "officecli";
    write(exe, read(orvane::testing::tests_dir() / "fakes" / "fake_officecli.sh"));
    // Writing the file does not make it executable, and preparation refuses a program without an
    // execute bit.
    fs::permissions(exe, fs::perms::owner_all);
    write(runtime_root / "LICENSE.OfficeCLI", kLicenseText);
    // The bytes are read back from disk, so the digest and size describe the file that preparation
    // will see.
    std::string bytes = read(exe);
    // licenseFile is relative to the manifest's own folder: from linux-x64, the leading ../
    // reaches the licence in runtime_root.
    ordered_json manifest = {
        {"schemaVersion", 1},
        {"runtimeVersion", "1.0.27"},
        {"target", kTarget},
        {"executable", "officecli"},
        {"sha256", util::sha256_hex(bytes)},
        {"size", bytes.size()},
        {"sourceUrl", std::string(kSourceRepository) + "/releases/tag/v1.0.27"},
        {"sourceRepository", kSourceRepository},
        {"license", "Apache-2.0"},
        {"licenseFile", "../LICENSE.OfficeCLI"},
        {"licenseSha256", util::sha256_hex(kLicenseText)},
        {"autoUpdate", false},
    };
    write_manifest(runtime_root, manifest.dump());
    return manifest;
  }

  static void write_manifest(const fs::path& runtime_root, const std::string& text) {
    write(runtime_root / kTarget / "office-runtime.json", text);
  }

  Result<PreparedOfficeRuntime> prepare(std::string target = kTarget) {
    // The folder passed is dir_, not root(), because the function itself tries office-runtime and
    // then resources/office-runtime beneath it.
    return fakes::block_on(rt_, prepare_office_runtime_in(dir_, std::move(target)));
  }

  std::string prepare_error(std::string target = kTarget) {
    auto result = prepare(std::move(target));
    // Success becomes a word of its own, so one string comparison serves both accepted and refused
    // runtimes.
    return result ? "success" : result.error().display();
  }

  runtime::Runtime rt_{2, 1};
  // This must be declared before dir_, which is initialised from its path.
  orvane::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(PreparationTest, CompleteRuntimeGivesItsRecord) {
  install(root());
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(*prepared, (PreparedOfficeRuntime{program(), "1.0.27", kTarget}));
}

TEST_F(PreparationTest, ManifestRulesAreChecked) {
  auto base = install(root());
  // The digest has 64 hexadecimal digits. Dropping the first leaves 63, while putting "g" in its
  // place keeps 64 with one invalid digit, so the length and alphabet rules are tested apart.
  std::string hash = base["sha256"];
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
    std::string expected;
  } cases[] = {
      {"autoUpdate true", [](auto& m) { m["autoUpdate"] = true; }, "office_runtime_manifest_invalid"},
      {"autoUpdate missing", [](auto& m) { m.erase("autoUpdate"); }, "office_runtime_manifest_invalid"},
      {"licence file without ../", [](auto& m) { m["licenseFile"] = "LICENSE.OfficeCLI"; },
       "office_runtime_manifest_invalid"},
      {"schema 2", [](auto& m) { m["schemaVersion"] = 2; }, "office_runtime_manifest_invalid"},
      {"size as string", [](auto& m) { m["size"] = std::to_string(m["size"].template get<std::uint64_t>()); },
       "office_runtime_manifest_invalid"},
      {"sha256 of 63 digits", [&](auto& m) { m["sha256"] = hash.substr(1); }, "office_runtime_manifest_invalid"},
      {"sha256 beyond f", [&](auto& m) { m["sha256"] = "g" + hash.substr(1); }, "office_runtime_manifest_invalid"},
      {"source url is the repository", [](auto& m) { m["sourceUrl"] = kSourceRepository; },
       "office_runtime_manifest_invalid"},
      {"other repository", [](auto& m) { m["sourceRepository"] = "https://example.org/officecli"; },
       "office_runtime_manifest_invalid"},
      {"licence identifier", [](auto& m) { m["license"] = "MIT"; }, "office_runtime_manifest_invalid"},
      {"macOS target", [](auto& m) { m["target"] = "darwin-arm64"; }, "office_runtime_manifest_invalid"},
      {"absolute executable", [](auto& m) { m["executable"] = "/bin/sh"; }, "office_runtime_manifest_invalid"},
      {"escaping executable", [](auto& m) { m["executable"] = "../officecli"; }, "office_runtime_manifest_invalid"},
      {"hidden executable", [](auto& m) { m["executable"] = "./officecli"; }, "office_runtime_manifest_invalid"},
      {"extra key", [](auto& m) { m["channel"] = "stable"; }, "success"},
      {"upper-case digests", [](auto& m) {
         // The files are unchanged, so success means that digests are compared without regard to
         // letter case.
         m["sha256"] = upper(m["sha256"]);
         m["licenseSha256"] = upper(m["licenseSha256"]);
       }, "success"},
      {"empty runtime version", [](auto& m) { m["runtimeVersion"] = ""; }, "success"},
      {"unknown version", [](auto& m) { m["runtimeVersion"] = "9.9.9"; }, "office_runtime_version_mismatch"},
  };
  // Only the manifest is rewritten, while the program and licence stay valid, so each result comes
  // from the one change. Version 9.9.9 passes the manifest rules and fails later against the
  // program's own answer, hence its different code; an empty version is accepted.
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up from one case to the next.
    auto manifest = base;
    c.change(manifest);
    write_manifest(root(), manifest.dump());
    EXPECT_EQ(prepare_error(), c.expected) << c.name;
  }

  std::string repeated = base.dump();
  // A JSON object in memory cannot hold a key twice, so the text is edited just before its closing
  // brace: false} becomes false,"autoUpdate":false}. The repeated value is itself valid, which
  // leaves the repetition as the only reason for refusal.
  repeated.insert(repeated.size() - 1, R"(,"autoUpdate":false)");
  write_manifest(root(), repeated);
  EXPECT_EQ(prepare_error(), "office_runtime_manifest_invalid") << "repeated key";
  write_manifest(root(), "{not json");
  EXPECT_EQ(prepare_error(), "office_runtime_manifest_invalid") << "bad JSON";
}

TEST_F(PreparationTest, RootAndTargetChoice) {
  EXPECT_EQ(prepare_error(), "office_runtime_manifest_missing") << "no runtime at all";

  // Only the second place holds a runtime at this point. It stays there when the first is filled
  // below, so the later result proves precedence and not mere presence.
  install(dir_ / "resources" / "office-runtime");
  auto second_root = prepare();
  ASSERT_TRUE(second_root) << second_root.error().display();
  EXPECT_EQ(second_root->executable, dir_ / "resources" / "office-runtime" / kTarget / "officecli");

  install(root());
  auto first_root = prepare();
  ASSERT_TRUE(first_root) << first_root.error().display();
  EXPECT_EQ(first_root->executable, program());

  // A valid runtime is present, and the answer still concerns the target name rather than a
  // missing manifest.
  EXPECT_EQ(prepare_error("unsupported"), "office_runtime_unsupported_target");
}

TEST_F(PreparationTest, ProgramAndLicenceFilesAreChecked) {
  auto manifest = install(root());
  std::string original = read(program());

  // Licence and program are both wrong here, and the licence is reported. Once it is restored, the
  // same program gives the size error, which fixes the order of the two checks.
  write(root() / "LICENSE.OfficeCLI", "another licence");
  write(program(), original + "tampered");
  EXPECT_EQ(prepare_error(), "office_runtime_license_mismatch");
  write(root() / "LICENSE.OfficeCLI", kLicenseText);
  EXPECT_EQ(prepare_error(), "office_runtime_size_mismatch");

  std::string same_length = original;
  // Flipping the lowest bit of the second last byte changes the digest but not the length, so the
  // size check lets it through.
  same_length[same_length.size() - 2] ^= 1;
  write(program(), same_length);
  EXPECT_EQ(prepare_error(), "office_runtime_hash_mismatch");

  write(program(), original);
  // fs::permissions replaces the whole mode by default, so this removes every execute bit while
  // the content is valid again.
  fs::permissions(program(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(prepare_error(), "office_runtime_not_executable");
  // The owner has no execute bit here; the one given to the group is enough for the check.
  fs::permissions(program(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_exec);
  EXPECT_EQ(prepare_error(), "success") << "group execute alone";

  {
    // The inner block limits the variable to this one call. A program that fails to report its
    // version gets the same code as one that reports another version.
    ScopedEnv exit_code("FAKE_OFFICECLI_EXIT", "1");
    EXPECT_EQ(prepare_error(), "office_runtime_version_mismatch") << "--version exits 1";
  }
  fs::remove(root() / "LICENSE.OfficeCLI");
  EXPECT_EQ(prepare_error(), "office_runtime_license_missing");
  // The licence has to be back before the program is removed, since its absence would otherwise be
  // reported first.
  write(root() / "LICENSE.OfficeCLI", kLicenseText);
  fs::remove(program());
  EXPECT_EQ(prepare_error(), "office_runtime_binary_missing");
}

TEST_F(PreparationTest, ShippedResourcesHaveNoOfficeCli) {
  // This looks in the repository's own resources folder, so placing an OfficeCLI runtime there
  // makes the test fail.
  auto shipped = fakes::block_on(
      rt_, prepare_office_runtime_in(orvane::testing::tests_dir().parent_path() / "resources", kTarget));
  ASSERT_FALSE(shipped);
  EXPECT_EQ(shipped.error().display(), "office_runtime_manifest_missing");
}

TEST_F(PreparationTest, CachedPreparationStartsNothingTheSecondTime) {
  // prepare_office_runtime takes no folder, so the variable is what leads it to the test's files.
  ScopedEnv resources("ORVANE_RESOURCE_DIR", dir_.string());
  ScopedEnv record("FAKE_OFFICECLI_RECORD", (dir_ / "runs.log").string());
  auto logs = orvane::testing::capture_logs();

  // The expected failure relies on an empty cache at the start, because this fixture does not
  // clear it in a SetUp. A record left by another test would be returned as a success.
  auto missing = fakes::block_on(rt_, prepare_office_runtime());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "office_runtime_manifest_missing");
  EXPECT_TRUE(logs->with_message("Office runtime stage timing").empty()) << "a failure logs no stage";

  install(root());
  // The failure above was not kept: once the files exist, the same call performs the full
  // preparation.
  auto first = fakes::block_on(rt_, prepare_office_runtime());
  ASSERT_TRUE(first) << first.error().display();
  std::string runs_after_first = read(dir_ / "runs.log");
  EXPECT_NE(runs_after_first.find("arg:--version"), std::string::npos) << "the checks ran again";

  // With the program gone, a renewed check would give office_runtime_binary_missing. The second
  // call can succeed only from the cached record.
  fs::remove(program());
  auto second = fakes::block_on(rt_, prepare_office_runtime());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read(dir_ / "runs.log"), runs_after_first) << "no process started";

  auto stages = logs->with_message("Office runtime stage timing");
  // Three calls were made but two entries are expected, since the failed one logged nothing. Entry
  // 0 is the full preparation and entry 1 the cache hit.
  ASSERT_EQ(stages.size(), 2u);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(stages[i].text("event"), "office_runtime.stage_timing");
    EXPECT_EQ(stages[i].text("stage"), "prepare");
    EXPECT_EQ(stages[i].text("cache_hit"), i == 0 ? "false" : "true");
  }

  // Leave the process-wide cache as other tests expect to find it.
  fakes::block_on(rt_, [&]() -> runtime::Task<bool> {
    auto& cache = prepared_runtime_cache();
    // The guard holds the write lock until the coroutine ends, so the value is reset while no
    // other task is using it.
    auto guard = co_await cache.lock.write();
    cache.value.reset();
    co_return true;
  }());
}

TEST(StageTimingTest, ParseCacheHitAndModelStages) {
  auto logs = orvane::testing::capture_logs();
  // Both functions log under the same message as the preparation and differ in the stage field. A
  // parse cache hit is logged with zero elapsed time, while the model stage logs the milliseconds
  // it is given and counts as no cache hit.
  record_parse_cache_hit();
  record_model_stage(42);
  auto stages = logs->with_message("Office runtime stage timing");
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].text("stage"), "parse");
  EXPECT_EQ(stages[0].text("elapsed_ms"), "0");
  EXPECT_EQ(stages[0].text("cache_hit"), "true");
  EXPECT_EQ(stages[1].text("stage"), "model");
  EXPECT_EQ(stages[1].text("elapsed_ms"), "42");
  EXPECT_EQ(stages[1].text("cache_hit"), "false");
}

}  // namespace
}  // namespace orvane::office_runtime
