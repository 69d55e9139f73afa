/*
 * Builds error values and renders them as text. The factories put the message or context into one
 * shared text member and add the node id, storage code or IO code for the kinds that have one.
 * Both display and debug look up the kind's row in a fixed table, answer at once for kinds without
 * payload, and otherwise combine the row's text with the stored members.
 */
#include "contracts/error.hpp"

#include <array>

#include <fmt/format.h>

namespace orvane::contracts::error {

namespace {

// The name opens the debug form, the prefix opens the displayed text, and the category is what
// diagnostic_category returns.
struct VariantText {
  std::string_view name;
  std::string_view prefix;  // fixed text for the variants without payload
  std::string_view category;
};

// Each row must stand at the position equal to its kind's numeric value, since text_of indexes by
// it without a check; a misplaced row would give an error another kind's texts.
constexpr std::array<VariantText, 22> kVariants{{
    {"Storage", "存储错误: ", "storage"},
    {"Serialization", "序列化错误: ", "serialization"},
    {"NodeExecution", "节点执行错误: ", "nodeExecution"},
    {"RuleEngine", "规则引擎错误: ", "ruleEngine"},
    {"LlmGateway", "LLM 网关错误: ", "llmGateway"},
    {"CloudApi", "云端服务错误: ", "cloudApi"},
    {"AuthSessionExpired", "登录状态已失效", "authSessionExpired"},
    {"RuntimeUnavailable", "运行时不可用: ", "runtimeUnavailable"},
    {"RuntimeDownload", "运行时组件下载失败: ", "runtimeDownload"},
    {"RuntimeIntegrity", "运行时完整性检查失败: ", "runtimeIntegrity"},
    {"AgentAlreadyRunning", "Agent 会话已有任务正在运行", "agentAlreadyRunning"},
    {"AgentStartFailed", "Agent 任务启动失败", "agentStartFailed"},
    {"Adapter", "适配器错误: ", "adapter"},
    {"Config", "配置错误: ", "config"},
    {"WriteActorClosed", "write-actor 通道关闭", "writeActorClosed"},
    {"Io", "IO 错误: ", "io"},
    {"InvalidInput", "非法输入: ", "invalidInput"},
    {"Validation", "业务校验失败: ", "validation"},
    {"Timeout", "超时: ", "timeout"},
    {"SecurityViolation", "安全沙箱违规: ", "securityViolation"},
    {"Internal", "内部错误: ", "internal"},
    {"Other", "", "other"},
}};

const VariantText& text_of(OrvaneError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// Their texts are fixed: the prefix shown, the name in the debug form.
bool without_payload(OrvaneError::Kind kind) {
  using enum OrvaneError::Kind;
  return kind == AuthSessionExpired || kind == AgentAlreadyRunning || kind == AgentStartFailed ||
         kind == WriteActorClosed;
}

// The context follows in parentheses, and an empty one adds nothing, not even the brackets.
std::string io_text(const std::error_code& code, const std::string& context) {
  std::string text = code.message();
  if (!context.empty()) text += " (" + context + ")";
  return text;
}

}  // namespace

// The code is kept apart from the message: debug prints it, display leaves it out.
OrvaneError OrvaneError::storage(int code, std::string message) {
  OrvaneError e{Kind::Storage, std::move(message)};
  e.storage_code_ = code;
  return e;
}

OrvaneError OrvaneError::serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }

OrvaneError OrvaneError::node_execution(std::string node_id, std::string message) {
  OrvaneError e{Kind::NodeExecution, std::move(message)};
  e.node_id_ = std::move(node_id);
  return e;
}

// The context takes the place other kinds use for their message; the message itself is drawn from
// the code when the error is rendered.
OrvaneError OrvaneError::io(std::error_code code, std::string context) {
  OrvaneError e{Kind::Io, std::move(context)};
  e.io_code_ = code;
  return e;
}

std::string OrvaneError::display() const {
  const auto& v = text_of(kind_);
  // Has to come before the switch, whose default branch would append the stored text to the fixed
  // one.
  if (without_payload(kind_)) return std::string(v.prefix);
  switch (kind_) {
    case Kind::NodeExecution:
      return fmt::format("{}{} \u2014 {}", v.prefix, node_id_, text_);
    case Kind::Io:
      return std::string(v.prefix) + io_text(io_code_, text_);
    default:
      // The prefix of Other is empty, so such an error shows its bare text.
      return std::string(v.prefix) + text_;
  }
}

// The view refers to the static table and not to this error, so it stays valid after the error is
// gone.
std::string_view OrvaneError::diagnostic_category() const { return text_of(kind_).category; }

std::string OrvaneError::debug() const {
  const auto& v = text_of(kind_);
  if (without_payload(kind_)) return std::string(v.name);
  switch (kind_) {
    case Kind::NodeExecution:
      return fmt::format("{} {{ node_id: \"{}\", message: \"{}\" }}", v.name, node_id_, text_);
    case Kind::Storage:
      // Code 5 with the message "busy" gives Storage(code 5: busy).
      return fmt::format("{}(code {}: {})", v.name, storage_code_, text_);
    case Kind::Io:
      return fmt::format("{}({})", v.name, io_text(io_code_, text_));
    default:
      return fmt::format("{}(\"{}\")", v.name, text_);
  }
}

}  // namespace orvane::contracts::error
