/*
 * Compiles patterns and checks what searching and replacing make of them, including Unicode rules,
 * broken UTF-8 and scans that run out of budget. `find` answers on two levels: the outer result
 * tells whether the scan finished, the inner one whether there was a match. `replace_all` returns
 * its text with a `complete` flag for the same distinction. Templates are built by the regex that
 * later applies them.
 */
#include <gtest/gtest.h>

#include "util/regex.hpp"

using orvane::util::Regex;

namespace {

// The pattern must be valid: EXPECT_TRUE only records a failure and the result is dereferenced
// either way. The invalid pattern test therefore calls `Regex::compile` itself.
Regex compiled(std::string_view pattern, Regex::Options options = {}) {
  auto regex = Regex::compile(pattern, options);
  EXPECT_TRUE(regex.has_value()) << pattern;
  return std::move(*regex);
}

}  // namespace

TEST(RegexTest, ReplacementTemplates) {
  struct Case {
    std::string_view pattern, replacement, subject, expected;
  };
  // A name runs as far as name characters go, so "$1_x" is not group 1 followed by "_x": the match
  // "a=" is replaced by nothing plus "=". In "[$1$2]" each match fills one group, giving "[a]" and
  // then "[b]".
  const std::vector<Case> cases = {
      {R"((\w+)=(\d+))", "$2:$1", "a=1 b=2", "1:a 2:b"},
      {R"((?P<key>\w+)=(?P<value>\d+))", "$value<$key>", "x=9", "9<x>"},
      {R"((\w)=)", "$1_x=", "a=", "="},                      // "$1_x" names a group that does not exist
      {R"(=)", "$ and \\ and $", "a=b", "a$ and \\ and $b"},  // "$" without a name and backslashes are literal
      {R"((a)|(b))", "[$1$2]", "ab", "[a][b]"},               // an unmatched group expands to nothing
      {R"(x)", "$9", "axb", "ab"},                           // a group number beyond the pattern
      {R"(\d+)", "#", "no digits", "no digits"},
  };
  for (const auto& c : cases) {
    auto regex = compiled(c.pattern);
    auto out = regex.replace_all(c.subject, regex.replacement(c.replacement));
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.text, c.expected) << c.pattern << " / " << c.replacement;
  }
}

TEST(RegexTest, UnicodeClassesAndEndAnchor) {
  struct Case {
    std::string_view pattern, subject;
    bool matches;
  };
  // Full case folding would turn "ß" into "ss" and match "STRASSE"; simple folding maps one
  // character to one. The Chinese characters count as word characters, so a boundary before the
  // "1" needs the space.
  const std::vector<Case> cases = {
      {R"(^\d{3}$)", "１２３", true},             // full-width digits are digits
      {R"(\b1\d{2}\b)", "号码123", false},        // no word boundary after a Chinese character
      {R"(\b1\d{2}\b)", "号码 123", true},
      {R"((?i)straße)", "STRASSE", false},        // simple case folding only
      {R"((?i)k)", "\u212A", true},               // Kelvin sign folds to k
      {R"(abc$)", "abc\n", false},                // "$" is the very end, not before a final newline
      {R"(abc$)", "abc", true},
      {R"(\s)", "\u3000", true},
  };
  for (const auto& c : cases) {
    auto found = compiled(c.pattern).find(c.subject);
    // A failed scan ends the test here, so it cannot be mistaken for a plain non-match in the rows
    // that expect false.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->has_value(), c.matches) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexTest, FindReportsGroupsAndOffsets) {
  auto regex = compiled(R"((?P<name>[a-z]+)(\d)?)");
  // Offsets are into the whole subject, not relative to the start position. From 3, "abc" covers 3
  // to 5 and the digit is at 6, so the exclusive end is 7.
  auto found = regex.find("12 abc3 de", 3);
  ASSERT_TRUE(found.has_value() && found->has_value());
  const auto& match = **found;
  EXPECT_EQ(match.begin(), 3u);
  EXPECT_EQ(match.end(), 7u);
  EXPECT_EQ(match.group("12 abc3 de", *regex.group_index("name")), "abc");
  EXPECT_EQ(match.group("12 abc3 de", 2), "3");
  // Searching on from 7 finds "de", which has no digit after it: group 2 then has no value, rather
  // than an empty string.
  auto next = regex.find("12 abc3 de", match.end());
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_FALSE((*next)->group("12 abc3 de", 2).has_value());
  EXPECT_FALSE(regex.group_index("missing").has_value());
}

TEST(RegexTest, InvalidUtf8NeverMatchesButScanGoesOn) {
  auto regex = compiled(R"(\d+)");
  // The literals are split because a hex escape swallows all hex digits that follow; "\xff12" in
  // one piece would be a single escape.
  std::string subject = "a\xff" "12\xc3" "b34";
  auto out = regex.replace_all(subject, regex.replacement("#"));
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.text, "a\xff#\xc3" "b#");
}

TEST(RegexTest, EmptyMatchesAdvanceByOneCharacter) {
  auto regex = compiled("x*");
  auto out = regex.replace_all("a中", regex.replacement("-"));
  // "x*" matches empty at byte offsets 0, 1 and 4. Stepping by bytes would land inside the
  // three-byte "中".
  EXPECT_EQ(out.text, "-a-中-");
}

TEST(RegexTest, InvalidPatternIsAnError) {
  auto regex = Regex::compile("(unclosed");
  ASSERT_FALSE(regex.has_value());
  EXPECT_NE(regex.error().detail().find("offset"), std::string::npos);
}

TEST(RegexTest, MatchLimitStopsARunawayScan) {
  // Nested repeats can split 40 "a" characters in about 2^39 ways, and the final "b" makes each
  // attempt fail, so 10,000 steps run out early. The result is a failed scan, not "no match".
  auto regex = compiled(R"((a+)+$)", {.match_limit = 10'000});
  std::string subject = "prefix " + std::string(40, 'a') + "b";
  auto found = regex.find(subject);
  EXPECT_FALSE(found.has_value());
  auto out = regex.replace_all(subject, regex.replacement("#"));
  EXPECT_FALSE(out.complete);
}
