#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/text.hpp"

TEST(ChatTextTest, CollapseWhiteSpaceLeavesOneSpaceBetweenWordsAndNoneAtTheEnds) {
  struct Case {
    std::string text;
    std::string collapsed;
  };
  const std::vector<Case> cases = {
      {"  a \t\r\n b  ", "a b"},
      {"\u3000数据\u00a0\u2003分析\u3000", "数据 分析"},  // ideographic, no-break and em spaces
      {"one", "one"},
      {" \n\t ", ""},
      {"", ""},
      {"a\xff  b", "a\xff b"},  // an invalid byte is kept as it is, never taken for white space
  };
  for (const auto& c : cases) EXPECT_EQ(orvane::chat::collapse_white_space(c.text), c.collapsed) << c.text;
}
