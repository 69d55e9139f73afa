// The repository archive read in memory, one plugin's content hash, its
// extraction into a new folder and the check of installed files, on archives
// built in the test as GitHub writes them.
#include <gtest/gtest.h>

#include "plugin_market/archive.hpp"
#include "plugin_market/market_support.hpp"
#include "storage/storage_test_support.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = orvane::plugin_market;
namespace tar = orvane::platform_node_runtime::testing;
using namespace pm::testing;

// Entries are written relative to the repository; github_tarball adds kRepoTop as the wrapper
// folder. The expected paths in the tests therefore carry no wrapper: "plugins/demo/a.txt" goes in
// and comes back under the same key.
std::string archive_of(std::vector<tar::TarEntry> entries) { return orvane::fakes::github_tarball(kRepoTop, std::move(entries)); }

// Sets the plugin path alone and leaves every other field of the entry at its default, so these
// tests steer the extraction through the folder to pick.
pm::PluginMarketEntry entry_at(const std::string& plugin_path) {
  pm::PluginMarketEntry entry;
  entry.source.plugin_path = plugin_path;
  return entry;
}

// Carries both "keywords" and "interface" so that the generated agent manifest can be compared
// with it: the extraction test finds "keywords" there but no "interface".
const std::string kCodex = codex_manifest("demo", {{"keywords", {"k"}}, {"interface", {{"logo", "a.png"}}}}).dump();

TEST(PluginArchive, FileMapDropsTheWrapperAndRefusesLinksAndTooManyFiles) {
  // Five entries yield three files. The folder entry adds nothing, the second "dup" replaces the
  // first, and the backslashes in "sub\\b.txt" become slashes.
  auto files = pm::archive_files(archive_of({tar::dir("plugins/"), tar::file("plugins/demo/a.txt", "x"),
                                             tar::file("dup", "1"), tar::file("dup", "2"),
                                             tar::file("plugins/demo/sub\\b.txt", "y")}));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (RepoFiles{{"dup", "2"}, {"plugins/demo/a.txt", "x"}, {"plugins/demo/sub/b.txt", "y"}}));

  // Type '2' is a symbolic link in tar. It sits in docs/, outside the plugin folder, and still
  // both readers refuse the archive: the link check covers the whole repository. The extraction
  // answers with the link message and not with a failure to create its target, so the check comes
  // before any writing.
  auto linked = archive_of({tar::file("plugins/demo/a.txt", "x"), tar::entry("docs/link", '2', 0777, "/etc/passwd")});
  EXPECT_EQ(pm::archive_files(linked).error(), "插件市场归档包含符号链接或硬链接");
  EXPECT_EQ(pm::extract_plugin(linked, entry_at("plugins/demo"), fs::path("/nonexistent/never")).error(),
            "插件包含符号链接或硬链接");
  // With its backslashes read as slashes the path is x/../../y, which climbs one level above the
  // root. The message quotes the path as the archive spells it.
  EXPECT_EQ(pm::archive_files(archive_of({tar::file("x\\..\\..\\y", "z")})).error(), "插件路径越界: x\\..\\..\\y");

  // Both sides of the limit: 20,000 files are read, 20,001 are refused. The files are empty, so
  // the count alone decides.
  for (std::size_t count : {std::size_t{20'000}, std::size_t{20'001}}) {
    std::vector<tar::TarEntry> many;
    for (std::size_t i = 0; i < count; ++i) many.push_back(tar::file("f/" + std::to_string(i), ""));
    auto read = pm::archive_files(archive_of(std::move(many)));
    if (count == 20'000) EXPECT_EQ(read.value().size(), count);
    else EXPECT_EQ(read.error(), "插件市场文件数量超过安全上限");
  }
}

TEST(PluginArchive, ContentHashCoversOnlyThePluginFolder) {
  RepoFiles files = {{"plugins/demo/a.txt", "x"}};
  const std::string expected = "c89e343dbfc83c0be467f00c5b2e431d9eaa8798a4a2bf7ab04ef124352e601a";
  EXPECT_EQ(pm::plugin_content_hash(files, "plugins/demo/"), expected);
  // The hashed bytes are path, NUL, content, NUL: 18 + 1 + 1 + 1 = 21. The length must be given,
  // because a string built from the bare literal would end at the first NUL.
  EXPECT_EQ(orvane::util::sha256_hex(std::string("plugins/demo/a.txt\0x\0", 21)), expected);
  // "plugins/demo2" begins with the text "plugins/demo" but is another folder. The unchanged hash
  // shows that files are matched up to a slash, and the call without the trailing slash gives the
  // same result as the one with it.
  files["plugins/demo2/b.txt"] = "y";
  EXPECT_EQ(pm::plugin_content_hash(files, "plugins/demo"), expected);
  // Same file name and content in another folder give another hash, because the path from the
  // repository root is part of the hashed bytes.
  EXPECT_NE(pm::plugin_content_hash({{"plugins/other/a.txt", "x"}}, "plugins/other"), expected);
}

class PluginExtractTest : public ::testing::Test {
 protected:
  // Neither "staging" nor "demo" is created by the fixture, so extract_plugin has to make the
  // missing parent as well.
  fs::path target() const { return dir.path() / "staging" / "demo"; }
  orvane::storage::testing::TempDir dir;
};

TEST_F(PluginExtractTest, WritesThePluginWithRecordsAndAnAgentManifest) {
  // Two spellings of skills/s/SKILL.md, one with backslashes, name one file, and the later content
  // "new" wins. "plugins/demo2" and README.md lie outside the plugin and must not be extracted.
  auto archive = archive_of({tar::file("plugins/demo/.codex-plugin/plugin.json", kCodex),
                             tar::file("plugins/demo/skills/s/SKILL.md", "old"),
                             tar::file("plugins/demo/skills\\s\\SKILL.md", "new"),
                             tar::file("plugins/demo2/x.txt", "not ours"), tar::file("README.md", "repo")});
  auto records = pm::extract_plugin(archive, entry_at("./plugins/demo/"), target());
  ASSERT_TRUE(records) << records.error();
  std::vector<std::string> paths;
  // Record paths are relative to the plugin folder and come in ascending order. The list includes
  // .claude-plugin/plugin.json, which the archive does not hold: the extraction generates it.
  for (const auto& r : *records) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".claude-plugin/plugin.json", ".codex-plugin/plugin.json",
                                             "skills/s/SKILL.md"}));
  EXPECT_EQ(read_market_file(target() / "skills/s/SKILL.md"), "new");
  // back() is skills/s/SKILL.md because of that order; its hash and size are those of the later
  // duplicate, 3 bytes.
  EXPECT_EQ(records->back().sha256, orvane::util::sha256_hex("new"));
  EXPECT_EQ(records->back().bytes, 3u);
  EXPECT_FALSE(fs::exists(target() / "x.txt"));
  // Only the eleven keys, ascending.
  EXPECT_EQ(member_keys(nlohmann::ordered_json::parse(read_market_file(target() / ".claude-plugin/plugin.json"))), (std::vector<std::string>{"author", "description", "keywords", "license", "name", "version"}));
  // The records pass the check of an installed plugin.
  EXPECT_EQ(pm::validate_installed_plugin_files(target(), *records).value().size(), 3u);
  // The folder must be a new one.
  EXPECT_TRUE(pm::extract_plugin(archive, entry_at("plugins/demo"), target()).error().starts_with("创建插件目录失败: "));
}

TEST_F(PluginExtractTest, RefusesBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::vector<tar::TarEntry> members;
    std::string error;
  };
  auto codex = tar::file("plugins/demo/.codex-plugin/plugin.json", kCodex);
  // Type '6' is a FIFO in tar. "a/../../x" goes into a, back out, then one level above the plugin
  // folder. The first two cases include a good manifest so that a missing one cannot be the cause
  // of the refusal, and "[1]" is valid JSON that is not an object.
  std::vector<Case> cases = {
      {"fifo", {codex, tar::entry("plugins/demo/pipe", '6', 0644)}, "插件包含不支持的归档条目"},
      {"escape", {codex, tar::file("plugins/demo/a/../../x", "1")}, "插件路径越界: a/../../x"},
      {"nothing", {tar::file("plugins/other/a", "1")}, "插件归档中没有可安装文件"},
      {"no manifest", {tar::file("plugins/demo/a", "1")}, "插件缺少 .codex-plugin/plugin.json"},
      {"array manifest", {tar::file("plugins/demo/.codex-plugin/plugin.json", "[1]")}, "Codex 插件 manifest 必须是对象"},
  };
  for (auto& c : cases) {
    fs::path out = dir.path() / c.name;
    // The bad member last: every earlier file would be written by a streaming extractor.
    EXPECT_EQ(pm::extract_plugin(archive_of(c.members), entry_at("plugins/demo"), out).error(), c.error) << c.name;
    // Not even the empty target folder may be left, since a later extraction needs a folder that
    // does not exist yet.
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

TEST_F(PluginExtractTest, FileCountAndSizeLimits) {
  auto codex = tar::file("plugins/demo/.codex-plugin/plugin.json", kCodex);
  for (std::size_t count : {std::size_t{4'095}, std::size_t{4'096}}) {
    // The manifest counts towards the limit, so 4,095 further files make 4,096 in the archive, and
    // the generated manifest brings the records to 4,097.
    std::vector<tar::TarEntry> members = {codex};
    for (std::size_t i = 0; i < count; ++i) members.push_back(tar::file("plugins/demo/f/" + std::to_string(i), ""));
    fs::path out = dir.path() / ("count" + std::to_string(count));
    auto records = pm::extract_plugin(archive_of(std::move(members)), entry_at("plugins/demo"), out);
    // 4,096 files extract (the generated agent manifest on top); 4,097 do not.
    if (count == 4'095) EXPECT_EQ(records.value().size(), 4'097u);
    else EXPECT_EQ(records.error(), "插件超过文件数量或 100MB 安全上限");
  }
  // A file of exactly the limit passes the limits (and then lacks the manifest).
  for (std::uint64_t size : {pm::kMaxPluginBytes, pm::kMaxPluginBytes + 1}) {
    fs::path out = dir.path() / ("size" + std::to_string(size));
    auto records = pm::extract_plugin(archive_of({tar::file("plugins/demo/big", std::string(size, 'x'))}),
                                      entry_at("plugins/demo"), out);
    // Neither size installs, as the archive has no manifest; the message tells which check stopped
    // it. At the exact limit the size check passes and the manifest check answers, one byte more
    // and the size check answers first.
    EXPECT_EQ(records.error(), size == pm::kMaxPluginBytes ? "插件缺少 .codex-plugin/plugin.json"
                                                           : "插件超过文件数量或 100MB 安全上限");
  }
}

TEST_F(PluginExtractTest, ValidationOfInstalledFiles) {
  auto records = pm::extract_plugin(archive_of({tar::file("plugins/demo/.codex-plugin/plugin.json", kCodex),
                                                tar::file("plugins/demo/a.txt", "a")}),
                                    entry_at("plugins/demo"), target());
  ASSERT_TRUE(records) << records.error();
  auto listed = *records;
  const std::string a_path = "a.txt";

  auto twice = listed;
  // The added record has a malformed hash as well, yet the duplicate is what gets reported: the
  // repeated path is noticed before its hash is looked at.
  twice.push_back({a_path, "NOT-A-HASH", 0});
  EXPECT_EQ(pm::validate_installed_plugin_files(target(), twice).error(), "插件 lock 包含重复文件: a.txt");

  auto upper = listed;
  // Upper case spells the same digest value, but the lock accepts lower-case hex only.
  for (auto& f : upper)
    if (f.path == a_path) std::transform(f.sha256.begin(), f.sha256.end(), f.sha256.begin(), ::toupper);
  EXPECT_EQ(pm::validate_installed_plugin_files(target(), upper).error(), "插件 lock 文件哈希无效: a.txt");

  // Validation walks the listed records, so a file that no record names does not fail it.
  write_market_file(target() / "extra.txt", "unlisted");
  EXPECT_TRUE(pm::validate_installed_plugin_files(target(), listed));

  // "b" is as long as "a", so a comparison of sizes could not notice the change; the hash does.
  write_market_file(target() / "a.txt", "b");
  EXPECT_EQ(pm::validate_installed_plugin_files(target(), listed).error(), "插件文件完整性校验失败: a.txt");

  // The outside file has the very content the record expects, so its hash would match. The refusal
  // must come from where the link leads, not from what it holds.
  write_market_file(dir.path() / "outside.txt", "a");
  fs::remove(target() / "a.txt");
  fs::create_symlink(dir.path() / "outside.txt", target() / "a.txt");
  EXPECT_EQ(pm::validate_installed_plugin_files(target(), listed).error(), "插件文件逃逸安装目录: a.txt");
}

}  // namespace
