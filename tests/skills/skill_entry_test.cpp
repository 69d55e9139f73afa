/*
 * Tests how a skill is read from its SKILL.md, from the text up to the list over several roots.
 * Two front matter readers, one with the body and one that only tells whether there is a body,
 * must agree on every text in the table. quoted_text is checked as the inverse of that reading.
 * The folder tests then build on it: an entry takes its name and description from the front
 * matter, and discovery merges the entries of all roots, with the later root winning.
 */
#include <gtest/gtest.h>

#include "skills/skill_test_support.hpp"
#include "skills/front_matter.hpp"
#include "skills/skill_entry.hpp"

namespace orvane::skills {
namespace {

using testing::write_file;

TEST(FrontMatterTest, ReadsNameAndDescriptionLikeBothReaders) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string body;
  };
  // Keys are case-sensitive, the last of two equal keys wins, and a value that is empty once its
  // quotes are off counts as absent. Values are taken from one line, so a folded description is
  // just ">". A byte order mark is skipped before a front matter block but stays in a body that
  // has none. CRLF in the body becomes a plain line feed.
  const std::vector<Case> cases = {
      {"---\r\nname: crlf\r\n---\r\nBody\r\n", "crlf", std::nullopt, "Body"},
      {"---\r\nname: cr\r\r\n---\r\n\r\n", "cr", std::nullopt, ""},
      {"---\nname: a\n---\r\nx\r\ny\r\n", "a", std::nullopt, "x\ny"},
      {"\xEF\xBB\xBF" "Body only\r\n", std::nullopt, std::nullopt, "\xEF\xBB\xBF" "Body only"},
      {"\xEF\xBB\xBF---\nname: bom\n---\nBody", "bom", std::nullopt, "Body"},
      {"---\nname: 'x'\n---\nB", "x", std::nullopt, "B"},
      {"---\nname: \"x\"\n---\nB", "x", std::nullopt, "B"},
      {"---\ndescription: a: b\n---\nB", std::nullopt, "a: b", "B"},
      {"---\nName: upper\n---\nB", std::nullopt, std::nullopt, "B"},
      {"---\ndescription: one\ndescription: two\n---\nB", std::nullopt, "two", "B"},
      {"---\nname: '\"'\n---\nB", std::nullopt, std::nullopt, "B"},
      {"---\nname:\n---\nB", std::nullopt, std::nullopt, "B"},
      {"---\ndescription: >\n  folded\n---\nB", std::nullopt, ">", "B"},
      // "--- " with a trailing blank opens nothing: the whole text is the body.
      {"--- \nname: x\n---\nB", std::nullopt, std::nullopt, "--- \nname: x\n---\nB"},
      {"\n---\nname: x\n---\nB", std::nullopt, std::nullopt, "---\nname: x\n---\nB"},
      // Text after the closing hyphens starts the body.
      {"---\nname: x\n----more\n", "x", std::nullopt, "-more"},
      {"---\nname: x\n---\n\n\n", "x", std::nullopt, ""},
      // Quoted texts: one quote off each end, escapes decoded.
      {"---\nname: \"Say \\\"hi\\\"\"\n---\nB", "Say \"hi\"", std::nullopt, "B"},
      {"---\nname: \"ends with \\\"\"\n---\nB", "ends with \"", std::nullopt, "B"},
      {"---\nname: \"a\\\\b\\tc\\u{301}\"\n---\nB", "a\\b\tc\xCC\x81", std::nullopt, "B"},
      {"---\nname: \"keep \\q\"\n---\nB", "keep \\q", std::nullopt, "B"},
  };
  for (const auto& c : cases) {
    FrontMatter front = read_front_matter(c.text);
    EXPECT_EQ(front.name, c.name) << c.text;
    EXPECT_EQ(front.description, c.description) << c.text;
    EXPECT_EQ(front.body, c.body) << c.text;
    // The listing's reader, which builds no body, agrees.
    FrontMatterHeader header = read_front_matter_header(c.text);
    EXPECT_EQ(header.name, c.name) << c.text;
    EXPECT_EQ(header.description, c.description) << c.text;
    // The header reader reports whether a body exists without building it, and this must match the
    // trimmed body: blank lines after the block count as none.
    EXPECT_EQ(header.has_body, !c.body.empty()) << c.text;
  }
}

TEST(FrontMatterTest, QuotedTextRoundTrips) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"Say \"hi\"", R"("Say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"数据 it's", "\"数据 it's\""},
      {"e\xCC\x81", R"("e\u{301}")"},             // combining mark
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},   // format character
      {"a\xE3\x80\x80" "b", R"("a\u{3000}b")"},   // separator other than the space
      {"\xEE\x80\x80", R"("\u{e000}")"},          // private use
      {"\x7F", R"("\u{7f}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
    // Reading the quoted text back must give the original, so each escape that quoted_text writes
    // has to be one that the reader decodes.
    FrontMatter front = read_front_matter("---\nname: " + quoted_text(c.text) + "\n---\nB");
    EXPECT_EQ(front.name.value_or(""), c.text) << c.quoted;
  }
}

class SkillEntryTest : public testing::SkillDirs {};

TEST_F(SkillEntryTest, ReadsOneFolder) {
  // Without front matter the folder supplies the name and the description is empty; the file is
  // still a valid skill.
  write_file(base() / "plain" / "SKILL.md", "Just a body.");
  auto plain = read_skill_entry(base() / "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "plain");
  EXPECT_EQ(plain->description, "");
  EXPECT_EQ(plain->path, base() / "plain");

  write_file(base() / "bom" / "SKILL.md", "\xEF\xBB\xBF---\r\nname: Front\r\ndescription: D\r\n---\r\nBody");
  auto bom = read_skill_entry(base() / "bom");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->name, "Front");
  EXPECT_EQ(bom->description, "D");

  // The body holds only blanks, so the folder is refused in spite of its name. In the next file,
  // FF can never occur in UTF-8.
  write_file(base() / "empty" / "SKILL.md", "---\nname: x\n---\n\n  \n");
  write_file(base() / "binary" / "SKILL.md", "\xFF\xFE");
  for (const char* folder : {"empty", "binary", "missing"}) {
    EXPECT_FALSE(read_skill_entry(base() / folder)) << folder;
    // Both functions refuse the same folders: the first just gives no value, the second an error
    // with the path. An empty, an unreadable and a missing file all share one message.
    auto refused = skill_entry_from_dir(base() / folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "技能目录必须包含非空 SKILL.md：" + (base() / folder).string());
  }
}

TEST_F(SkillEntryTest, DiscoversAcrossRootsLaterWinning) {
  write_file(base() / "pdf" / "SKILL.md", testing::skill_text("pdf", "base"));
  write_file(managed() / "pdf" / "SKILL.md", testing::skill_text("pdf", "managed"));
  write_file(managed() / "z" / "SKILL.md", testing::skill_text("Zeta"));
  write_file(managed() / "a" / "SKILL.md", testing::skill_text("alpha"));
  // Only direct subfolders of a root are skills, so neither this nested one nor the SKILL.md lying
  // loose in the root may appear.
  write_file(managed() / "deep" / "inner" / "SKILL.md", testing::skill_text("deep"));
  write_file(managed() / "SKILL.md", testing::skill_text("loose"));
  // A folder being approved or installed is no skill of its own.
  write_file(managed() / ".skill-approval-x" / "SKILL.md", testing::skill_text("alpha", "staging"));
  write_file(managed() / ".installing-y" / "SKILL.md", testing::skill_text("staged"));

  auto summaries = list_skill_summaries(context_.skill_roots);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& s : summaries) seen.emplace_back(s.name, s.description);
  // The list is ordered by name and not by folder, with capitals before small letters: Zeta from
  // folder z precedes alpha from folder a. For pdf the description shows that the profile's copy
  // won.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Zeta", "d"}, {"alpha", "d"}, {"pdf", "managed"}};
  EXPECT_EQ(seen, expected);
  auto entries = discover_skills(context_.skill_roots);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].path, managed() / "pdf");
}

}  // namespace
}  // namespace orvane::skills
