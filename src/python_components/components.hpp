// The signed document components "doc-ai" and "doc-ai-ocr": the component
// manifest from the update mirrors, the skip when the installed copy is
// current, the verified archive unpacked into a staging folder and put in
// place with its "component.json", and the readiness of the installed files
// (PDFium, the Office writers, the OCR models). Updates of one component
// never overlap; the readiness checks only read files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::python_components {

inline constexpr std::string_view kDocAi = "doc-ai";
inline constexpr std::string_view kDocAiOcr = "doc-ai-ocr";

std::string_view default_python_path();
std::string_view default_doc_ai_module();

struct ComponentPlatform {
  std::string url;
  std::string sha256;
  std::string signature;
  std::string python_path;
  std::string module;
  std::uint64_t size = 0;
};

struct ComponentEntry {
  std::string version;
  std::string min_app_version;
  std::map<std::string, ComponentPlatform> platforms;
};

struct ComponentManifest {
  std::map<std::string, ComponentEntry> components;
};

Result<void> read_json(const nlohmann::json& value, ComponentManifest& out);

struct InstalledComponentMetadata {
  std::string component, version, target, python_path, module, sha256, signature;
};

struct InstalledPythonComponent {
  std::string component;
  std::string version;
  std::string target;
  std::filesystem::path python_path;  // absolute
  std::string module;
};

struct PythonComponentUpdateStatus {
  std::string component;
  std::string version;
  std::string target;
  bool installed = false;
};

nlohmann::ordered_json to_json(const PythonComponentUpdateStatus& status);

bool is_safe_python_module_name(std::string_view name);

std::filesystem::path component_target_dir(const std::filesystem::path& data_dir, std::string_view component,
                                           std::string_view platform_key);
std::optional<InstalledComponentMetadata> read_component_metadata(const std::filesystem::path& data_dir,
                                                                  std::string_view component,
                                                                  std::string_view platform_key);
std::optional<std::string> installed_component_version(const std::filesystem::path& data_dir,
                                                       std::string_view component, std::string_view platform_key);
std::optional<InstalledPythonComponent> installed_component_in_dir(const std::filesystem::path& data_dir,
                                                                   std::string_view component,
                                                                   std::string_view platform_key);

Result<void> install_component_archive_inner(const std::filesystem::path& staging, const std::string& archive,
                                             std::string_view component, const std::string& version,
                                             std::string_view platform_key, const ComponentPlatform& platform);
Result<void> install_component_archive(const std::filesystem::path& data_dir, std::string_view component,
                                       const std::string& version, std::string_view platform_key,
                                       const ComponentPlatform& platform, const std::string& archive);

// Fetches the manifest and installs the component unless it is current.
runtime::Task<Result<PythonComponentUpdateStatus>> update_python_component(const platform::Shell& shell,
                                                                           runtime::Runtime& rt,
                                                                           std::string component);

// Readiness; errors only when the data directory cannot be resolved.
Result<std::optional<InstalledPythonComponent>> installed_doc_ai_component(const platform::Shell& shell);
Result<std::optional<InstalledPythonComponent>> installed_doc_ai_ocr_component(const platform::Shell& shell);
Result<bool> installed_doc_ai_pdfium_ready(const platform::Shell& shell);
Result<bool> installed_doc_ai_office_packages_ready(const platform::Shell& shell);
bool doc_ai_office_packages_ready(const InstalledPythonComponent& doc_ai);
Result<bool> installed_doc_ai_ocr_models_ready(const platform::Shell& shell);

}  // namespace orvane::python_components
