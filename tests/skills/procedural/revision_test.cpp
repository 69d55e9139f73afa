/*
 * Fixes the calculations behind a candidate: the hash over a file map, the diff per file, the
 * structural checks, the category, the composed SKILL.md text and the millisecond clock. Inputs
 * are small literal maps and strings, and results are compared exactly. Hash changes matter beyond
 * these tests, because stored candidates carry revisions that are compared with newly computed
 * ones.
 */
#include <gtest/gtest.h>

#include "skills/procedural/revision.hpp"

namespace orvane::skills::procedural {
namespace {

TEST(RevisionTest, SeparatorsMakeTheEncodingUnambiguous) {
  // Path and content run together would be "abc" in both this case and the next, yet the hashes
  // differ, so the boundary between them is part of what is hashed.
  EXPECT_EQ(revision({{"a", "bc"}}), "ba0f9a363be735716ef598bcda2085621cb8696861d2fe96d17e25111e91ef9f");
  EXPECT_EQ(revision({{"ab", "c"}}), "01d7903611d012971a3e5dd65fbee7f2037edbdfe4f3cd11ad46d96778f72873");
  EXPECT_EQ(revision({}), hash_text(""));
  // An empty file still changes the revision, because its path is hashed too.
  EXPECT_NE(revision({{"SKILL.md", "x"}}), revision({{"SKILL.md", "x"}, {"references/e.md", ""}}));
}

TEST(RevisionTest, WholeFileDiffs) {
  struct Case {
    FileMap before;
    FileMap after;
    std::vector<std::string> diffs;
  };
  // The diffs list all old lines and then all new ones, without matching common lines. "1\n2\n3"
  // counts as three lines even without a final newline, and an empty file as zero. Changing only
  // the line endings still yields a change, although both sides then print the same text;
  // identical files yield none.
  const std::vector<Case> cases = {
      {{}, {{"SKILL.md", "a\nb\n"}}, {"--- /dev/null\n+++ b/SKILL.md\n@@ -1,0 +1,2 @@\n+a\n+b\n"}},
      {{{"scripts/r.sh", "1\n2\n3"}}, {}, {"--- a/scripts/r.sh\n+++ /dev/null\n@@ -1,3 +1,0 @@\n-1\n-2\n-3\n"}},
      {{{"SKILL.md", "a\nb\n"}}, {{"SKILL.md", "a\r\nb\r\n"}},
       {"--- a/SKILL.md\n+++ b/SKILL.md\n@@ -1,2 +1,2 @@\n-a\n-b\n+a\n+b\n"}},
      {{{"SKILL.md", "same"}}, {{"SKILL.md", "same"}}, {}},
      {{{"SKILL.md", "x"}}, {{"SKILL.md", "x"}, {"references/e.md", ""}},
       {"--- /dev/null\n+++ b/references/e.md\n@@ -1,0 +1,0 @@\n"}},
  };
  for (const auto& c : cases) {
    auto changes = changes_between(c.before, c.after);
    std::vector<std::string> diffs;
    for (const auto& change : changes) diffs.push_back(change.diff);
    EXPECT_EQ(diffs, c.diffs);
  }
  auto two = changes_between({}, {{"SKILL.md", "s\n"}, {"references/a.md", "a\n"}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].path, "references/a.md");  // byte order of keys
  EXPECT_FALSE(two[0].before);
  // Each diff already ends in a newline, so the one added between them leaves a blank line.
  EXPECT_EQ(joined_diff(two), two[0].diff + "\n" + two[1].diff);
}

TEST(RevisionTest, Validation) {
  auto checks = [](const FileMap& files) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : validate_snapshot(files)) out.emplace_back(e.check, e.passed);
    return out;
  };
  using Checks = std::vector<std::pair<std::string, bool>>;
  // Without SKILL.md the metadata check is not run, which leaves three entries instead of four.
  EXPECT_EQ(checks({{"references/a.md", "a"}}),
            (Checks{{"skill_md_present", false}, {"safe_paths", true}, {"unique_paths", true}}));
  EXPECT_EQ(checks({{"SKILL.md", "body only"}}), (Checks{{"skill_md_present", true},
                                                          {"safe_paths", true},
                                                          {"unique_paths", true},
                                                          {"metadata_and_body", false}}));
  // A file outside the support folders fails safe_paths but does not stop the later checks. A
  // missing description is accepted.
  EXPECT_EQ(checks({{"SKILL.md", "---\nname: n\n---\nbody"}, {"README.md", "r"}}),
            (Checks{{"skill_md_present", true},
                    {"safe_paths", false},
                    {"unique_paths", true},
                    {"metadata_and_body", true}}));
}

TEST(RevisionTest, Categories) {
  struct Case {
    std::string name;
    std::string description;
    FileMap files;
    std::string category;
  };
  // Rows with two matching words show the precedence: excel beats report, and pdf beats report.
  // Files matter once the text gives no match: a script means automation, otherwise general.
  const std::vector<Case> cases = {
      {"Tables", "Works with Excel", {}, "spreadsheet"},
      {"PDF Report", "", {}, "pdf"},
      {"report maker", "handles excel", {}, "spreadsheet"},
      {"x", "for reporting", {}, "report"},
      {"x", "y", {{"SKILL.md", ""}, {"scripts/run.sh", ""}}, "automation"},
      {"x", "y", {{"SKILL.md", ""}}, "general"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.name, c.description, c.files), c.category) << c.name;
}

TEST(RevisionTest, ComposesSkillFiles) {
  EXPECT_EQ(skill_md("Say \"hi\"", "数据", std::nullopt),
            "---\nname: \"Say \\\"hi\\\"\"\ndescription: \"数据\"\n---\n## Instructions\n- Follow this workflow "
            "safely.\n");
  // Content that already starts with front matter, even after spaces, is returned unchanged, and
  // the name and description arguments are not used.
  EXPECT_EQ(skill_md("n", "d", std::string("  ---\nname: own\n---\nx")), "  ---\nname: own\n---\nx");
  // Other content is trimmed, placed under generated front matter and ended with one newline.
  EXPECT_EQ(skill_md("n", "", std::string("\n  Steps  \n")), "---\nname: \"n\"\ndescription: \"\"\n---\nSteps\n");
}

TEST(RevisionTest, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  // Times before the epoch become 0 and not negative.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{} - seconds(1)), 0);
  // The 999 extra microseconds are cut off, not rounded up to 1501.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{} + milliseconds(1500) + microseconds(999)), 1500);
  // The bound lies in late 2023 when read as milliseconds; a clock returning seconds would be far
  // below it.
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace orvane::skills::procedural
