/*
 * Reports to the page how ready each tool plugin is. The single command gathers four facts in
 * turn: the Python runtime check, the installed doc-ai component, its Office packages and the
 * Office capability list. status_rows then combines them without further checks of its own, and
 * to_json turns each row into an object. A failed runtime or component check rejects the whole
 * command, while a missing component or capability only marks the rows that depend on it.
 */
#include "commands/tool_plugins.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "commands/command_names.hpp"
#include "ipc/invocation.hpp"
#include "python_components/components.hpp"

namespace orvane::commands::tool_plugins {

namespace {

using office_runtime::OfficeCapabilityState;
using office_runtime::OfficeFormatCapabilityStatus;

// Unavailable leaves the switch and shares the final return with any value outside the enum, so an
// unknown state asks for action and never looks ready.
std::string_view state_name(OfficeCapabilityState state) {
  switch (state) {
    case OfficeCapabilityState::Ready: return "ready";
    case OfficeCapabilityState::Preparing: return "preparing";
    case OfficeCapabilityState::Degraded: return "degraded";
    case OfficeCapabilityState::Unavailable: break;
  }
  return "needsAction";
}

// Returns a copy of the first entry with this format, or nothing; the result does not depend on
// the list staying alive.
std::optional<OfficeFormatCapabilityStatus> entry_of(const std::vector<OfficeFormatCapabilityStatus>& capabilities,
                                                     std::string_view format) {
  for (const auto& entry : capabilities)
    if (entry.format == format) return entry;
  return std::nullopt;
}

runtime::Task<Answer> tool_plugin_list_status(Invocation inv) {
  auto checking = orvane::python_runtime::check_python_runtime(inv.app());
  auto runtime = co_await std::move(checking);
  if (!runtime) co_return Answer::reject(runtime.error().display());
  auto component = python_components::installed_doc_ai_component(inv.app());
  if (!component) co_return Answer::reject(component.error().display());
  const bool runtime_ready = runtime->status == orvane::python_runtime::PythonRuntimeStatusKind::ManagedReady;
  bool office_ready = false;
  // The packages are checked only under a ready managed runtime. A failed check counts as "not
  // ready" and does not reject the command, unlike the two checks before it.
  if (runtime_ready) {
    auto packages = python_components::installed_doc_ai_office_packages_ready(inv.app());
    office_ready = packages && *packages;
  }
  std::optional<std::string> version;
  // An empty component is not an error: it means that none is installed, and the version stays
  // absent.
  if (*component) version = (*component)->version;
  auto computing = office_runtime::office_capability_status(inv.app());
  auto capabilities = co_await std::move(computing);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : status_rows(*runtime, version, office_ready, capabilities)) rows.push_back(to_json(row));
  co_return Answer::resolve(std::move(rows));
}

constexpr std::array kEntries = {
    ipc::task_command("tool_plugin_list_status", &tool_plugin_list_status, "", "", true),
};

}  // namespace

nlohmann::ordered_json to_json(const ToolPluginStatus& status) {
  return {{"id", status.id}, {"statusKind", status.status_kind}, {"version", status.version}, {"message", status.message}};
}

// `version` belongs to the doc-ai component, not to the single library, so all rows built here
// show the same one. It is shown even when the row is not ready.
ToolPluginStatus doc_ai_status(std::string_view id, bool ready, const std::string& version) {
  return {std::string(id), ready ? "ready" : "needsAction", version,
          ready ? "doc-ai 组件已安装" : "需要安装 Orvane 专用 Python Runtime 和 doc-ai 组件"};
}

// A missing entry still gives a complete row, so the page always finds the plugin in the list.
ToolPluginStatus capability_status(std::string_view id, const std::optional<OfficeFormatCapabilityStatus>& entry) {
  if (!entry) return {std::string(id), "needsAction", "-", "能力状态不可用"};
  return {std::string(id), std::string(state_name(entry->status)), entry->version.value_or("-"), status_message(*entry)};
}

// An error code takes the place of the whole message; the engine's name is used only without one.
// The entry's state plays no part here.
std::string status_message(const OfficeFormatCapabilityStatus& entry) {
  return entry.error_code ? *entry.error_code : entry.engine + " 已就绪";
}

std::vector<ToolPluginStatus> status_rows(const orvane::python_runtime::PythonRuntimeStatus& runtime,
                                          const std::optional<std::string>& component_version,
                                          bool office_packages_ready,
                                          const std::vector<OfficeFormatCapabilityStatus>& capabilities) {
  // Every doc-ai row depends on this: without the managed runtime those rows need action, even if
  // the component is installed.
  const bool runtime_ready = runtime.status == orvane::python_runtime::PythonRuntimeStatusKind::ManagedReady;
  const bool component_ready = runtime_ready && component_version.has_value();
  // Kept apart from component_ready because the Office packages can be missing while the component
  // is present: openpyxl and markitdown are then ready, python-docx and python-pptx are not.
  const bool packages_ready = runtime_ready && office_packages_ready;
  const std::string version = component_version.value_or("-");
  // officecli has no entry of its own in this lookup and takes its state from "docx".
  auto docx = entry_of(capabilities, "docx");
  auto officecli = capability_status("officecli", docx);
  // Only the message is replaced; the status and the "-" version from capability_status remain.
  if (!docx) officecli.message = "Office runtime 不可用";
  return {
      {"python-runtime", runtime_ready ? "ready" : "needsAction", runtime.version.value_or("-"), runtime.message},
      doc_ai_status("python-docx", packages_ready, version),
      doc_ai_status("openpyxl", component_ready, version),
      doc_ai_status("python-pptx", packages_ready, version),
      capability_status("pdfium", entry_of(capabilities, "pdf")),
      doc_ai_status("markitdown", component_ready, version),
      std::move(officecli),
      capability_status("paddleocr", entry_of(capabilities, "ocr")),
  };
}

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::tool_plugins
