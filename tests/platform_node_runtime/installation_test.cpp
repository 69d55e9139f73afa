// Installations on disk: the layout check (links never count), readiness
// from the ready marker including the node executable's digest, the current
// pointer's refusals, and activation's files and failure cases.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "platform_node_runtime/extraction.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "util/sha256.hpp"

namespace orvane::platform_node_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::fake_runtime_entries;
using testing::file;
using testing::tar_gz;
using testing::write_text;
using testing::read_text;


// Each test gets its own temporary directory for both the packed resources and the runtime root,
// so pointers, markers and installations cannot carry over from one test to another. A test picks
// its starting stage: extracted() stops once the archive is unpacked, and activated() takes that
// same candidate on through finalize_candidate.
class PlatformNodeRuntimeInstallationTest : public ::testing::Test {
 protected:
  fs::path runtime_root() const { return temp_.path() / "platform-node-runtime"; }

  // A freshly extracted candidate of a fake runtime; `variant` changes the archive.
  RuntimeCandidate extracted(std::string variant = "") {
    auto entries = fake_runtime_entries();
    // The variant becomes the contents of an extra archive entry, so two variants differ in
    // archive bytes and SHA-256. The pointer test relies on this to get two separate installation
    // directories.
    entries.push_back(file("variant.txt", variant));
    std::string archive = tar_gz(entries);
    // One resource folder per variant: "one" goes to resone and "two" to restwo, so writing the
    // second bundle leaves the first alone.
    fs::path resources = temp_.path() / ("res" + variant);
    testing::write_fake_resource(resources, archive);
    auto bundle = load_bundle(resources, "linux-x64");
    // ASSERT_* may only be used in functions that return void, so a helper that returns a
    // candidate checks with EXPECT_*.
    EXPECT_TRUE(bundle) << bundle.error().message;
    auto candidate = prepare_runtime_candidate(runtime_root(), std::move(*bundle), Leftovers::Remove);
    EXPECT_TRUE(candidate) << candidate.error().message;
    return std::move(*candidate);
  }

  RuntimeCandidate activated(std::string variant = "") {
    auto candidate = finalize_candidate(runtime_root(), extracted(std::move(variant)));
    EXPECT_TRUE(candidate) << candidate.error().message;
    return std::move(*candidate);
  }

  fs::path marker_of(const RuntimeCandidate& c) const { return c.runtime_dir / c.manifest.ready_marker; }

  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  // Comparing the whole list also catches stray files left beside the pointer.
  std::vector<std::string> root_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtime_root())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_;
};

TEST_F(PlatformNodeRuntimeInstallationTest, LayoutNamesTheFirstMissingEntry) {
  // `damage` receives the root of a private copy of the runtime. An empty `message` means that
  // only the error code is compared.
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> damage;
    std::string code;
    std::string message;
  };
  // Moves a directory aside and puts a link under its old name. The link target is relative, so
  // lib/node_modules points to node_modules.real in the same lib folder. Everything inside stays
  // reachable through the link, so the failure must come from the link itself and not from missing
  // contents.
  auto relink = [](const fs::path& path) {
    fs::rename(path, path.string() + ".real");
    fs::create_directory_symlink(path.filename().string() + ".real", path);
  };
  const std::vector<Case> cases = {
      {"node missing", [](const fs::path& d) { fs::remove(d / "bin/node"); }, "node_executable_missing",
       "Platform Node runtime 缺少 Node executable"},
      {"node a folder", [](const fs::path& d) {
         // The path still exists afterwards, only as a directory, which shows that existence alone
         // does not satisfy the check.
         fs::remove(d / "bin/node");
         fs::create_directory(d / "bin/node");
       },
       "node_executable_missing", ""},
      {"npx missing", [](const fs::path& d) { fs::remove(d / "lib/node_modules/npm/bin/npx-cli.js"); },
       "npx_cli_missing", "Platform Node runtime 缺少 npx CLI"},
      {"launcher missing", [](const fs::path& d) { fs::remove(d / "bin/npm"); }, "npm_launcher_missing",
       "Platform Node runtime 缺少 managed npm launcher"},
      {"node_modules a link", [&](const fs::path& d) { relink(d / "lib/node_modules"); }, "node_modules_missing", ""},
      {"lock file missing", [](const fs::path& d) { fs::remove(d / "package-lock.json"); }, "package_lock_missing",
       ""},
      {"dependency a link", [&](const fs::path& d) { relink(d / "lib/node_modules/sharp"); }, "dependency_missing",
       "Platform Node runtime 缺少依赖 sharp"},
  };
  auto candidate = extracted();
  // The undamaged runtime has to pass first, or the cases below could fail for some reason other
  // than their own damage.
  ASSERT_TRUE(verify_runtime_layout(candidate.runtime_dir, candidate.manifest));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir copy;
    // Each case works on its own copy, so damage does not add up and the extracted original stays
    // whole. The contents land directly under copy.path(), which then serves as the runtime
    // directory.
    fs::copy(candidate.runtime_dir, copy.path(), fs::copy_options::recursive);
    c.damage(copy.path());
    auto layout = verify_runtime_layout(copy.path(), candidate.manifest);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(layout.error().display(), c.message);
    }
  }
}

TEST_F(PlatformNodeRuntimeInstallationTest, FirstActivationWritesMarkerThenPointer) {
  auto candidate = activated();
  EXPECT_EQ(candidate.state, RuntimeCandidateState::ExistingCurrent);
  EXPECT_EQ(root_entries(), (std::vector<std::string>{"current.json", "installations"}));

  std::string sha = candidate.manifest.archive_sha256;
  // Compared as exact text, which fixes the key order, the two-space indent and the absence of a
  // final newline. The pointer_dir() helper in the preparation tests searches for this same
  // spacing.
  EXPECT_EQ(read_text(runtime_root() / "current.json"),
            "{\n  \"dirName\": \"" + candidate.runtime_dir.filename().string() +
                "\",\n  \"runtimeVersion\": \"1.4.2\",\n  \"target\": \"linux-x64\",\n  \"archiveSha256\": \"" + sha +
                "\"\n}");

  std::string marker_text = read_text(marker_of(candidate));
  // ordered_json keeps the keys in file order. Plain json would sort them, and the comparison
  // below would no longer say anything about how the marker was written.
  auto marker = nlohmann::ordered_json::parse(marker_text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : marker.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "runtimeVersion", "target", "archiveSha256",
                                            "nodeVersion", "nodeExecutableSha256", "checkedAt"}));
  EXPECT_TRUE(marker_text.starts_with("{\n  \"schemaVersion\": 1,\n"));
  EXPECT_EQ(marker["nodeExecutableSha256"], *util::sha256_file_hex(candidate.runtime_dir / "bin/node"));
  EXPECT_TRUE(marker["checkedAt"].get<std::string>().ends_with("+00:00"));

  // The result has two layers: the outer one tells whether the pointer could be examined, the
  // inner optional whether a ready runtime was found. Hence the assertion on `current` and the
  // comparison on `*current`.
  auto current = current_runtime_if_ready(runtime_root(), candidate.manifest);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, candidate.runtime_dir);
}

TEST_F(PlatformNodeRuntimeInstallationTest, SecondActivationSwitchesThePointer) {
  auto first = activated("one");
  auto second = activated("two");
  // Without two distinct directories the pointer check below would pass even if nothing had been
  // switched.
  ASSERT_NE(first.runtime_dir, second.runtime_dir);
  EXPECT_EQ(root_entries(), (std::vector<std::string>{"current.json", "installations"}));
  auto pointer = json::parse(read_text(runtime_root() / "current.json"));
  EXPECT_EQ(pointer["dirName"], second.runtime_dir.filename().string());
  // Switching the pointer leaves the earlier installation on disk.
  EXPECT_TRUE(fs::exists(first.runtime_dir));
}

TEST_F(PlatformNodeRuntimeInstallationTest, ActiveAndReadyCandidatesKeepTheirMarker) {
  auto current = activated();
  std::string marker_before = read_text(marker_of(current));
  auto pointer_time = fs::last_write_time(runtime_root() / "current.json");
  // activated() returns a candidate in state ExistingCurrent, so finalizing it again has nothing
  // to do. The unchanged modification time shows that the pointer was not rewritten with equal
  // contents.
  auto unchanged = finalize_candidate(runtime_root(), current);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(fs::last_write_time(runtime_root() / "current.json"), pointer_time);

  // Now the marker is in place but no pointer names the installation. Finalizing has to restore
  // the pointer and leave the marker alone; the marker text includes its checkedAt time, so the
  // comparison covers that too.
  fs::remove(runtime_root() / "current.json");
  auto ready = current;
  ready.state = RuntimeCandidateState::ReadyNeedsActivation;
  ASSERT_TRUE(finalize_candidate(runtime_root(), ready));
  EXPECT_EQ(read_text(marker_of(current)), marker_before);
  EXPECT_TRUE(fs::exists(runtime_root() / "current.json"));
}

TEST_F(PlatformNodeRuntimeInstallationTest, ReadinessFollowsTheMarkerAndTheBinary) {
  auto candidate = activated();
  std::string original = read_text(marker_of(candidate));
  struct Case {
    std::string label;
    std::function<void(json&)> edit;
    bool ready;
  };
  // Readiness compares values, with a different strictness for each field. A leading v on the node
  // version is tolerated and checkedAt is not looked at, but the archive digest must match in case
  // as well, although the manifest itself may spell its digest in upper case.
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, true},
      {"node version with v", [](json& m) { m["nodeVersion"] = "v22.3.0"; }, true},
      {"checkedAt ignored", [](json& m) { m["checkedAt"] = "whenever"; }, true},
      {"upper-case archive digest",
       [](json& m) {
         std::string upper = m["archiveSha256"];
         // The cast to unsigned char is needed because std::toupper is undefined for negative char
         // values.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["archiveSha256"] = upper;
       },
       false},
      {"other runtime version", [](json& m) { m["runtimeVersion"] = "1.4.3"; }, false},
      {"schema 2", [](json& m) { m["schemaVersion"] = 2; }, false},
      {"no executable digest", [](json& m) { m.erase("nodeExecutableSha256"); }, false},
      {"other executable digest", [](json& m) { m["nodeExecutableSha256"] = std::string(64, '0'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts again from the marker as activation wrote it, so edits do not pile up.
    json marker = json::parse(original);
    c.edit(marker);
    // dump() writes compact JSON with sorted keys, so the "as written" case also shows that the
    // marker's layout and key order do not matter to readiness.
    write_text(marker_of(candidate), marker.dump());
    EXPECT_EQ(runtime_dir_is_ready(candidate.runtime_dir, candidate.manifest), c.ready);
  }

  // A node binary replaced after activation is never trusted again.
  write_text(marker_of(candidate), original);
  write_text(candidate.runtime_dir / "bin/node", "#!/bin/sh\necho replaced\n");
  EXPECT_FALSE(runtime_dir_is_ready(candidate.runtime_dir, candidate.manifest));
  // The pointer still names this installation, yet the answer is an empty optional and not an
  // error: a runtime that is not ready simply counts as none.
  auto current = current_runtime_if_ready(runtime_root(), candidate.manifest);
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current);
}

// After a full check the executable's file status stands in for its digest;
// any rewrite moves the change time, so a same-size rewrite with the old
// modification time is still caught.
TEST_F(PlatformNodeRuntimeInstallationTest, AnUnchangedExecutableIsTrustedFromItsStamp) {
  auto candidate = activated();
  const fs::path node = candidate.runtime_dir / "bin/node";
  const fs::path stamp = candidate.runtime_dir / ".orvane/node-executable.stamp.json";
  ASSERT_TRUE(runtime_dir_is_ready(candidate.runtime_dir, candidate.manifest));
  ASSERT_TRUE(fs::is_regular_file(stamp));

  // The stamp vouches for the digest it recorded: with a digest that the
  // bytes do not have on both sides, no hashing happens and the check holds.
  json marker = json::parse(read_text(marker_of(candidate)));
  const std::string real = marker["nodeExecutableSha256"];
  // Well-formed as a digest, at 64 hex digits, but not that of the executable. A full hash would
  // therefore contradict it.
  const std::string other(64, 'a');
  json recorded = json::parse(read_text(stamp));
  marker["nodeExecutableSha256"] = other;
  recorded["sha256"] = other;
  write_text(marker_of(candidate), marker.dump());
  write_text(stamp, recorded.dump());
  EXPECT_TRUE(runtime_dir_is_ready(candidate.runtime_dir, candidate.manifest));
  marker["nodeExecutableSha256"] = real;
  write_text(marker_of(candidate), marker.dump());
  // The stamp's digest is not the marker's: hashed in full, and recorded anew.
  EXPECT_TRUE(runtime_dir_is_ready(candidate.runtime_dir, candidate.manifest));
  EXPECT_EQ(json::parse(read_text(stamp))["sha256"], real);
  write_text(stamp, "not json");  // a damaged stamp only costs a full check
  EXPECT_TRUE(runtime_dir_is_ready(candidate.runtime_dir, candidate.manifest));

  // The times are saved before the rewrite so that they can be put back afterwards.
  struct stat before {};
  ASSERT_EQ(::stat(node.c_str(), &before), 0);
  std::string bytes = read_text(node);
  // Picks a last byte that is sure to differ: 'x' becomes 'y', and anything else becomes 'x'. The
  // length stays the same, so the size cannot give the change away.
  bytes.back() = bytes.back() == 'x' ? 'y' : 'x';
  write_text(node, bytes);
  // utimensat takes the access time first and the modification time second. It cannot set the
  // change time, which the kernel moves on for the write and for this call, so that is the one
  // trace left in the file status.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, node.c_str(), times, 0), 0);
  EXPECT_FALSE(runtime_dir_is_ready(candidate.runtime_dir, candidate.manifest));
}

TEST_F(PlatformNodeRuntimeInstallationTest, UnusablePointersNameNothing) {
  auto candidate = activated();
  std::string sha = candidate.manifest.archive_sha256;
  // json(dir_name).dump() quotes and escapes the name. The other fields match the manifest, so
  // dirName is the only possible reason for refusal.
  auto pointer = [&](std::string dir_name) {
    return R"({"dirName":)" + json(dir_name).dump() + R"(,"runtimeVersion":"1.4.2","target":"linux-x64","archiveSha256":")" +
           sha + "\"}";
  };
  // Three directory names that must not be followed (one leading upwards, one absolute, one
  // empty), then text that is not JSON, then an object without the other members.
  for (std::string text : {pointer("../elsewhere"), pointer("/abs"), pointer(""), std::string("{broken"),
                           std::string(R"({"dirName":"x"})")}) {
    SCOPED_TRACE(text);
    write_text(runtime_root() / "current.json", text);
    auto current = current_runtime_if_ready(runtime_root(), candidate.manifest);
    // Bad contents are no error: the call succeeds and reports no current runtime. Only a pointer
    // that cannot be read fails, as shown further down.
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_FALSE(*current);
  }

  fs::remove(runtime_root() / "current.json");
  // A directory in the pointer's place makes reading fail whatever user runs the test, whereas
  // permission bits would not stop root.
  fs::create_directory(runtime_root() / "current.json");
  auto unreadable = current_runtime_if_ready(runtime_root(), candidate.manifest);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "current_pointer_unreadable");
  EXPECT_EQ(unreadable.error().check, "ready_marker");
}

TEST_F(PlatformNodeRuntimeInstallationTest, UnwritableMarkerRemovesTheCandidate) {
  // An earlier active installation gives the failed activation something it must not disturb.
  auto previous = activated("old");
  std::string pointer_before = read_text(runtime_root() / "current.json");
  auto candidate = extracted("new");
  // With a regular file at .orvane, the marker's parent folder cannot be created, so activation
  // fails at its first write, before the pointer is touched.
  write_text(candidate.runtime_dir / ".orvane", "a file where the marker's folder goes");

  auto result = finalize_candidate(runtime_root(), candidate);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "ready_marker_write_failed");
  EXPECT_EQ(result.error().check, "ready_marker");
  EXPECT_TRUE(result.error().message.starts_with("创建 JSON 父目录失败: "));
  // A candidate that cannot be marked ready is deleted, and the pointer keeps its old text byte
  // for byte.
  EXPECT_FALSE(fs::exists(candidate.runtime_dir));
  EXPECT_EQ(read_text(runtime_root() / "current.json"), pointer_before);
}

}  // namespace
}  // namespace orvane::platform_node_runtime
