/*
 * Tests the file layer below the skill proposals: safe names, snapshots of skill folders, atomic
 * writes, discovery, sidecar metadata and header parsing. A snapshot maps relative paths to file
 * texts; snapshot_dir reads one, write_snapshot writes one, and the revision in the sidecar is
 * computed from it. Discovery works over several roots and is strict or lenient depending on where
 * a broken folder lies. Outcomes are mostly compared whole, so the tests fix the error texts as
 * well as the values.
 */
#include <gtest/gtest.h>

#include "skills/skill_test_support.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/metadata.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "support/log_capture.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(SafeNamesTest, FolderNames) {
  struct Case {
    std::string name;
    Outcome<std::string> expected;
  };
  const std::string too_long = "Skill 名称不能为空且不得超过 80 个字符。";
  // Letters are lowered, runs of separators become one hyphen, and other characters vanish: "
  // My__Skill--2  " gives my-skill-2 and "a.b" gives ab. In "数据 Skill" only the second word is
  // left, without a leading hyphen, while "数据" leaves nothing and fails. 80 characters pass and 81
  // do not; a blank name gets the same message as one that is too long.
  const std::vector<Case> cases = {
      {"My Skill", "my-skill"},
      {"  My__Skill--2  ", "my-skill-2"},
      {"a.b", "ab"},
      {"-abc-", "abc"},
      {"数据 Skill", "skill"},
      {"数据", failure("Skill 名称无法生成安全目录名。")},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), failure(too_long)},
      {"   ", failure(too_long)},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_folder(c.name), c.expected) << c.name;
  // A folder name is safe when safe_folder gives it back unchanged. Each of these comes back
  // altered, so none may be used as it stands.
  for (const char* unsafe : {"My-Skill", "my--skill", "my_skill", " my-skill"})
    EXPECT_NE(safe_folder(unsafe), Outcome<std::string>(unsafe)) << unsafe;
}

TEST(SafeNamesTest, FilePaths) {
  const std::string layout = "Skill 支持文件只能位于 references/、templates/ 或 scripts/。";
  const std::string unsafe = "Skill 文件路径包含不安全的路径片段。";
  const std::string relative = "Skill 文件路径必须是相对路径。";
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  // The folder names are case-sensitive, and a bare "scripts" passes. Dot segments are refused
  // even where the path would end up inside the layout, as in references/../SKILL.md. A blank path
  // is reported as not being relative.
  const std::vector<Case> cases = {
      {"SKILL.md", std::nullopt},         {"references/a/b.md", std::nullopt}, {"scripts", std::nullopt},
      {"README.md", layout},              {"refs/a.md", layout},               {"References/a.md", layout},
      {"../x", unsafe},                   {"./SKILL.md", unsafe},              {"references/../SKILL.md", unsafe},
      {"/etc/passwd", relative},          {"   ", relative},
  };
  for (const auto& c : cases) {
    auto checked = safe_file_path(c.path);
    if (c.error) EXPECT_EQ(checked, failure(*c.error)) << c.path;
    else EXPECT_EQ(checked, Outcome<std::filesystem::path>(c.path)) << c.path;
  }
}

class StoreTest : public testing::SkillDirs {};

TEST_F(StoreTest, SnapshotLimitsAndLayout) {
  fs::path dir = managed() / "big";
  write_file(dir / "SKILL.md", "x");
  // 2,097,152 bytes is 2 * 1024 * 1024, exactly the limit for one file, and still passes; the same
  // file with one byte more is refused further down.
  write_file(dir / "references" / "max.md", std::string(2'097'152, 'a'));
  write_file(dir / "notes.txt", "outside the layout");
  write_file(dir / ".orvane-skill.json", "{}");
  // The sidecar is left out only at the top of the skill; a file of the same name under references
  // is ordinary content and stays.
  write_file(dir / "references" / ".orvane-skill.json", "{}");
  // Here the backslash is part of the file name. The snapshot turns it into a slash, so the key is
  // references/a/b.
  write_file(dir / "references" / "a\\b", "slash");
  auto files = snapshot_dir(dir);
  ASSERT_OK(files);
  std::vector<std::string> keys;
  for (const auto& [key, text] : *files) keys.push_back(key);
  const std::vector<std::string> expected = {"SKILL.md", "references/.orvane-skill.json", "references/a/b",
                                             "references/max.md"};
  EXPECT_EQ(keys, expected);

  write_file(dir / "references" / "max.md", std::string(2'097'153, 'a'));
  EXPECT_EQ(snapshot_dir(dir), failure("Skill 文件数量或单文件大小超过上限。"));

  // Skipped files still count toward the total.
  fs::path total = managed() / "total";
  write_file(total / "SKILL.md", "x");
  // Ten files of 2,097,152 bytes make 20,971,520, exactly 20 MB, and the single byte of SKILL.md
  // takes the total over the limit.
  for (int i = 0; i < 10; ++i) write_file(total / ("notes-" + std::to_string(i)), std::string(2'097'152, 'n'));
  EXPECT_EQ(snapshot_dir(total), failure("Skill 总大小超过 20 MB。"));

  fs::path linked = managed() / "linked";
  write_file(linked / "SKILL.md", "x");
  fs::create_directories(linked / "references" / "deeper");
  // The link lies two levels down to show that the whole tree is searched, and the error names the
  // link's full path.
  fs::create_symlink("/etc/hostname", linked / "references" / "deeper" / "link");
  EXPECT_EQ(snapshot_dir(linked),
            failure("Skill 不允许符号链接：" + (linked / "references" / "deeper" / "link").string()));

  // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the text is invalid.
  write_file(managed() / "binary" / "SKILL.md", "\xC3\x28");
  EXPECT_EQ(snapshot_dir(managed() / "binary"), failure("Skill 文件必须是 UTF-8 文本。"));
  // A missing folder gives an empty map and no failure, so a caller that must tell the two apart
  // has to check for itself.
  EXPECT_EQ(snapshot_dir(managed() / "missing"), Outcome<FileMap>(FileMap{}));
}

TEST_F(StoreTest, AtomicWriteSettlesReplaceBackups) {
  fs::path target = review() / "x.json";
  ASSERT_OK(atomic_write(target, "one"));
  ASSERT_OK(atomic_write(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_FALSE(fs::exists(review() / ".x.json.replace-backup"));

  // An interrupted replacement: only the backup is left; it takes the name
  // back before the new content replaces it.
  fs::rename(target, review() / ".x.json.replace-backup");
  ASSERT_OK(atomic_write(target, "three"));
  EXPECT_EQ(read_file(target), "three");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(review())) left.push_back(entry.path().filename().string());
  // The whole folder is listed, so a leftover temporary file under any name would fail the test,
  // not just the backup.
  EXPECT_EQ(left, std::vector<std::string>{"x.json"});
}

TEST_F(StoreTest, WritesAndReadsBackAFileMap) {
  FileMap files{{"SKILL.md", "s"}, {"references/a/b.md", "b"}};
  ASSERT_OK(write_snapshot(root_ / "out", files));
  EXPECT_EQ(snapshot_dir(root_ / "out"), Outcome<FileMap>(files));
  // Writing applies the same layout rule as reading, but refuses a path outside it where reading
  // passes it over.
  EXPECT_EQ(write_snapshot(root_ / "bad", {{"README.md", "r"}}),
            failure("Skill 支持文件只能位于 references/、templates/ 或 scripts/。"));
}

TEST_F(StoreTest, DiscoveryAndLookup) {
  write_file(base() / "pdf" / "SKILL.md", testing::skill_text("pdf", "base"));
  managed_skill("pdf", "pdf");
  managed_skill("b-folder", "alpha");
  managed_skill("a-folder", "alpha");
  fs::create_directories(managed() / "no-skill" / "references");
  // At the top of a root a linked folder is passed over without an error, unlike a link inside a
  // skill, which fails the snapshot.
  fs::create_directory_symlink(base() / "pdf", managed() / "linked");

  auto found = discover_dirs(context_.skill_roots);
  ASSERT_OK(found);
  std::vector<fs::path> paths;
  for (const auto& dir : *found) paths.push_back(dir.path);
  // Skills replace each other by folder name, with the later root winning: the profile's pdf hides
  // the shared one. Both folders named alpha in their headers stay, because their folder names
  // differ.
  EXPECT_EQ(paths, (std::vector<fs::path>{managed() / "a-folder", managed() / "b-folder", managed() / "pdf"}));

  // Two skills carry the name alpha, and the first in discovery order is taken. The second can
  // still be reached by its folder name.
  auto by_name = locate_skill(context_, "alpha");
  ASSERT_OK(by_name);
  EXPECT_EQ(by_name->path, managed() / "a-folder");
  auto by_folder = locate_skill(context_, "b-folder");
  ASSERT_OK(by_folder);
  EXPECT_EQ(by_folder->path, managed() / "b-folder");
  EXPECT_EQ(locate_skill(context_, "nothing"), failure("未找到 Skill：nothing"));
}

TEST_F(StoreTest, OneBrokenSharedFolderIsPassedOverOnlyOutsideTheProfile) {
  auto logs = orvane::testing::capture_logs();
  managed_skill("mine", "mine");
  write_file(base() / "broken" / "SKILL.md", "x");
  fs::create_symlink("/etc/hostname", base() / "broken" / "link");

  // discover_dirs fails on any broken folder, while discover_visible passes over a shared one and
  // logs a warning, so that one bad shared skill does not hide the profile's own.
  EXPECT_FALSE(discover_dirs(context_.skill_roots));
  auto visible = discover_visible(context_);
  ASSERT_OK(visible);
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ((*visible)[0].path, managed() / "mine");
  auto warned = logs->with_message("跳过无法读取的共享 Skill 目录");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text("folder"), (base() / "broken").string());

  // The same fault inside the profile is not skipped: the whole call fails with the path of the
  // link.
  fs::create_symlink("/etc/hostname", managed() / "mine" / "link");
  EXPECT_EQ(discover_visible(context_), failure("Skill 不允许符号链接：" + (managed() / "mine" / "link").string()));
}

TEST_F(StoreTest, SidecarMetadata) {
  fs::path dir = managed_skill("s", "s");
  auto files = snapshot_dir(dir);
  ASSERT_OK(files);
  // This sidecar has no timestamps. None of it is used: the revision is computed from the files
  // instead of "r", and the creation time is 0.
  write_file(dir / ".orvane-skill.json", R"({"origin": "official", "revision": "r"})");
  SkillMetadata partial = metadata_for(dir, *files);
  EXPECT_EQ(partial.origin, SkillOrigin::UserCreated);
  EXPECT_EQ(partial.revision, revision(*files));
  EXPECT_EQ(partial.created_at_ms, 0);

  write_file(dir / ".orvane-skill.json",
             R"({"origin": "agent_created", "revision": "old", "createdAtMs": 5, "updatedAtMs": 6, "x": 1})");
  // The new origin replaces the old one, the revision is computed afresh and createdAtMs stays 5.
  // The revision from the earlier snapshot is still right, since the sidecar is not part of a
  // snapshot.
  ASSERT_OK(write_origin_metadata(dir, SkillOrigin::UserCreated));
  std::string text = read_file(dir / ".orvane-skill.json");
  // The compared text stops before the value of updatedAtMs, which the test leaves open.
  EXPECT_TRUE(text.starts_with("{\n  \"origin\": \"user_created\",\n  \"revision\": \"" + revision(*files) +
                               "\",\n  \"createdAtMs\": 5,\n  \"updatedAtMs\": "))
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(HeaderTest, ParseHeaderPassesOverAByteOrderMark) {
  // The byte order mark must not hide the opening hyphens, or the whole text would count as body
  // and the name would be the fallback.
  SkillHeader header = parse_header("\xEF\xBB\xBF---\nname: 'x'\ndescription: d\n---\nBody\n", "fallback");
  EXPECT_EQ(header.name, "x");
  EXPECT_EQ(header.description, "d");
  EXPECT_EQ(header.body, "Body");
  // A name key without a value is treated like a missing one, so the fallback is used.
  SkillHeader plain = parse_header("---\nname:\n---\nB", "fallback");
  EXPECT_EQ(plain.name, "fallback");
  EXPECT_EQ(parse_header("no header", "f").body, "no header");
}

}  // namespace
}  // namespace orvane::skills::procedural
