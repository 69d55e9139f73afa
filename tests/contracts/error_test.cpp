/*
 * Pins the texts an OrvaneError yields: display() for the user-facing message,
 * diagnostic_category() for a camelCase key, and debug() for the variant name with its fields. A
 * table of factory calls drives the first two, and the debug form is checked on one sample of each
 * shape: no payload, named fields, single value. Texts are compared exactly, so a changed prefix
 * or separator fails here.
 */
#include <gtest/gtest.h>

#include "contracts/error.hpp"

using orvane::OrvaneError;

TEST(OrvaneErrorTest, DisplayTextsAndCategories) {
  struct Case {
    OrvaneError error;
    std::string display;
    std::string_view category;
  };
  // other() passes its text through unchanged, while rule_engine("r") puts a fixed prefix in
  // front. The number given to storage() does not show in its display text. The io row builds its
  // tail from the same error_code, because the wording of message() depends on the platform's
  // standard library.
  const std::vector<Case> cases = {
      {OrvaneError::storage(1, "disk"), "存储错误: disk", "storage"},
      {OrvaneError::serialization("bad"), "序列化错误: bad", "serialization"},
      {OrvaneError::node_execution("n1", "boom"), "节点执行错误: n1 \u2014 boom", "nodeExecution"},
      {OrvaneError::node_execution("", "boom"), "节点执行错误:  \u2014 boom", "nodeExecution"},
      {OrvaneError::rule_engine("r"), "规则引擎错误: r", "ruleEngine"},
      {OrvaneError::llm_gateway(""), "LLM 网关错误: ", "llmGateway"},
      {OrvaneError::cloud_api("c"), "云端服务错误: c", "cloudApi"},
      {OrvaneError::auth_session_expired(), "登录状态已失效", "authSessionExpired"},
      {OrvaneError::runtime_unavailable("x"), "运行时不可用: x", "runtimeUnavailable"},
      {OrvaneError::runtime_download("x"), "运行时组件下载失败: x", "runtimeDownload"},
      {OrvaneError::runtime_integrity("x"), "运行时完整性检查失败: x", "runtimeIntegrity"},
      {OrvaneError::agent_already_running(), "Agent 会话已有任务正在运行", "agentAlreadyRunning"},
      {OrvaneError::agent_start_failed(), "Agent 任务启动失败", "agentStartFailed"},
      {OrvaneError::adapter("a"), "适配器错误: a", "adapter"},
      {OrvaneError::config("c"), "配置错误: c", "config"},
      {OrvaneError::write_actor_closed(), "write-actor 通道关闭", "writeActorClosed"},
      {OrvaneError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO 错误: " + std::make_error_code(std::errc::no_such_file_or_directory).message(), "io"},
      {OrvaneError::invalid_input("i"), "非法输入: i", "invalidInput"},
      {OrvaneError::validation("v"), "业务校验失败: v", "validation"},
      {OrvaneError::timeout(""), "超时: ", "timeout"},
      {OrvaneError::security_violation("s"), "安全沙箱违规: s", "securityViolation"},
      {OrvaneError::internal("i"), "内部错误: i", "internal"},
      {OrvaneError::other(""), "", "other"},
      {OrvaneError::other("as is"), "as is", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic_category(), c.category);
  }
}

// Text fields are quoted in this form, and the named ones appear in snake_case.
TEST(OrvaneErrorTest, DebugFormNamesTheVariant) {
  EXPECT_EQ(OrvaneError::write_actor_closed().debug(), "WriteActorClosed");
  EXPECT_EQ(OrvaneError::node_execution("n", "m").debug(), "NodeExecution { node_id: \"n\", message: \"m\" }");
  EXPECT_EQ(OrvaneError::timeout("t").debug(), "Timeout(\"t\")");
}
