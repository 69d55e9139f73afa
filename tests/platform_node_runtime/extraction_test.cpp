// Candidate extraction against hand-made archives: every refusal leaves no
// extraction folder behind, a good archive becomes an Installing candidate
// with node executable and no archive-borne marker, and the earlier states
// (current, ready but inactive, damaged, abandoned repairs) are recognised.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform_node_runtime/extraction.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "util/uuid.hpp"

namespace orvane::platform_node_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;
using testing::dir;
using testing::fake_runtime_entries;
using testing::file;
using testing::tar_gz;
using testing::write_fake_resource;

// Each test packs an archive, plants it as a bundled resource and prepares a candidate under a
// temporary root, then looks at the state or error code and at the folders left under
// installations. A new extraction stays Installing until finalize_candidate activates it. The
// installation's folder name contains part of the archive's hash, so a test that wants to meet an
// earlier state has to prepare the very same archive again or create a folder of that name by
// hand.
class PlatformNodeRuntimeExtractionTest : public ::testing::Test {
 protected:
  fs::path resources() const { return temp_.path() / "res"; }
  fs::path runtime_root() const { return temp_.path() / "platform-node-runtime"; }
  fs::path installations() const { return runtime_root() / "installations"; }

  RuntimeBundle bundle_of(const std::string& archive) {
    write_fake_resource(resources(), archive);
    auto bundle = load_bundle(resources(), "linux-x64");
    EXPECT_TRUE(bundle) << bundle.error().message;
    return std::move(*bundle);
  }

  RuntimeResult<RuntimeCandidate> prepare(const std::string& archive) {
    // Leftovers::Remove lets the preparation clear damaged and abandoned folders; the test that
    // needs them kept calls prepare_runtime_candidate itself.
    return prepare_runtime_candidate(runtime_root(), bundle_of(archive), Leftovers::Remove);
  }

  std::vector<std::string> installation_names() const {
    std::vector<std::string> names;
    // The iterator throws when the folder is missing, so this also relies on installations
    // existing after a refusal. Sorting below is needed because directory order is unspecified.
    for (const auto& entry : fs::directory_iterator(installations())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_;
};

// The extra entries go last, so a refused one is met only after the good ones before it. Both
// lists are copies, and the caller's entries stay as they were.
std::string with_suffix(std::vector<TarEntry> entries, std::vector<TarEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return tar_gz(entries);
}

// An entry for the root itself creates nothing and is not refused as a duplicate, yet it counts
// towards the entry limit. That makes it a cheap way to reach the limit.
std::vector<TarEntry> skipped_entries(std::size_t count) { return std::vector<TarEntry>(count, dir("./")); }

TEST_F(PlatformNodeRuntimeExtractionTest, RefusalsLeaveNoExtractionFolder) {
  // Kept uncompressed so that it can be cut: the case below keeps the 512-byte header and 1000 of
  // the 5000 content bytes, then compresses that. The gzip layer is whole and only the tar inside
  // ends early.
  std::string big = testing::tar_bytes({file("bin/blob", std::string(5000, 'x'))});
  TarEntry oversized = file("huge", "");
  // Only the size in the header is too large, by one byte, and the entry has no such content. The
  // limit therefore has to act on the declared size.
  oversized.declared_size = kMaxExtractedBytes + 1;
  TarEntry bad_header = file("b", "b");
  bad_header.bad_checksum = true;
  // The target lies inside the archive, yet the link is refused: the entry type decides, not where
  // it points.
  TarEntry symlink = testing::entry("link", '2', 0777, "bin/node");
  TarEntry hardlink = testing::entry("hard", '1', 0644, "LICENSE");
  TarEntry fifo = testing::entry("fifo", '6', 0644);

  struct Case {
    std::string label;
    std::string archive;
    std::string code;
  };
  // Paths are compared after normalising: "a/./b" equals "a/b", a backslash counts as a separator,
  // and "a/" equals "a". In "a/../../x" the first step up cancels "a" and the second leaves the
  // root.
  const std::vector<Case> cases = {
      {"parent", tar_gz({file("../x", "x")}), "archive_path_traversal"},
      {"absolute", tar_gz({file("/x", "x")}), "archive_path_traversal"},
      {"inner parent", tar_gz({file("a/../../x", "x")}), "archive_path_traversal"},
      {"dot duplicate", tar_gz({file("a/./b", "1"), file("a/b", "2")}), "archive_duplicate_path"},
      {"backslash duplicate", tar_gz({file("a/b", "1"), file("a\\b", "2")}), "archive_duplicate_path"},
      {"folder duplicate", tar_gz({dir("a/"), dir("a")}), "archive_duplicate_path"},
      {"symlink inside", with_suffix(fake_runtime_entries(), {symlink}), "archive_entry_type_unsafe"},
      {"hard link", with_suffix(fake_runtime_entries(), {hardlink}), "archive_entry_type_unsafe"},
      {"fifo", tar_gz({fifo}), "archive_entry_type_unsafe"},
      {"declared size over 2 GiB", tar_gz({file("a", "a"), oversized}), "archive_extracted_size_exceeded"},
      {"bad header checksum", tar_gz({file("a", "a"), bad_header}), "archive_entry_invalid"},
      {"truncated content", testing::gzip(big.substr(0, 512 + 1000)), "archive_unpack_failed"},
      {"plain tar", testing::tar_bytes({file("a", "a")}), "archive_invalid"},
      {"not an archive", testing::gzip("hello, this is not tar"), "archive_invalid"},
      {"200001 entries", tar_gz(skipped_entries(kMaxArchiveEntries + 1)), "archive_entry_limit_exceeded"},
      {"marker folder", with_suffix(fake_runtime_entries(), {dir(".orvane/ready.json/")}), "ready_marker_type_invalid"},
      {"empty archive", tar_gz({}), "node_executable_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto candidate = prepare(c.archive);
    ASSERT_FALSE(candidate);
    EXPECT_EQ(candidate.error().code, c.code) << candidate.error().message;
    // This holds too where a bad entry follows a complete runtime, and where the missing
    // executable can be noticed only once the archive has ended.
    EXPECT_TRUE(installation_names().empty());
  }
}

TEST_F(PlatformNodeRuntimeExtractionTest, RefusalMessagesAndCheckItems) {
  auto traversal = prepare(tar_gz({file("../x", "x")}));
  ASSERT_FALSE(traversal);
  // The check names the failed item in general terms, while the code in the table above gives the
  // exact reason.
  EXPECT_EQ(traversal.error().check, "safe_extraction");
  EXPECT_EQ(traversal.error().display(), "Platform Node archive 包含绝对路径或路径穿越");

  auto empty = prepare(tar_gz({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().check, "node_executable");
  EXPECT_EQ(empty.error().display(), "Platform Node runtime 缺少 Node executable");
}

TEST_F(PlatformNodeRuntimeExtractionTest, ExactlyTheEntryLimitIsAccepted) {
  auto entries = fake_runtime_entries();
  // The runtime's own entries are subtracted so that the total is exactly kMaxArchiveEntries; one
  // entry more is refused in the table above.
  auto more = skipped_entries(kMaxArchiveEntries - entries.size());
  auto candidate = prepare(with_suffix(entries, more));
  ASSERT_TRUE(candidate) << candidate.error().message;
  EXPECT_EQ(candidate->state, RuntimeCandidateState::Installing);
}

TEST_F(PlatformNodeRuntimeExtractionTest, GoodArchiveBecomesAnInstallingCandidate) {
  // The archive brings its own ready marker. If that survived, an installation that was never
  // finalized could pass for a ready one.
  auto candidate = prepare(with_suffix(fake_runtime_entries(), {file(".orvane/ready.json", "{\"forged\":true}"),
                                                                file("docs/run.sh", "#!/bin/sh\n", 04755)}));
  ASSERT_TRUE(candidate) << candidate.error().message;
  EXPECT_EQ(candidate->state, RuntimeCandidateState::Installing);
  // The folder name is made of version, target and the first 12 characters of the archive's hash,
  // so different archives of one version normally get different folders.
  std::string name = "node-1.4.2-linux-x64-" + candidate->manifest.archive_sha256.substr(0, 12);
  EXPECT_EQ(candidate->runtime_dir, installations() / name);
  EXPECT_EQ(candidate->runtime_version, "1.4.2");

  const fs::path& root = candidate->runtime_dir;
  EXPECT_FALSE(fs::exists(root / ".orvane/ready.json"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "bin/node").c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so a surviving special bit would show;
  // with 0777 it would go unnoticed. The script below goes in as 04755 and must come out as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 946684800);
  // Set-user-id never survives; the permission bits do.
  ASSERT_EQ(::stat((root / "docs/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(PlatformNodeRuntimeExtractionTest, EarlierStatesAreRecognised) {
  std::string archive = tar_gz(fake_runtime_entries());
  auto first = prepare(archive);
  ASSERT_TRUE(first) << first.error().message;
  // Copied now, because the candidate is moved into finalize_candidate on the next line.
  fs::path dir = first->runtime_dir;
  auto active = finalize_candidate(runtime_root(), std::move(*first));
  ASSERT_TRUE(active) << active.error().message;

  auto again = prepare(archive);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, RuntimeCandidateState::ExistingCurrent);
  EXPECT_EQ(again->runtime_dir, dir);

  // Without the pointer the installation is still complete, so it needs activation and no new
  // extraction. The single folder counted below confirms that nothing was unpacked beside it.
  fs::remove(runtime_root() / "current.json");
  auto inactive = prepare(archive);
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->state, RuntimeCandidateState::ReadyNeedsActivation);
  EXPECT_EQ(inactive->runtime_dir, dir);
  EXPECT_EQ(installation_names().size(), 1u);
}

TEST_F(PlatformNodeRuntimeExtractionTest, DamagedInstallationAndAbandonedRepairsAreRemoved) {
  std::string archive = tar_gz(fake_runtime_entries());
  auto bundle = bundle_of(archive);
  // Worked out before the bundle is moved into the preparation further down.
  std::string name = installation_dir_name(bundle.manifest, bundle.runtime_version);
  // The folder has the right name but no ready marker, so it counts as damaged and is replaced
  // under the same name.
  testing::write_text(installations() / name / "half-written", "x");
  std::string abandoned = name + "-repair-" + util::new_uuid_v4();
  // Also a repair folder, but current.json below names it, and removing it would take away the
  // active installation.
  std::string named = "node-0.9-linux-x64-000000000000-repair-" + util::new_uuid_v4();
  fs::create_directories(installations() / abandoned);
  fs::create_directories(installations() / named);
  fs::create_directories(installations() / "node-0.9-linux-x64-000000000000");
  testing::write_text(runtime_root() / "current.json",
                      R"({"dirName":")" + named + R"(","runtimeVersion":"0.9","target":"linux-x64","archiveSha256":"00"})");

  auto candidate = prepare_runtime_candidate(runtime_root(), std::move(bundle), Leftovers::Remove);
  ASSERT_TRUE(candidate) << candidate.error().message;
  EXPECT_EQ(candidate->state, RuntimeCandidateState::Installing);
  EXPECT_EQ(candidate->runtime_dir, installations() / name);
  EXPECT_FALSE(fs::exists(candidate->runtime_dir / "half-written"));
  // The repair folder the pointer names and older installations stay.
  std::vector<std::string> expected = {"node-0.9-linux-x64-000000000000", named, name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(installation_names(), expected);
}

TEST_F(PlatformNodeRuntimeExtractionTest, WithoutTheLockAloneLeftoversStayAndARepairFolderIsUsed) {
  std::string archive = tar_gz(fake_runtime_entries());
  auto bundle = bundle_of(archive);
  std::string name = installation_dir_name(bundle.manifest, bundle.runtime_version);
  testing::write_text(installations() / name / "half-written", "x");
  std::string other_repair = name + "-repair-" + util::new_uuid_v4();
  testing::write_text(installations() / other_repair / "being-extracted", "x");

  // With Leftovers::Keep the half-filled folder may belong to another process still extracting, so
  // it is neither removed nor reused. The work goes to a new repair folder with its own unique
  // ending.
  auto candidate = prepare_runtime_candidate(runtime_root(), std::move(bundle), Leftovers::Keep);
  ASSERT_TRUE(candidate) << candidate.error().message;
  EXPECT_EQ(candidate->state, RuntimeCandidateState::Installing);
  std::string used = candidate->runtime_dir.filename().string();
  EXPECT_TRUE(used.starts_with(name + "-repair-")) << used;
  EXPECT_NE(used, other_repair);
  EXPECT_TRUE(fs::exists(installations() / name / "half-written"));
  EXPECT_TRUE(fs::exists(installations() / other_repair / "being-extracted"));
  // The occupied folder, the other repair folder and the new one.
  EXPECT_EQ(installation_names().size(), 3u);
}

TEST(PlatformNodeRuntimeSafeDirFragmentTest, KeepsOnlyPlainCharacters) {
  struct Case {
    std::string_view in, out;
  };
  // Each character outside the plain set becomes one underscore, however many bytes it has: the
  // two characters in "日本" give two. A broken byte also gives one, and empty input gives a fixed
  // word, so the fragment is not empty.
  for (auto [in, out] : {Case{"1.4.2 rc/β", "1.4.2_rc__"}, Case{"", "runtime"}, Case{"A-z_0.9", "A-z_0.9"},
                         Case{"日本", "__"}, Case{"a\xff", "a_"}}) {
    EXPECT_EQ(safe_dir_fragment(in), out) << in;
  }
}

}  // namespace
}  // namespace orvane::platform_node_runtime
