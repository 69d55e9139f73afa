// The readiness of the tool plugins' engines for the page: eight rows in a
// fixed order from the Python runtime check, the installed doc-ai component
// and the Office capability list. Nothing is installed or changed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_table.hpp"
#include "office_runtime/capability_status.hpp"
#include "python_runtime/probe.hpp"

namespace orvane::commands::tool_plugins {

struct ToolPluginStatus {
  std::string id;
  std::string status_kind;  // "ready", "preparing", "degraded" or "needsAction"
  std::string version;      // "-" when unknown
  std::string message;
};

// The four members in their order.
nlohmann::ordered_json to_json(const ToolPluginStatus& status);

ToolPluginStatus doc_ai_status(std::string_view id, bool ready, const std::string& version);
ToolPluginStatus capability_status(std::string_view id,
                                   const std::optional<office_runtime::OfficeFormatCapabilityStatus>& entry);
std::string status_message(const office_runtime::OfficeFormatCapabilityStatus& entry);

// The eight rows from what the checks answered; `component_version` is
// absent without an installed component.
std::vector<ToolPluginStatus> status_rows(const orvane::python_runtime::PythonRuntimeStatus& runtime,
                                          const std::optional<std::string>& component_version,
                                          bool office_packages_ready,
                                          const std::vector<office_runtime::OfficeFormatCapabilityStatus>& capabilities);

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::tool_plugins
