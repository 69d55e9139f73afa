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
