// The one failure record MCP operations hand to the page: a stable code, a
// stage and kind in lower snake case, a fresh incident id, whether a retry
// can help and a small map of safe parameters. It never carries the raw
// error text; `from_enable_error` only classifies it. Also the per-server
// outcome of an import apply, which embeds it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/desktop_fault.hpp"

namespace orvane::mcp::import {

struct McpFailureV1 {
  contracts::desktop_fault::DesktopErrorCode code;
  std::string stage;
  std::string kind;
  std::string incident_id;
  bool retryable = false;
  std::map<std::string, std::string> safe_params;

  static McpFailureV1 make(contracts::desktop_fault::DesktopErrorCode code, std::string stage, std::string kind,
                           bool retryable);
  static McpFailureV1 storage();
  static McpFailureV1 security(std::string kind);
  static McpFailureV1 from_enable_error(std::string_view message);
  static McpFailureV1 from_activation_error(const OrvaneError& error);
};

// Keys in the order code, stage, kind, incidentId, retryable, safeParams.
nlohmann::ordered_json to_json(const McpFailureV1& failure);

// "code:stage:kind", the message of a failure's event row.
std::string failure_text(const McpFailureV1& failure);
// The compact {"code","incidentId","kind","stage"} kept as a row's last error.
std::string failure_summary(const McpFailureV1& failure);

enum class McpServerApplyStatus { Draft, NeedsConfig, Failed, Enabled };

std::string_view apply_status_name(McpServerApplyStatus status);

struct McpServerApplyResult {
  std::string plugin_id;
  McpServerApplyStatus status = McpServerApplyStatus::Failed;
  std::uint32_t tool_count = 0;
  std::optional<McpFailureV1> failure;
};

// "failure" is left out when there is none.
nlohmann::ordered_json to_json(const McpServerApplyResult& result);

McpServerApplyResult failed_result(std::string plugin_id, McpFailureV1 failure);

}  // namespace orvane::mcp::import
