/*
 * Turns the text of a failed MCP operation into a coded failure record, and renders such records
 * as JSON, as a colon-joined line or as a compact summary. Classification works by substring: the
 * first group of phrases found in the text sets the code, stage, kind and retry flag, and a module
 * name found there may be added as a parameter. The record builders all go through make, which
 * gives each failure its own incident id.
 */
#include "mcp/import/failure.hpp"

#include <array>

#include "auth/unicode_text.hpp"
#include "util/uuid.hpp"

namespace orvane::mcp::import {

namespace {

using contracts::desktop_fault::DesktopErrorCode;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (contains(text, part)) return true;
  return false;
}

// Takes the first word after " module=", or else the text between the quotes of Python's own
// message, so "No module named 'yaml'" gives yaml. If " module=" is there with nothing after it,
// the Python form is not tried.
std::optional<std::string> module_candidate(std::string_view text) {
  constexpr std::string_view kAssignment = " module=";
  constexpr std::string_view kPython = "No module named '";
  if (auto at = text.find(kAssignment); at != std::string_view::npos) {
    auto words = auth::split_white_space(text.substr(at + kAssignment.size()));
    if (words.empty()) return std::nullopt;
    return std::string(words.front());
  }
  auto at = text.find(kPython);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + kPython.size());
  auto close = rest.find('\'');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, close));
}

// Accepts 1 to 128 ASCII letters, digits, hyphens, dots and underscores. numpy.linalg passes,
// while a/b fails on the slash; a non-ASCII byte fails too.
bool safe_module_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

McpFailureV1 McpFailureV1::make(DesktopErrorCode code, std::string stage, std::string kind, bool retryable) {
  return {code, std::move(stage), std::move(kind), util::new_uuid_v4(), retryable, {}};
}

McpFailureV1 McpFailureV1::storage() { return make(DesktopErrorCode::Storage4103, "persistence", "storage_write", true); }

McpFailureV1 McpFailureV1::security(std::string kind) {
  return make(DesktopErrorCode::Mcp6004, "config_validation", std::move(kind), false);
}

// The tests run from top to bottom and the first match wins, so text holding both "tools/list" and
// "initialize" becomes tool_discovery. Matching is case-sensitive and relies on the exact wording
// of messages, some of them Chinese, so rewording such a message moves it to another class. Text
// that matches nothing counts as a process startup failure.
McpFailureV1 McpFailureV1::from_enable_error(std::string_view message) {
  McpFailureV1 failure = [&] {
    if (contains_any(message, {"缺少必填配置", "密钥不存在", "OAuth 授权", "认证要求尚未"}))
      return make(DesktopErrorCode::Mcp6001, "configuration", "credential_missing", false);
    // The client's own list failures say "MCP 工具列表" rather than "tools/list".
    if (contains_any(message, {"tools/list", "MCP 工具列表"}))
      return make(DesktopErrorCode::Mcp6003, "tools_list", "tool_discovery", true);
    if (contains_any(message, {"初始化", "initialize"}))
      return make(DesktopErrorCode::Mcp6003, "initialize", "protocol_handshake", true);
    if (contains_any(message, {"No module named", "dependency_missing"}))
      return make(DesktopErrorCode::Mcp6002, "process_startup", "dependency_missing", true);
    return make(DesktopErrorCode::Mcp6002, "process_startup", "process_startup", true);
  }();
  // Runs whichever class was chosen: a handshake failure whose text names a module keeps its kind
  // and still gets moduleName. A name that fails the check is dropped and the rest of the record
  // stands.
  if (auto name = module_candidate(message); name && safe_module_name(*name)) failure.safe_params["moduleName"] = *name;
  return failure;
}

McpFailureV1 McpFailureV1::from_activation_error(const OrvaneError& error) {
  return from_enable_error(error.display());
}

nlohmann::ordered_json to_json(const McpFailureV1& failure) {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  for (const auto& [key, value] : failure.safe_params) params[key] = value;  // std::map: byte order
  return {{"code", contracts::desktop_fault::as_str(failure.code)},
          {"stage", failure.stage},
          {"kind", failure.kind},
          {"incidentId", failure.incident_id},
          {"retryable", failure.retryable},
          {"safeParams", std::move(params)}};
}

std::string failure_text(const McpFailureV1& failure) {
  return std::string(contracts::desktop_fault::as_str(failure.code)) + ":" + failure.stage + ":" + failure.kind;
}

std::string failure_summary(const McpFailureV1& failure) {
  nlohmann::ordered_json summary = {{"code", contracts::desktop_fault::as_str(failure.code)},
                                    {"incidentId", failure.incident_id},
                                    {"kind", failure.kind},
                                    {"stage", failure.stage}};
  return summary.dump();
}

std::string_view apply_status_name(McpServerApplyStatus status) {
  // Indexed by the enum's numeric value, so the names must stay in declaration order: Failed is 2
  // and gives "failed". A new status needs a name at the same position.
  constexpr std::array<std::string_view, 4> kNames = {"draft", "needs_config", "failed", "enabled"};
  return kNames[static_cast<std::size_t>(status)];
}

nlohmann::ordered_json to_json(const McpServerApplyResult& result) {
  nlohmann::ordered_json out = {{"pluginId", result.plugin_id},
                                {"status", apply_status_name(result.status)},
                                {"toolCount", result.tool_count}};
  if (result.failure) out["failure"] = to_json(*result.failure);
  return out;
}

McpServerApplyResult failed_result(std::string plugin_id, McpFailureV1 failure) {
  return {std::move(plugin_id), McpServerApplyStatus::Failed, 0, std::move(failure)};
}

}  // namespace orvane::mcp::import
