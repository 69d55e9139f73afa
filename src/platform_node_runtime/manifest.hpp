// The runtime resource: the target of this build, the resource root among the
// application's resources, the manifest beside the archive and the verified
// bundle. A manifest is valid only when every rule below holds; a bundle's
// archive bytes have the manifest's size and SHA-256. Synchronous file work,
// no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "platform_node_runtime/error.hpp"

namespace orvane::platform_node_runtime {

inline constexpr std::string_view kResourceFolderName = "platform-node-runtime";
inline constexpr std::string_view kManifestFileName = "platform-node-runtime.json";

// The packages every runtime must carry, in the order they are checked.
inline constexpr std::string_view kExpectedDependencies[] = {"pptxgenjs", "react", "react-dom", "react-icons",
                                                              "sharp"};

// "linux-x64": the target folder and manifest `target` this build accepts.
std::string_view current_platform_node_runtime_target();

// A string or a non-negative integer.
struct RuntimeVersion {
  std::variant<std::string, std::uint64_t> value;
  // The digits of a number, or the text trimmed of Unicode white space.
  std::string normalized() const;
};

struct PlatformNodeRuntimeManifest {
  std::uint32_t schema_version = 0;
  RuntimeVersion runtime_version;
  std::string target;
  std::string node_version;
  std::string archive;  // relative to the target folder
  std::string archive_sha256;
  std::uint64_t archive_size = 0;
  // Relative to an installation folder.
  std::string node_executable;
  std::string node_modules_path;
  std::string npm_cli_path;
  std::string ready_marker;
  std::map<std::string, std::string> dependencies;
};

struct RuntimeBundle {
  PlatformNodeRuntimeManifest manifest;
  std::string runtime_version;  // normalized
  std::string archive;          // the whole archive file, verified
};

// The manifest directly in <resource_dir>/platform-node-runtime, else in
// <resource_dir>/resources/platform-node-runtime; the first when neither has it.
std::filesystem::path resolve_runtime_resource_root(const std::filesystem::path& resource_dir,
                                                    std::string_view target);

RuntimeResult<PlatformNodeRuntimeManifest> load_manifest(const std::filesystem::path& resource_root,
                                                         std::string_view target);
// Reads the whole archive; blocking.
RuntimeResult<RuntimeBundle> load_bundle(const std::filesystem::path& resource_root, std::string_view target);

// Trimmed, then one leading lower-case "v" dropped; a view into `version`.
std::string_view normalize_node_version(std::string_view version);

// Non-empty, not absolute, no ".." and no leading "." component; repeated
// separators and inner "." components are allowed. No NUL byte, which would
// cut the path short at the system call.
bool is_safe_relative_path(std::string_view path);

}  // namespace orvane::platform_node_runtime
