/*
 * Finds the OfficeCLI folder for this build and lets the program through only after every check
 * has passed. The cached entry point looks in the process-wide cache, and on a miss runs the
 * uncached chain and stores its result. Within the chain the manifest comes first, since it
 * supplies the paths, digests, size and version that the later checks compare against. The program
 * is started only once its bytes are known to match.
 */
#include "office_runtime/preparation.hpp"

#include <sys/stat.h>

#include <vector>

#include "office_runtime/manifest.hpp"
#include "office_runtime/process_runner.hpp"
#include "office_runtime/stage_timing.hpp"
#include "platform/paths.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"

namespace orvane::office_runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestName = "office-runtime.json";

OrvaneError code(std::string_view text) { return OrvaneError::other(std::string(text)); }

}  // namespace

std::string_view build_target() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x64";
#else
  return "unsupported";
#endif
}

// A function-local static: built on the first call, with thread-safe initialisation, and the same
// object for every caller.
PreparedRuntimeCache& prepared_runtime_cache() {
  static PreparedRuntimeCache cache;
  return cache;
}

// The first root that holds a manifest for this target wins. If neither does, the first candidate
// is returned anyway, and the manifest read that follows reports the missing file.
fs::path resolve_resource_root(const fs::path& resource_dir, std::string_view target) {
  for (auto root : {resource_dir / "office-runtime", resource_dir / "resources" / "office-runtime"}) {
    if (util::is_regular_file(root / target / kManifestName)) return root;
  }
  return resource_dir / "office-runtime";
}

Result<void> ensure_executable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  // One execute bit of the three is enough: mode 0744 passes, 0644 is refused.
  if ((status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) ==
      fs::perms::none)
    return fail(code("office_runtime_not_executable"));
  return {};
}

// Takes its arguments by value, so the coroutine owns them across its suspensions.
runtime::Task<Result<PreparedOfficeRuntime>> prepare_office_runtime_in(fs::path resource_dir, std::string target) {
  if (target == "unsupported") co_return fail(code("office_runtime_unsupported_target"));
  fs::path folder = resolve_resource_root(resource_dir, target) / target;
  auto manifest_bytes = util::read_whole_file(folder / kManifestName);
  if (!manifest_bytes) co_return fail(code("office_runtime_manifest_missing"));
  auto manifest = parse_manifest_json(*manifest_bytes);
  if (!manifest) co_return fail(code("office_runtime_manifest_invalid"));
  if (auto valid = validate_manifest(*manifest, target); !valid) co_return fail(valid.error());

  fs::path executable = folder / manifest->executable;
  // The validated name starts with "../", so the licence lies one level above the target folder,
  // in the resource root, not beside the manifest.
  fs::path license = folder / manifest->license_file;
  auto license_bytes = util::read_whole_file(license);
  if (!license_bytes) co_return fail(code("office_runtime_license_missing"));
  if (!same_digest(manifest->license_sha256, util::sha256_hex(*license_bytes)))
    co_return fail(code("office_runtime_license_mismatch"));

  std::error_code ec;
  auto size = fs::file_size(executable, ec);
  if (ec) co_return fail(code("office_runtime_binary_missing"));
  // The length is compared before hashing, so a truncated file is refused without being read
  // through.
  if (size != manifest->size) co_return fail(code("office_runtime_size_mismatch"));
  auto digest = util::sha256_file_hex(executable);
  if (!digest) co_return fail(digest.error());
  if (!same_digest(manifest->sha256, *digest)) co_return fail(code("office_runtime_hash_mismatch"));
  if (auto runnable = ensure_executable(executable); !runnable) co_return fail(runnable.error());

  const std::vector<std::string> probe{"--version"};
  auto version = co_await run_process_args(std::nullopt, executable, probe, std::nullopt, std::nullopt);
  if (!version) co_return fail(version.error());
  // The version only has to occur somewhere in the output, so surrounding text is allowed: "1.2.3"
  // is found in "OfficeCLI 1.2.3". A non-zero exit gets the same code as a wrong version.
  if (!version->success || version->stdout.find(manifest->runtime_version) == std::string::npos)
    co_return fail(code("office_runtime_version_mismatch"));
  co_return PreparedOfficeRuntime{executable, manifest->runtime_version, std::move(target)};
}

runtime::Task<Result<PreparedOfficeRuntime>> prepare_office_runtime() {
  auto start = std::chrono::steady_clock::now();
  auto& cache = prepared_runtime_cache();
  {
    auto guard = co_await cache.lock.read();
    if (cache.value) {
      // Copied while the read lock is held, because the reference into the cache must not be used
      // after release. The log call then runs without the lock.
      auto copy = *cache.value;
      guard.release();
      record_stage("prepare", elapsed_ms_since(start), true);
      co_return copy;
    }
  }
  auto resource_dir = platform::paths::resource_dir();
  if (!resource_dir) co_return fail(OrvaneError::other("Office runtime 资源目录不可用: " + resource_dir.error()));
  auto prepared = co_await prepare_office_runtime_in(*resource_dir, std::string(build_target()));
  // Failures are not stored, so the next call runs all the checks again.
  if (!prepared) co_return fail(prepared.error());
  {
    // No lock is held during the checks. Two callers that both find the cache empty each do the
    // full work, and the later one overwrites the earlier record.
    auto guard = co_await cache.lock.write();
    cache.value = *prepared;
  }
  record_stage("prepare", elapsed_ms_since(start), false);
  co_return prepared;
}

}  // namespace orvane::office_runtime
