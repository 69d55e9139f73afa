// HTML workflow packages: the manifest and registry records, the manifest
// rules, the digests that tie a package to its registration, the generated
// page, and the export that writes a package folder and registers it. Only a
// registered package whose manifest bytes are unchanged may run its steps.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::workflow_html_runtime {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct WorkflowHtmlStep {
  std::string id;
  std::string user_name;
  std::optional<std::string> description;
  std::string action_label;
  std::string python_entry;
  Json input_schema;
};

struct WorkflowHtmlManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> summary;
  std::string python_file;
  std::string package_token_sha256;
  std::vector<WorkflowHtmlStep> steps;
};

struct WorkflowHtmlRegisteredPackage {
  std::string workflow_id;
  std::string package_dir;
  std::string manifest_sha256;
};

struct WorkflowHtmlPackageRegistry {
  std::vector<WorkflowHtmlRegisteredPackage> packages;
};

struct WorkflowHtmlPackageExportRequest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> summary;
  std::string python_source;
  std::vector<WorkflowHtmlStep> steps;
};

struct WorkflowHtmlPackageExportResult {
  std::string workflow_id;
  std::string package_dir;
  std::string html_path;
  std::string manifest_path;
};

std::string default_python_file();
Json default_object_schema();

// Readers accept the object form (other keys ignored) and the array form.
Result<WorkflowHtmlStep> read_step(const Json& value);
Result<WorkflowHtmlManifest> read_manifest(const Json& value);
Result<WorkflowHtmlPackageExportRequest> read_export_request(const Json& value);
// Keys in record order; objects inside "input_schema" in ascending key order.
OrderedJson to_json(const WorkflowHtmlManifest& manifest);
OrderedJson to_json(const WorkflowHtmlPackageExportResult& result);

Result<void> validate_manifest(const WorkflowHtmlManifest& manifest);

std::string sha256_hex(std::string_view text);
Result<std::string> manifest_sha256(const WorkflowHtmlManifest& manifest);
std::string stable_path_string(const std::filesystem::path& path);
std::string package_folder_name(std::string_view name, std::string_view workflow_id);

Result<WorkflowHtmlPackageRegistry> read_package_registry(const std::filesystem::path& data_dir);
// Replaces the entry of the same canonical folder; serialised process-wide and
// written through a temporary file, so concurrent exports keep every entry.
Result<void> register_package(const std::filesystem::path& data_dir, const std::filesystem::path& package_dir,
                              const WorkflowHtmlManifest& manifest);

std::string escape_html(std::string_view text);
std::string escape_json_for_script(std::string_view text);
std::string render_workflow_html(const WorkflowHtmlManifest& manifest, const std::filesystem::path& package_dir,
                                 std::string_view token, std::string_view base_url);

// Validates first, then writes the folder "workflow-html-packages/<slug>-<id>"
// (workflow.py, manifest.json, workflow.html) and registers it.
Result<WorkflowHtmlPackageExportResult> export_package_to(const std::filesystem::path& data_dir,
                                                          const WorkflowHtmlPackageExportRequest& request,
                                                          std::string_view token, std::string_view base_url);

}  // namespace orvane::workflow_html_runtime
