// The excerpt that a rejection given as plain text is cut to.
#include <gtest/gtest.h>

#include "chat/text.hpp"
#include "ipc/fault_answer.hpp"
#include "util/utf8.hpp"

namespace {

using orvane::ipc::rejection_excerpt;

TEST(RejectionExcerptTest, LongTextsKeepTheirHeadAndTheirEnd) {
  std::string quoted;
  while (quoted.size() < 10 * 1024 * 1024) quoted += "长的 输入 ";
  // Head and end occur nowhere in the repeated middle, so the checks below can tell that both were
  // kept.
  const std::string text = "节点 " + quoted + "不存在";
  const std::string excerpt = rejection_excerpt(text);
  // The input holds no ellipsis of its own, so of the 601 characters 600 are left for the text and
  // one is the mark of the cut.
  EXPECT_EQ(orvane::chat::count_scalars(excerpt), 601u);
  EXPECT_TRUE(excerpt.starts_with("节点 长的 输入")) << excerpt.substr(0, 40);
  EXPECT_TRUE(excerpt.ends_with("输入 不存在"));
  EXPECT_NE(excerpt.find("…"), std::string::npos);
  // A text that fits stays as it is; a broken character never reaches the page.
  EXPECT_EQ(rejection_excerpt("工作流不存在"), "工作流不存在");
  // 0xE4 opens a three-byte character, and the text stops after its second byte.
  EXPECT_TRUE(orvane::util::is_valid_utf8(rejection_excerpt(std::string(600, ' ') + "a\xE4\xB8")));
}

TEST(RejectionExcerptTest, DatabaseMessagesGiveWayAndOwnTextsStay) {
  const struct {
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"存储错误: FOREIGN KEY constraint failed", "存储错误: 本地数据读写失败"},
      {"保存失败: 存储错误: UNIQUE constraint failed: chat_projects.root_path", "保存失败: 存储错误: 本地数据读写失败"},
      {"存储错误: no such table: chat_sessions", "存储错误: 本地数据读写失败"},
      {"存储错误: database is locked", "存储错误: 本地数据读写失败"},
      {"存储错误: 非法 Goal 状态: paused", "存储错误: 非法 Goal 状态: paused"},
      {"token = abcdefghijklmnop 无效", "token=[REDACTED] 无效"},
  };
  // The words before the database message survive, and the prefix alone does not cause a
  // replacement: the Goal text has the same one and stays whole.
  for (const auto& c : cases) EXPECT_EQ(rejection_excerpt(c.text), c.excerpt) << c.text;
}

}  // namespace
