// The result of one execution through the registry and its normalised
// contract view. A handler output is read leniently: status texts are
// normalised and mapped through fixed tables, and any unexpected shape falls
// back to succeeded, available and empty lists, so building never fails.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::tools {

using Json = nlohmann::json;

enum class ToolExecutionStatus : std::uint8_t { Succeeded, Partial, Failed, Blocked, Cancelled, TimedOut, Skipped };
enum class ToolCapabilityStatus : std::uint8_t {
  Available, Degraded, Unavailable, Unauthorized, Unsupported, RequiresApproval
};

std::string_view as_str(ToolExecutionStatus status);
std::string_view as_str(ToolCapabilityStatus status);
Json to_json(ToolExecutionStatus status);
Json to_json(ToolCapabilityStatus status);

// `member` of an object output: [] when missing or null, the elements of an
// array, else a one-element list holding the value.
std::vector<Json> shadow_items(const Json& output, std::string_view member);

struct ToolContractShadow {
  std::vector<Json> evidence;
  std::vector<Json> artifacts;
  std::vector<Json> limitations;
  ToolCapabilityStatus capability_status = ToolCapabilityStatus::Available;
  ToolExecutionStatus execution_status = ToolExecutionStatus::Succeeded;

  static ToolContractShadow from_handler_output(const Json& output);
  static ToolContractShadow handler_error(const std::string& message);
};

struct ToolResult {
  std::string tool_name;  // the internal name that ran
  std::string tool_call_id;
  bool success = false;
  Json output;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
  std::vector<Json> evidence;
  std::vector<Json> artifacts;
  std::vector<Json> limitations;
  ToolCapabilityStatus capability_status = ToolCapabilityStatus::Available;
  ToolExecutionStatus execution_status = ToolExecutionStatus::Succeeded;

  static ToolResult from_handler_output(std::string tool_name, std::string call_id, Json output,
                                        std::uint64_t duration_ms);
  static ToolResult from_handler_error(std::string tool_name, std::string call_id, std::string message,
                                       std::uint64_t duration_ms);
};

}  // namespace orvane::tools
