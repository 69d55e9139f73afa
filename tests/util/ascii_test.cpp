/*
 * Checks that trimming strips ASCII whitespace from both ends and leaves inner and Unicode spaces.
 */
#include <gtest/gtest.h>

#include "util/ascii.hpp"

TEST(AsciiTest, TrimsTheSixAsciiSpacesAndNothingElse) {
  EXPECT_EQ(orvane::util::trim_ascii_space(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(orvane::util::trim_ascii_space("\u00A0a\u3000"), "\u00A0a\u3000");
  EXPECT_EQ(orvane::util::trim_ascii_space(" \t "), "");
}
