#include <gtest/gtest.h>

#include "util/utf8.hpp"

TEST(Utf8Test, ValidityAndRepair) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  const std::vector<Case> cases = {
      {"plain 中文 😀", true, "plain 中文 😀"},
      {"a\xff" "b", false, "a\uFFFD" "b"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},        // overlong "/"
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"end\xe4\xb8", false, "end\uFFFD\uFFFD"},  // cut in the middle of a character
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvane::util::is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(orvane::util::to_valid_utf8(c.text), c.repaired) << c.text;
  }
}

TEST(Utf8Test, PrefixCountsScalarValuesNotBytes) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"plain", 3, "pla"},
      {"中文字", 2, "中文"},
      {"a😀b", 2, "a😀"},
      {"short", 10, "short"},
      {"中文", 0, ""},
      {"end\xe4\xb8", 4, "end\xe4\xb8"},  // a sequence cut short at the end counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(orvane::util::utf8_prefix(c.text, c.max_chars), c.prefix) << c.text;
}

TEST(Utf8Test, WhiteSpaceIsTrimmedOnlyWhereItIsWellFormed) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"\t\n\v\f\r a \u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", "a"},
      {"\u3000中 文\u00A0", "中 文"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // a zero-width space is not white space
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},  // an overlong space is no space
      {" x\xe3\x80", "x\xe3\x80"},          // U+3000 cut short at the end
      {"\x80 y", "\x80 y"},                 // a stray continuation byte
      {" \u2003 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(orvane::util::trim_white_space(c.text), c.trimmed) << c.text;
  EXPECT_EQ(orvane::util::white_space_at("a\u3000b", 1), 3u);
  EXPECT_EQ(orvane::util::white_space_at("a\u3000b", 2), 0u);  // inside the character
  EXPECT_EQ(orvane::util::white_space_at("a", 1), 0u);
}
