// Preparation and reuse end to end: with a small fake runtime for the paths
// between the steps (states, clean-up after failures, the lock, the events),
// and with the real archive packed from npm for the first run and the reuse
// that follows it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/block_on.hpp"
#include "fakes/fake_shell.hpp"
#include "logging/logger.hpp"
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "platform_node_runtime/prepare_lock.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "runtime/child_process.hpp"

namespace orvane::platform_node_runtime {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::FakeNode;
using testing::TempDir;

// Holds its own copies of an event's texts, so that tests can read them after the logging call has
// returned.
struct LoggedEvent {
  logging::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Collects the events of this module's log target for the tests to look through. Events may arrive
// from the runtime's threads, so the list is guarded by a mutex.
class CaptureLayer final : public logging::Layer {
 public:
  void on_event(const logging::Event& event) override {
    if (event.target != kLogTarget) return;
    LoggedEvent logged{event.level, std::string(event.message), {}};
    // Field values are flattened to text, so tests compare strings whatever type was logged. This
    // happens before the lock is taken, which keeps the locked part down to one push.
    for (const auto& field : event.fields) logged.fields[std::string(field.name)] = logging::field_text(field.value);
    std::lock_guard lock(mutex);
    events.push_back(std::move(logged));
  }
  // Returns copies in order of arrival. The caller holds no lock afterwards and may use operator[]
  // on the fields without touching the stored events.
  std::vector<LoggedEvent> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<LoggedEvent> out;
    for (const auto& e : events)
      if (e.fields.contains("event") && e.fields.at("event") == name) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<LoggedEvent> events;
};

std::vector<std::string> item_ids(const PlatformNodeRuntimeSelfCheck& report) {
  std::vector<std::string> ids;
  for (const auto& item : report.checks) ids.push_back(item.id);
  return ids;
}

// The order matters, because item_ids() keeps the order of the report and the vectors are compared
// whole. A reordered or added check has to be reflected here.
const std::vector<std::string> kFullItems = {"resource_manifest", "archive_integrity", "safe_extraction",
                                             "ready_marker",      "node_version",      "npm_cli",
                                             "npm_launcher",      "dependencies",      "sharp_native"};
// Reuse reports no item for running node, npm or sharp; it relies on the layout and the ready
// marker.
const std::vector<std::string> kReuseItems = {"resource_manifest", "runtime_layout", "ready_marker"};

// Runs the real preparation and reuse coroutines against temporary folders while a capture layer
// records their log events. The logger is process-wide, so SetUp and TearDown must both run around
// every test.
class PlatformNodeRuntimePreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::install(logging::Filter::parse_or_default("info"), {capture_});
  }
  // Installing an empty list of layers detaches this test's capture layer, so later events do not
  // reach it.
  void TearDown() override { logging::install(logging::Filter::parse_or_default("info"), {}); }

  fs::path resources() const { return temp_.path() / "res"; }
  // Lies under "data" so that the test with a fake shell, whose data_dir is that folder, ends up
  // at the same root.
  fs::path runtime_root() const { return temp_.path() / "data" / "platform-node-runtime"; }

  // Writes to the same resource folder on each call, so a second call replaces the bundle, much as
  // an application update would. The variant changes the archive digest even when the fake node is
  // the same.
  void write_bundle(const FakeNode& node, std::string variant = "") {
    auto entries = testing::fake_runtime_entries(node);
    entries.push_back(testing::file("variant.txt", variant));
    testing::write_fake_resource(resources(), testing::tar_gz(entries));
  }

  RuntimeResult<PreparedPlatformNodeRuntime> prepare(std::string target = "linux-x64") {
    return fakes::block_on(rt_, prepare_platform_node_runtime_in_dirs(rt_, resources(), runtime_root(), target));
  }
  // Three outcomes are possible: an error, success with an empty optional when nothing is ready,
  // or the reused runtime.
  RuntimeResult<std::optional<PreparedPlatformNodeRuntime>> reuse() {
    return fakes::block_on(rt_, reuse_platform_node_runtime_in_dirs(rt_, resources(), runtime_root(), "linux-x64"));
  }
  // Finds the name by plain text search, so it depends on the exact spacing of the pointer file.
  // The offset 12 is the length of the searched text "dirName": " with its three quotes, the colon
  // and the space. A missing pointer file reads as empty text and gives an empty name.
  std::string pointer_dir() {
    std::ifstream in(runtime_root() / "current.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = text.find("\"dirName\": \"");
    if (at == std::string::npos) return {};
    at += 12;
    return text.substr(at, text.find('"', at) - at);
  }

  TempDir temp_;
  // Members are destroyed in reverse order, so the runtime declared after temp_ goes away before
  // the temporary directory does.
  runtime::Runtime rt_{2, 2};
  std::shared_ptr<CaptureLayer> capture_ = std::make_shared<CaptureLayer>();
};

TEST_F(PlatformNodeRuntimePreparationTest, FirstRunPreparesThenReuseFindsIt) {
  write_bundle({});
  // The runtime root does not exist yet, and reuse reports that as nothing to reuse and not as a
  // failure.
  auto nothing = reuse();
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_FALSE(*nothing);

  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(item_ids(prepared->self_check), kFullItems);
  EXPECT_EQ(prepared->self_check.summary, "Orvane 内置 Platform Node runtime 已准备好。");
  EXPECT_EQ(prepared->self_check.node_version, "v22.3.0");
  EXPECT_EQ(prepared->self_check.npm_version, "10.9.0");
  EXPECT_EQ(prepared->self_check.runtime_version, "1.4.2");
  EXPECT_TRUE(prepared->self_check.checked_at.ends_with("+00:00"));
  EXPECT_EQ(prepared->node_executable, prepared->runtime_dir / "bin/node");
  EXPECT_EQ(prepared->npm_cli, prepared->runtime_dir / "lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(prepared->environment.at("NODE_PATH"), (prepared->runtime_dir / "lib/node_modules").string());
  EXPECT_EQ(pointer_dir(), prepared->runtime_dir.filename().string());

  auto reused = reuse();
  ASSERT_TRUE(reused) << reused.error().message;
  ASSERT_TRUE(*reused);
  EXPECT_EQ((*reused)->runtime_dir, prepared->runtime_dir);
  EXPECT_EQ(item_ids((*reused)->self_check), kReuseItems);
  EXPECT_EQ((*reused)->self_check.summary, "Orvane 内置 Node runtime 已从已验证版本快速复用。");
  // The full check reported the version with a leading v, while reuse gives it without one. Reuse
  // has no npm check either, so the npm version is absent.
  EXPECT_EQ((*reused)->self_check.node_version, "22.3.0");
  EXPECT_FALSE((*reused)->self_check.npm_version);
  EXPECT_EQ((*reused)->environment, prepared->environment);

  // Exactly one of each, although reuse ran twice: the first, empty reuse does not log a reused
  // event.
  for (const char* name : {"platform_node_runtime.bundle_verified", "platform_node_runtime.candidate_prepared",
                           "platform_node_runtime.process_check_passed", "platform_node_runtime.ready",
                           "platform_node_runtime.reused"})
    EXPECT_EQ(capture_->named(name).size(), 1u) << name;
  auto candidate = capture_->named("platform_node_runtime.candidate_prepared").at(0);
  EXPECT_EQ(candidate.fields["candidate_state"], "installing");
  // The logged hash prefix must equal the installation directory's name from index 21 onwards. The
  // offset depends on the length of what comes before, so another fake version or target of
  // different length would shift it.
  EXPECT_EQ(candidate.fields["archive_hash_prefix"], prepared->runtime_dir.filename().string().substr(21));
  EXPECT_EQ(candidate.message, "Platform Node runtime candidate prepared");
  EXPECT_TRUE(capture_->named("platform_node_runtime.ready").at(0).fields.contains("elapsed_ms"));
}

TEST_F(PlatformNodeRuntimePreparationTest, TwoPreparationsAtOnceShareOneInstallation) {
  write_bundle({});
  // co_spawn with use_future starts the coroutine on the runtime's threads and returns at once.
  // Both preparations are therefore under way before the first get() blocks the test thread.
  auto run = [&] {
    return asio::co_spawn(rt_.executor(),
                          prepare_platform_node_runtime_in_dirs(rt_, resources(), runtime_root(), "linux-x64"),
                          asio::use_future);
  };
  auto first = run();
  auto second = run();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(a->runtime_dir, b->runtime_dir);
  auto states = capture_->named("platform_node_runtime.candidate_prepared");
  ASSERT_EQ(states.size(), 2u);
  // The second candidate is already existing_current, which shows that the second preparation
  // picked its candidate only after the first had activated. Without the lock both could start
  // installing.
  EXPECT_EQ(states[0].fields["candidate_state"], "installing");
  EXPECT_EQ(states[1].fields["candidate_state"], "existing_current");
  // An installation that is already current still goes through the process checks when prepare is
  // called.
  EXPECT_EQ(capture_->named("platform_node_runtime.process_check_passed").size(), 2u);
}

TEST_F(PlatformNodeRuntimePreparationTest, FailedChecksRemoveTheNewInstallationOnly) {
  write_bundle({}, "old");
  auto old = prepare();
  ASSERT_TRUE(old) << old.error().message;

  FakeNode broken;
  // The probe claims ok but reports an image of just 7 bytes. Preparation refuses it, so the ok
  // flag alone does not pass the sharp check.
  broken.probe_stdout = "{\"ok\":true,\"sharpPngBytes\":7}\n";
  write_bundle(broken, "new");
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "sharp_native_smoke_failed");
  auto warning = capture_->named("platform_node_runtime.process_check_failed");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].level, logging::Level::Warn);
  EXPECT_EQ(warning[0].fields["error_code"], "sharp_native_smoke_failed");
  EXPECT_EQ(warning[0].fields["error_check"], "sharp_native");
  EXPECT_EQ(warning[0].fields["candidate_state"], "installing");

  // The failed installation is gone and the earlier one is the only entry left, still named by the
  // pointer. Clean-up must remove only what this run created.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(runtime_root() / "installations"))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{old->runtime_dir.filename().string()});
  EXPECT_EQ(pointer_dir(), old->runtime_dir.filename().string());
  // The lock has to be released on the failure path too, or the next preparation in this process
  // would wait forever.
  EXPECT_TRUE(prepare_lock().is_free());
}

TEST_F(PlatformNodeRuntimePreparationTest, UnwritableMarkerFailsActivation) {
  auto entries = testing::fake_runtime_entries();
  // The obstacle is packed into the archive itself, so preparation unpacks it and passes its
  // checks before activation fails on the marker's folder.
  entries.push_back(testing::file(".orvane", "a file where the marker's folder goes"));
  testing::write_fake_resource(resources(), testing::tar_gz(entries));
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "ready_marker_write_failed");
  auto warning = capture_->named("platform_node_runtime.activation_failed");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].fields["error_code"], "ready_marker_write_failed");
  EXPECT_EQ(warning[0].fields["error_check"], "ready_marker");
  EXPECT_FALSE(fs::exists(runtime_root() / "current.json"));
  // is_empty throws for a path that does not exist, so this also requires the installations folder
  // itself to remain.
  EXPECT_TRUE(fs::is_empty(runtime_root() / "installations"));
}

TEST_F(PlatformNodeRuntimePreparationTest, MissingManifestFailsBothPaths) {
  auto reused = reuse();
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().code, "manifest_missing");
  auto prepared = prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "manifest_missing");
  // The manifest is read before anything is created, so a missing one leaves no folders behind and
  // logs no event for this module.
  EXPECT_FALSE(fs::exists(runtime_root()));
  EXPECT_TRUE(capture_->events.empty());
}

TEST_F(PlatformNodeRuntimePreparationTest, UnsupportedTargetDoesNotWaitForTheLock) {
  // The coroutine holds the lock while it calls prepare. If the target were checked only after
  // locking, prepare would wait for its own caller and the test would hang. The lambda captures by
  // reference, which works because the closure lives until block_on returns.
  auto result = fakes::block_on(rt_, [&]() -> runtime::Task<RuntimeResult<PreparedPlatformNodeRuntime>> {
    auto held = co_await prepare_lock().lock();
    co_return co_await prepare_platform_node_runtime_in_dirs(rt_, resources(), runtime_root(), "unsupported");
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "unsupported_target");
  EXPECT_EQ(result.error().display(), "当前平台不支持 Platform Node runtime");
  EXPECT_TRUE(prepare_lock().is_free());
}

TEST_F(PlatformNodeRuntimePreparationTest, FoldersComeFromTheShellAndTheResourceVariable) {
  write_bundle({});
  orvane::testing::FakeShell shell;
  shell.data_dir = temp_.path() / "data";
  orvane::testing::ScopedEnv resource_dir("ORVANE_RESOURCE_DIR", (temp_.path() / "app").string());
  // rename does not create parent folders, so app must exist first. The bundle then sits in the
  // direct place that resolve_runtime_resource_root tries under the resource directory.
  fs::create_directories(temp_.path() / "app");
  fs::rename(resources(), temp_.path() / "app" / "platform-node-runtime");

  auto nothing = fakes::block_on(rt_, reuse_platform_node_runtime(rt_, shell));
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_FALSE(*nothing);
  auto prepared = fakes::block_on(rt_, prepare_platform_node_runtime(rt_, shell));
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->runtime_dir.parent_path(), runtime_root() / "installations");

  // An empty data_dir makes the fake shell report no data folder. Its reason, "no data dir", ends
  // up behind the module's own message.
  shell.data_dir.clear();
  auto no_data = fakes::block_on(rt_, prepare_platform_node_runtime(rt_, shell));
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().code, "app_data_dir_unavailable");
  EXPECT_EQ(no_data.error().check, "app_data_writable");
  EXPECT_EQ(no_data.error().display(), "Platform Node 应用数据目录不可用: no data dir");
}

// The archive scripts/pack-node-runtime.sh packs beside the executable.
fs::path built_resource_root() {
  return resolve_runtime_resource_root(orvane::testing::binary_path().parent_path() / "resources",
                                       current_platform_node_runtime_target());
}

// The coroutine keeps only a reference to `prepared`, so that object must outlive the run; the
// callers ensure this by blocking on it in the same expression.
runtime::Task<Result<runtime::CompletedProcess>> run_with(const PreparedPlatformNodeRuntime& prepared,
                                                           std::string program, std::vector<std::string> args) {
  runtime::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cwd = prepared.runtime_dir;
  // Starting from an empty environment means that the child sees just what the prepared runtime
  // provides, so a node or npm installed on the machine cannot make the test pass.
  spec.clear_env = true;
  spec.env = node_child_environment(prepared.environment);
  co_return co_await runtime::run_to_completion(std::move(spec), std::chrono::seconds(60));
}

TEST_F(PlatformNodeRuntimePreparationTest, RealRuntimeFirstRunThenReuse) {
  fs::path root = built_resource_root();
  // A missing archive fails the test and does not skip it, so a build without the packed runtime
  // cannot go unnoticed. GTEST_FAIL also returns from the test here.
  if (!fs::exists(root / current_platform_node_runtime_target() / "platform-node-runtime.json"))
    GTEST_FAIL() << "the managed Node runtime archive is not built (scripts/pack-node-runtime.sh)";
  std::string target(current_platform_node_runtime_target());
  auto reuse_real = [&] {
    return fakes::block_on(rt_, reuse_platform_node_runtime_in_dirs(rt_, root, runtime_root(), target));
  };
  auto prepare_real = [&] {
    return fakes::block_on(rt_, prepare_platform_node_runtime_in_dirs(rt_, root, runtime_root(), target));
  };

  auto nothing = reuse_real();
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_FALSE(*nothing);
  auto prepared = prepare_real();
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(item_ids(prepared->self_check), kFullItems);
  ASSERT_TRUE(prepared->self_check.node_version && prepared->self_check.npm_version);
  // Only the major version is fixed, so packing a newer 22.x release needs no change here.
  EXPECT_TRUE(prepared->self_check.node_version->starts_with("v22."));
  EXPECT_FALSE(prepared->self_check.npm_version->empty());

  auto reused = reuse_real();
  ASSERT_TRUE(reused) << reused.error().message;
  ASSERT_TRUE(*reused);
  EXPECT_EQ((*reused)->runtime_dir, prepared->runtime_dir);
  EXPECT_EQ(item_ids((*reused)->self_check), kReuseItems);
  EXPECT_FALSE((*reused)->self_check.npm_version);

  // What later users do: node and the runtime's npm found through its PATH.
  auto react = fakes::block_on(rt_, run_with(**reused, (*reused)->node_executable.string(),
                                             {"-e", "process.stdout.write(require('react').version)"}));
  ASSERT_TRUE(react) << react.error().display();
  EXPECT_TRUE(react->status.success()) << react->stderr_text;
  EXPECT_FALSE(react->stdout_text.empty());
  // A bare program name, so it has to be found through the PATH of the prepared environment.
  auto npm = fakes::block_on(rt_, run_with(**reused, "npm", {"--version"}));
  ASSERT_TRUE(npm) << npm.error().display();
  EXPECT_TRUE(npm->status.success()) << npm->stderr_text;
  EXPECT_EQ(npm->stdout_text, *prepared->self_check.npm_version + "\n");

  // A node binary changed in the data folder is not reused; preparation
  // replaces the damaged installation in place.
  // A process the runs above started may still be exiting and keep the
  // executable busy (ETXTBSY) for a moment.
  bool changed = false;
  // Opens the file again until that succeeds, at most 200 times with 50 ms between tries, so about
  // ten seconds in all.
  for (int tries = 0; tries < 200 && !changed; ++tries) {
    std::ofstream out(prepared->node_executable, std::ios::app);
    // Appending one NUL byte changes both the size and the digest. The stream closes at the end of
    // each pass, so the byte is in the file before the loop is left.
    if ((changed = out.is_open())) out << '\0';
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(changed);
  auto after_change = reuse_real();
  ASSERT_TRUE(after_change) << after_change.error().message;
  EXPECT_FALSE(*after_change);
  auto repaired = prepare_real();
  ASSERT_TRUE(repaired) << repaired.error().message;
  // The archive is the same, so the repaired installation has the same directory as before.
  EXPECT_EQ(repaired->runtime_dir, prepared->runtime_dir);
  auto states = capture_->named("platform_node_runtime.candidate_prepared");
  ASSERT_EQ(states.size(), 2u);
  // The state is installing and not existing_current, so the damaged runtime was unpacked anew.
  // Two candidates in total also shows that the reuse calls do not prepare one.
  EXPECT_EQ(states[1].fields["candidate_state"], "installing");
}

}  // namespace
}  // namespace orvane::platform_node_runtime
