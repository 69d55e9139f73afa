/*
 * Supplies a Node runtime that is ready to use, by one of two routes. Reuse reads the manifest and
 * takes the installation named by the current pointer if it is ready, without process checks, and
 * yields an empty result when there is none. Prepare verifies the bundle, obtains a candidate
 * installation, runs the process checks on it and activates it unless it is already the current
 * one. Both take the same preparation lock before touching the runtime root, send their file work
 * to the blocking pool and build the result with assemble. Prepare also holds a lock on the root
 * folder from before extraction until it ends.
 */
#include "platform_node_runtime/preparation.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <type_traits>

#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/extraction.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/prepare_lock.hpp"
#include "platform/paths.hpp"
#include "runtime/blocking.hpp"

namespace orvane::platform_node_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A target name that the prepare route refuses before it waits for the lock or reads a file.
constexpr std::string_view kUnsupportedTarget = "unsupported";

struct Folders {
  fs::path resource_root;
  fs::path runtime_root;
  std::string target;
};

// The steady clock keeps changes of the system time out of the result. Fractions are cut off, so
// 1999 microseconds count as 1 ms.
std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Shortens the digest for log events. load_manifest has already ensured 64 digits, so the prefix
// has its full 12.
std::string hash_prefix(const PlatformNodeRuntimeManifest& manifest) { return manifest.archive_sha256.substr(0, 12); }

// Both roots use the folder name kResourceFolderName but under different parents: the bundle is
// read from the application's resources, while installations are kept in the application data
// folder.
RuntimeResult<Folders> resolve_folders(const platform::Shell& shell) {
  auto resource_dir = platform::paths::resource_dir();
  if (!resource_dir)
    return failure(PlatformNodeRuntimeError::make("resource_dir_unavailable", check::kResourceManifest,
                                                  "Platform Node 资源目录不可用: " + resource_dir.error()));
  auto data_dir = shell.app_data_dir();
  if (!data_dir)
    return failure(PlatformNodeRuntimeError::make("app_data_dir_unavailable", check::kAppDataWritable,
                                                  "Platform Node 应用数据目录不可用: " + data_dir.error()));
  std::string target(current_platform_node_runtime_target());
  return Folders{resolve_runtime_resource_root(*resource_dir, target), *data_dir / kResourceFolderName, target};
}

// For work that returns a RuntimeResult this nests two results: the outer error is the text of an
// exception, the inner one is the work's own failure. Callers must test the outer level first and
// only then look inside.
template <typename F>
using BlockingResult = std::expected<std::invoke_result_t<F&>, std::string>;

// Runs `work` on the blocking pool; an exception that ends it is the task
// failure, as its text.
template <typename F>
runtime::Task<BlockingResult<F>> on_blocking_pool(runtime::Runtime& rt, F work) {
  // `work` is moved into the closure because this function is not a coroutine and its parameter is
  // gone once it returns. Whatever `work` captured by reference must stay alive until the task is
  // awaited; the callers below keep it in their coroutine frames.
  return runtime::on_blocking(rt, [work = std::move(work)]() mutable -> BlockingResult<F> {
    try {
      return work();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  });
}

PreparedPlatformNodeRuntime assemble(const fs::path& runtime_dir, const PlatformNodeRuntimeManifest& manifest,
                                     PlatformNodeRuntimeSelfCheck report) {
  PreparedPlatformNodeRuntime prepared;
  prepared.runtime_dir = runtime_dir;
  prepared.node_executable = runtime_dir / manifest.node_executable;
  prepared.npm_cli = runtime_dir / manifest.npm_cli_path;
  prepared.node_modules = runtime_dir / manifest.node_modules_path;
  // The environment is derived from the three paths stored just above, so they have to be set
  // first.
  prepared.environment = runtime_environment(prepared.runtime_dir, prepared.node_executable, prepared.node_modules);
  prepared.self_check = std::move(report);
  return prepared;
}

// Pairs the folder with the manifest it was matched against, so the caller builds its paths and
// report from the same manifest.
struct Reusable {
  PlatformNodeRuntimeManifest manifest;
  fs::path dir;
};

// Has three outcomes: an error when the manifest or the pointer cannot be read, an empty optional
// when no installation is ready, and otherwise the match. The archive is not opened, which keeps
// this route much cheaper than load_bundle.
RuntimeResult<std::optional<Reusable>> find_reusable(const fs::path& resource_root, const fs::path& runtime_root,
                                                     const std::string& target) {
  auto manifest = load_manifest(resource_root, target);
  if (!manifest) return failure(std::move(manifest.error()));
  auto dir = current_runtime_if_ready(runtime_root, *manifest);
  if (!dir) return failure(std::move(dir.error()));
  if (!*dir) return std::optional<Reusable>{};
  return std::optional<Reusable>(Reusable{std::move(*manifest), std::move(**dir)});
}

// Returns a dummy value because on_blocking_pool converts the result of `work()` into an expected,
// and a void call would give it nothing to convert.
int remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // the outcome does not change the result
  return 0;
}

// The log events of one reuse or preparation. Kept out of the coroutines:
// GCC 12 miscompiles braced lists of temporaries inside them (double frees).
class Progress {
 public:
  // Copies the fields it logs, since prepare moves the manifest on to the extraction while later
  // events still need them. `start` is the beginning of the whole operation, so elapsed_ms is a
  // running total and not the time of one step: events at 300 and 2000 mean that 1700 ms lie
  // between them.
  Progress(const PlatformNodeRuntimeManifest& manifest, std::string version, Clock::time_point start)
      : target(manifest.target), runtime_version(std::move(version)), prefix(hash_prefix(manifest)), start_(start) {}

  void reused() const {
    logging::info(kLogTarget, "Platform Node runtime reused from trusted ready marker",
                  {{"event", "platform_node_runtime.reused"},
                   {"target", target},
                   {"runtime_version", runtime_version},
                   {"elapsed_ms", elapsed_ms(start_)}});
  }
  void bundle_verified() const {
    logging::info(kLogTarget, "Platform Node runtime bundle verified",
                  {{"event", "platform_node_runtime.bundle_verified"},
                   {"target", target},
                   {"runtime_version", runtime_version},
                   {"archive_hash_prefix", prefix},
                   {"elapsed_ms", elapsed_ms(start_)}});
  }
  void candidate_prepared(RuntimeCandidateState state) const {
    logging::info(kLogTarget, "Platform Node runtime candidate prepared",
                  {{"event", "platform_node_runtime.candidate_prepared"},
                   {"target", target},
                   {"runtime_version", runtime_version},
                   {"candidate_state", candidate_state_name(state)},
                   {"archive_hash_prefix", prefix},
                   {"elapsed_ms", elapsed_ms(start_)}});
  }
  // Logs the error's code and check only; the full error goes back to the caller.
  void process_check_failed(RuntimeCandidateState state, const PlatformNodeRuntimeError& error) const {
    logging::warn(kLogTarget, "Platform Node runtime process self-check failed",
                  {{"event", "platform_node_runtime.process_check_failed"},
                   {"target", target},
                   {"runtime_version", runtime_version},
                   {"candidate_state", candidate_state_name(state)},
                   {"error_code", error.code},
                   {"error_check", error.check},
                   {"elapsed_ms", elapsed_ms(start_)}});
  }
  void process_check_passed(RuntimeCandidateState state, const ProcessChecks& checks) const {
    logging::info(kLogTarget, "Platform Node runtime process self-check passed",
                  {{"event", "platform_node_runtime.process_check_passed"},
                   {"target", target},
                   {"runtime_version", runtime_version},
                   {"candidate_state", candidate_state_name(state)},
                   {"node_version", checks.node_version},
                   {"npm_version", checks.npm_version},
                   {"elapsed_ms", elapsed_ms(start_)}});
  }
  void activation_failed(const PlatformNodeRuntimeError& error) const {
    logging::warn(kLogTarget, "Platform Node runtime activation failed",
                  {{"event", "platform_node_runtime.activation_failed"},
                   {"error_code", error.code},
                   {"error_check", error.check},
                   {"elapsed_ms", elapsed_ms(start_)}});
  }
  void ready() const {
    logging::info(kLogTarget, "Platform Node runtime ready",
                  {{"event", "platform_node_runtime.ready"},
                   {"target", target},
                   {"runtime_version", runtime_version},
                   {"archive_hash_prefix", prefix},
                   {"elapsed_ms", elapsed_ms(start_)}});
  }

  const std::string target;
  const std::string runtime_version;
  const std::string prefix;

 private:
  Clock::time_point start_;
};

PlatformNodeRuntimeError task_failed(std::string_view code, std::string_view check, std::string_view what,
                                     const std::string& cause) {
  return PlatformNodeRuntimeError::make(code, check, std::string(what) + cause);
}

}  // namespace

// The entries are fixed text and nothing is tested here, so call this only after the bundle, the
// extraction, the process checks and the activation have succeeded. The Node and npm versions are
// those the process checks reported.
PlatformNodeRuntimeSelfCheck ready_report(const RuntimeCandidate& candidate, const ProcessChecks& checks) {
  return {
      .target = candidate.manifest.target,
      .checked_at = checked_at_now(),
      .checks =
          {
              {std::string(check::kResourceManifest), "内置 Node manifest 已验证"},
              {std::string(check::kArchiveIntegrity), "内置 Node archive SHA256 与大小已验证"},
              {std::string(check::kSafeExtraction), "内置 Node archive 已安全解压"},
              {std::string(check::kReadyMarker), "内置 Node ready marker 已验证"},
              {std::string(check::kNodeVersion), "内置 Node 可执行文件已启动"},
              {std::string(check::kNpmCli), "内置 npm CLI 已启动（未联网）"},
              {std::string(check::kNpmLauncher), "PATH 内置 npm 启动器已验证"},
              {std::string(check::kDependencies), "Platform Node 依赖已真实加载"},
              {std::string(check::kSharpNative), "sharp 1x1 raw-to-PNG 原生自检通过"},
          },
      .summary = "Orvane 内置 Platform Node runtime 已准备好。",
      .runtime_version = candidate.runtime_version,
      .node_version = checks.node_version,
      .npm_version = checks.npm_version,
  };
}

// Lists only what the reuse route has established. No process was run, so the Node version is the
// one the manifest declares and the npm version stays empty. The time is that of this reuse, not
// of the activation.
PlatformNodeRuntimeSelfCheck cached_ready_report(const PlatformNodeRuntimeManifest& manifest,
                                                 std::string_view runtime_version) {
  return {
      .target = manifest.target,
      .checked_at = checked_at_now(),
      .checks =
          {
              {std::string(check::kResourceManifest), "内置 Node manifest 已验证"},
              {std::string(check::kRuntimeLayout), "内置 Node runtime 文件布局已验证"},
              {std::string(check::kReadyMarker), "内置 Node ready marker 与当前版本匹配"},
          },
      .summary = "Orvane 内置 Node runtime 已从已验证版本快速复用。",
      .runtime_version = std::string(runtime_version),
      .node_version = manifest.node_version,
      .npm_version = std::nullopt,
  };
}


// GCC 12 misreports the sized delete of Asio's coroutine frames here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

runtime::Task<RuntimeResult<std::optional<PreparedPlatformNodeRuntime>>> reuse_platform_node_runtime(
    runtime::Runtime& rt, const platform::Shell& shell) {
  auto folders = resolve_folders(shell);
  if (!folders) co_return failure(std::move(folders.error()));
  // The inner coroutine takes the paths and the target by value, so they live in its own frame,
  // where its closures can refer to them across suspensions.
  co_return co_await reuse_platform_node_runtime_in_dirs(rt, std::move(folders->resource_root),
                                                         std::move(folders->runtime_root), std::move(folders->target));
}

runtime::Task<RuntimeResult<PreparedPlatformNodeRuntime>> prepare_platform_node_runtime(runtime::Runtime& rt,
                                                                                        const platform::Shell& shell) {
  auto folders = resolve_folders(shell);
  if (!folders) co_return failure(std::move(folders.error()));
  co_return co_await prepare_platform_node_runtime_in_dirs(rt, std::move(folders->resource_root),
                                                           std::move(folders->runtime_root), std::move(folders->target));
}

runtime::Task<RuntimeResult<std::optional<PreparedPlatformNodeRuntime>>> reuse_platform_node_runtime_in_dirs(
    runtime::Runtime& rt, fs::path resource_root, fs::path runtime_root, std::string target) {
  // Taken before the lock, so the logged time includes waiting for another preparation.
  auto start = Clock::now();
  // A reuse that arrives during a preparation waits for it to end and then sees the pointer it has
  // written, rather than a half-finished state.
  auto guard = co_await prepare_lock().lock();

  auto look = [&] { return find_reusable(resource_root, runtime_root, target); };
  auto looked = co_await on_blocking_pool(rt, look);
  if (!looked)
    co_return failure(task_failed("reuse_task_failed", check::kReadyMarker, "Platform Node runtime 快速复用失败: ",
                                  looked.error()));
  // `looked` has three levels: the pool task, the RuntimeResult and the optional. Each is tested
  // before the next one is dereferenced.
  if (!*looked) co_return failure(std::move(looked->error()));
  // Having nothing to reuse is not a failure; the caller can tell it from an error and go on to a
  // full preparation.
  if (!**looked) co_return std::optional<PreparedPlatformNodeRuntime>{};

  // Refers into `looked`, which stays in this frame until the end, so nothing is copied before
  // assemble.
  const auto& found = ***looked;
  Progress progress(found.manifest, found.manifest.runtime_version.normalized(), start);
  auto prepared = assemble(found.dir, found.manifest, cached_ready_report(found.manifest, progress.runtime_version));
  progress.reused();
  co_return std::optional<PreparedPlatformNodeRuntime>(std::move(prepared));
}

runtime::Task<RuntimeResult<PreparedPlatformNodeRuntime>> prepare_platform_node_runtime_in_dirs(
    runtime::Runtime& rt, fs::path resource_root, fs::path runtime_root, std::string target) {
  auto start = Clock::now();
  if (target == kUnsupportedTarget)
    co_return failure(PlatformNodeRuntimeError::make("unsupported_target", check::kResourceManifest,
                                                     "当前平台不支持 Platform Node runtime"));
  // The same lock as in reuse. It stays held through activation, because finalize_candidate
  // expects its caller to hold it.
  auto guard = co_await prepare_lock().lock();

  auto load = [&] { return load_bundle(resource_root, target); };
  auto bundle = co_await on_blocking_pool(rt, load);
  if (!bundle)
    co_return failure(task_failed("prepare_task_failed", check::kResourceManifest,
                                  "Platform Node runtime 准备任务失败: ", bundle.error()));
  if (!*bundle) co_return failure(std::move(bundle->error()));
  Progress progress((*bundle)->manifest, (*bundle)->runtime_version, start);
  progress.bundle_verified();

  // Held until the preparation ends, so no other process removes what this
  // one extracts or activates.
  auto take_root_lock = [&runtime_root] { return RootLock::take(runtime_root); };
  // Taking the lock is file work too, so it runs on the pool. The closure returns the lock itself
  // and not a RuntimeResult, so an exception is the only failure to handle here.
  auto root_lock = co_await on_blocking_pool(rt, take_root_lock);
  if (!root_lock)
    co_return failure(task_failed("prepare_task_failed", check::kSafeExtraction, "Platform Node runtime 解压任务失败: ",
                                  root_lock.error()));
  // A lock that is not exclusive does not stop the preparation. It only means that another process
  // may be working under the same root, so leftover folders are kept, as they might belong to it.
  auto leftovers = root_lock->exclusive() ? Leftovers::Remove : Leftovers::Keep;

  // The bundle holds the whole archive in memory. Behind a shared pointer, the closure can be
  // copied into on_blocking_pool without copying those bytes, and it can move the bundle out
  // although its call operator is const. The bundle is consumed by that move, so `extract` must
  // run only once.
  auto verified = std::make_shared<RuntimeBundle>(std::move(**bundle));
  auto extract = [&runtime_root, verified, leftovers] {
    return prepare_runtime_candidate(runtime_root, std::move(*verified), leftovers);
  };
  auto extracted = co_await on_blocking_pool(rt, extract);
  verified.reset();
  if (!extracted)
    co_return failure(task_failed("prepare_task_failed", check::kSafeExtraction, "Platform Node runtime 解压任务失败: ",
                                  extracted.error()));
  if (!*extracted) co_return failure(std::move(extracted->error()));
  RuntimeCandidate candidate = std::move(**extracted);
  progress.candidate_prepared(candidate.state);

  // Runs before the activation, so the pointer is not switched to a candidate whose processes
  // fail. A candidate that is already current is checked as well.
  auto checks = co_await run_process_checks(candidate);
  if (!checks) {
    progress.process_check_failed(candidate.state, checks.error());
    // Only a folder that was still being installed is deleted. In the other two states the
    // installation was already complete before this call, so a failed check leaves it in place.
    if (candidate.state == RuntimeCandidateState::Installing) {
      auto remove = [&] { return remove_folder(candidate.runtime_dir); };
      // The outcome of the removal is dropped on purpose: the caller should get the failed check,
      // not a clean-up problem.
      co_await on_blocking_pool(rt, remove);
    }
    co_return failure(std::move(checks.error()));
  }
  progress.process_check_passed(candidate.state, *checks);

  // An installation that is already current needs neither a marker nor a switch of the pointer, so
  // nothing is written for it.
  if (candidate.state != RuntimeCandidateState::ExistingCurrent) {
    // A copy is handed over, again through a shared pointer so that the const closure can move
    // from it. `candidate` itself stays whole until the activation has succeeded.
    auto pending = std::make_shared<RuntimeCandidate>(candidate);
    auto activate = [&runtime_root, pending] { return finalize_candidate(runtime_root, std::move(*pending)); };
    auto activated = co_await on_blocking_pool(rt, activate);
    if (!activated)
      co_return failure(task_failed("prepare_task_failed", check::kReadyMarker, "Platform Node runtime 启用任务失败: ",
                                    activated.error()));
    if (!*activated) {
      progress.activation_failed(activated->error());
      co_return failure(std::move(activated->error()));
    }
    // From here on the paths and the report come from the activated candidate, not from the state
    // before the switch.
    candidate = std::move(**activated);
  }

  // Built only after the activation, because the report states that the ready marker is verified.
  auto prepared = assemble(candidate.runtime_dir, candidate.manifest, ready_report(candidate, *checks));
  progress.ready();
  // The locks are locals of this frame and go in reverse order of their creation: first the root
  // lock, then the preparation lock.
  co_return prepared;
}


#pragma GCC diagnostic pop

}  // namespace orvane::platform_node_runtime
