// Unicode white space: trimming and splitting see the non-ASCII blanks too.
#include <gtest/gtest.h>

#include "auth/unicode_text.hpp"

namespace {

using namespace orvane::auth;

TEST(UnicodeTextTest, TrimsAndSplitsAtEveryWhiteSpaceCharacter) {
  EXPECT_EQ(trim_white_space("\u3000\u00A0 a b\t\u2029"), "a b");
  EXPECT_EQ(trim_white_space("名"), "名");
  EXPECT_TRUE(is_blank("\u2003\n"));
  EXPECT_FALSE(is_blank("\u200B"));  // a zero-width space is not white space
  auto pieces = split_white_space("  a\u3000\u3000b\u0085c  ");
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(scalar_count("a名é"), 3u);
}

}  // namespace
