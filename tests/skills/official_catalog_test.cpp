// The archive installer on archives made by the fake GitHub's tar writer, and
// the download's time-out against a stalling fake.
#include <gtest/gtest.h>

#include "fakes/fake_github.hpp"
#include "skills/official_catalog.hpp"
#include "skills/official_installer.hpp"
#include "skills/skill_test_support.hpp"
#include "storage/storage_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace tar = orvane::platform_node_runtime::testing;
using orvane::fakes::github_tarball;
using orvane::skills::testing::read_file;
using orvane::skills::testing::skill_text;
using orvane::skills::testing::write_file;

class ArchiveInstallerTest : public orvane::skills::testing::SkillDirs {
 protected:
  fs::path root() const { return root_ / "installed"; }
  const orvane::skills::OfficialSkillDefinition& pdf() const { return *orvane::skills::find_official_skill("anthropic-pdf"); }

  // Expects the installation to be refused and returns the error text; a success fails the test
  // and returns an empty string. Afterwards it looks through the install root for folders starting
  // with ".installing-", so each refusal made through this helper also checks that staging was
  // cleared away.
  std::string install(std::vector<tar::TarEntry> entries, const char* row = "anthropic-pdf") {
    auto done = orvane::skills::install_official_skill_archive(root(), *orvane::skills::find_official_skill(row),
                                                               github_tarball("anthropics-skills-9d2f1ae", entries));
    EXPECT_FALSE(done) << "installed";
    // With an error_code, a root that was never created gives an empty listing instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec))
      EXPECT_FALSE(e.path().filename().string().starts_with(".installing-")) << e.path();
    return done ? "" : done.error();
  }
};

TEST_F(ArchiveInstallerTest, RefusesWhatASkillMayNotHoldAndLeavesNoStaging) {
  // A valid SKILL.md goes into the link, FIFO and path cases, so their refusal can come only from
  // the entry beside it.
  auto md = tar::file("skills/pdf/SKILL.md", skill_text("pdf"));
  const std::string top = "anthropics-skills-9d2f1ae/";
  struct Case {
    std::vector<tar::TarEntry> entries;
    std::string error;
  };
  // In a tar header the type '1' is a hard link, '2' a symbolic link and '6' a FIFO. The hard link
  // is refused even though its target lies inside the same skill. The last two cases hold ordinary
  // files but lack the skill's folder or its SKILL.md.
  const Case cases[] = {
      {{md, tar::entry("skills/pdf/link.md", '2', 0777, "/etc/passwd")},
       "官方技能包包含不支持的文件类型：" + top + "skills/pdf/link.md"},
      {{md, tar::entry("skills/pdf/hard.md", '1', 0644, top + "skills/pdf/SKILL.md")},
       "官方技能包包含不支持的文件类型：" + top + "skills/pdf/hard.md"},
      {{md, tar::entry("skills/pdf/fifo", '6', 0644)}, "官方技能包包含不支持的文件类型：" + top + "skills/pdf/fifo"},
      {{md, tar::file("skills/pdf/../../evil.md", "x")}, "官方技能包包含不安全路径：" + top + "skills/pdf/../../evil.md"},
      {{tar::file("skills/docx/SKILL.md", skill_text("docx"))}, "官方技能包中没有找到目录：skills/pdf"},
      {{tar::file("skills/pdf/notes.md", "no skill file")},
       "技能目录必须包含非空 SKILL.md：" /* followed by the staging path */},
  };
  for (const auto& c : cases) EXPECT_TRUE(install(c.entries).starts_with(c.error)) << c.error;

  std::vector<tar::TarEntry> many = {md};
  // SKILL.md and the files 1.md to 511.md make exactly 512, the most a skill may hold; the copy
  // with 512.md has 513 and is refused.
  for (int i = 1; i < 512; ++i) many.push_back(tar::file("skills/pdf/references/" + std::to_string(i) + ".md", "x"));
  auto over = many;
  over.push_back(tar::file("skills/pdf/references/512.md", "x"));
  EXPECT_EQ(install(over), "技能文件数量超过上限 512。");
  auto big = tar::file("skills/pdf/references/big.md", "");
  // One byte over the limit: 20 * 1024 * 1024 + 1 = 20,971,521. The entry is built with empty
  // content and only its declared size is raised, so the test needs no 20 MB of data.
  big.declared_size = 20 * 1024 * 1024 + 1;
  EXPECT_EQ(install({md, big}), "技能文件总大小超过上限 20 MB。");

  // A link outside the skill's path is passed over, and 512 files fit.
  many.push_back(tar::entry("skills/docx/link", '2', 0777, "/etc/passwd"));
  // "skills/pdfx" begins with the same letters as "skills/pdf". A prefix comparison without the
  // slash would count this file as the 513th and refuse the archive.
  many.push_back(tar::file("skills/pdfx/SKILL.md", "a neighbour, not below skills/pdf"));
  // The top folder has another name here than in the refusals, as the installer must find the
  // skill below whatever top folder the archive has.
  auto done = orvane::skills::install_official_skill_archive(root(), pdf(), github_tarball("any-top", many));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->name, "pdf");
  // The target folder is named after the row's id, "anthropic-pdf", while the returned name "pdf"
  // is the one given in SKILL.md.
  EXPECT_TRUE(fs::is_regular_file(root() / "anthropic-pdf" / "references" / "511.md"));
}

// A folder without matching provenance is refused and keeps its content; one with matching
// provenance is answered as it stands. The two halves use the same row and archive, so the folder
// alone decides.
TEST_F(ArchiveInstallerTest, AnExistingFolderIsOnlyEverTheSameOfficialSkill) {
  write_file(root() / "pdf-ocr" / "SKILL.md", skill_text("mine"));
  auto archive = github_tarball("top", std::map<std::string, std::string>{{"pdf-ocr/SKILL.md", skill_text("ocr")}});
  const auto& row = *orvane::skills::find_official_skill("pdf-ocr");
  auto refused = orvane::skills::install_official_skill_archive(root(), row, archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "目标目录 pdf-ocr 已存在，但来源或固定 commit 不匹配；拒绝把它冒充为官方技能。");
  EXPECT_EQ(read_file(root() / "pdf-ocr" / "SKILL.md"), skill_text("mine"));

  fs::remove_all(root() / "pdf-ocr");
  ASSERT_TRUE(orvane::skills::install_official_skill_archive(root(), row, archive));
  // The installation has to leave provenance that this check accepts, because the second call
  // below depends on it to recognise the folder.
  EXPECT_TRUE(orvane::skills::has_matching_official_provenance(root() / "pdf-ocr", row,
                                                               *orvane::skills::official_skill_source("claude-office")));
  // Any other archive now answers the installed skill unchanged.
  auto again = orvane::skills::install_official_skill_archive(root(), row, "not an archive");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->name, "ocr");
}

TEST_F(ArchiveInstallerTest, TheProvenanceFileIsWrittenInOrderAndReadStrictly) {
  const auto& row = *orvane::skills::find_official_skill("pdf-ocr");
  const auto& source = *orvane::skills::official_skill_source("claude-office");
  auto archive = github_tarball("top", std::map<std::string, std::string>{{"pdf-ocr/SKILL.md", skill_text("ocr")}});
  ASSERT_TRUE(orvane::skills::install_official_skill_archive(root(), row, archive));
  const fs::path file = root() / "pdf-ocr" / std::string(orvane::skills::kProvenanceFile);
  const std::string written = read_file(file);
  // Comparing the whole text fixes the key order, the two-space indent and the absence of a final
  // newline, none of which a parsed comparison would notice.
  EXPECT_EQ(written, "{\n  \"skillId\": \"pdf-ocr\",\n  \"repository\": \"" + std::string(source.repository) +
                         "\",\n  \"commit\": \"" + std::string(source.commit) + "\",\n  \"path\": \"" +
                         std::string(row.path) + "\"\n}");

  auto doc = nlohmann::json::parse(written);
  struct Case {
    std::string text;
    bool matches;
  };
  // Returns the written document with one key replaced or added. A discarded value, which no JSON
  // text can contain, asks for the key to be removed instead.
  auto with = [&](const char* key, nlohmann::json value) {
    auto changed = doc;
    if (value.is_discarded()) changed.erase(key);
    else changed[key] = std::move(value);
    return changed.dump();
  };
  // An additional key does no harm. A missing key, a number in place of a string, another skill's
  // id, an array at the top and a text that lost its closing brace must all fail to match, without
  // an exception escaping.
  const Case cases[] = {
      {written, true},
      {with("note", "kept aside"), true},
      {with("path", nlohmann::json(nlohmann::json::value_t::discarded)), false},
      {with("commit", 1), false},
      {with("skillId", "other"), false},
      {R"(["pdf-ocr"])", false},
      {written.substr(0, written.size() - 1), false},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(orvane::skills::has_matching_official_provenance(root() / "pdf-ocr", row, source), c.matches) << c.text;
  }
}

TEST(OfficialDownloadTest, AStalledAnswerEndsWithTheDownloadFailure) {
  orvane::runtime::Runtime rt(2, 1);
  orvane::fakes::FakeGithub github(rt.executor());
  // Stalling has to be switched on before the task starts; otherwise the fake could answer the
  // request and the 300 ms limit would not be reached.
  github.stall();
  orvane::storage::testing::TempDir dir;
  orvane::skills::OfficialDownload download{github.base_url(), std::chrono::milliseconds(300)};
  auto done = orvane::storage::testing::run_task(
      rt, orvane::skills::install_official_skill(rt, dir.path() / "skills", "pdf-ocr", download));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("下载官方技能失败: ")) << done.error();
  // Exactly one request shows that the download did reach the fake, and that the time-out was
  // reported without a second try.
  EXPECT_EQ(github.requests().size(), 1u);
}

}  // namespace
