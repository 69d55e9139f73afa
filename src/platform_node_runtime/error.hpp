// The one error of the managed Node runtime: a stable snake-case code, the
// self-check item that did not pass and a message for people. Its display text
// is the message alone; callers that report the code or the item read the
// fields. Codes and items are static texts, so the value is cheap to move.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::platform_node_runtime {

// Self-check items: the `check` of an error and the ids of the report.
namespace check {
inline constexpr std::string_view kResourceManifest = "resource_manifest";
inline constexpr std::string_view kArchiveIntegrity = "archive_integrity";
inline constexpr std::string_view kAppDataWritable = "app_data_writable";
inline constexpr std::string_view kSafeExtraction = "safe_extraction";
inline constexpr std::string_view kReadyMarker = "ready_marker";
inline constexpr std::string_view kNodeExecutable = "node_executable";
inline constexpr std::string_view kNpmCli = "npm_cli";
inline constexpr std::string_view kNpxCli = "npx_cli";
inline constexpr std::string_view kNpmLauncher = "npm_launcher";
inline constexpr std::string_view kNodeModules = "node_modules";
inline constexpr std::string_view kRuntimeLayout = "runtime_layout";
inline constexpr std::string_view kDependencies = "dependencies";
inline constexpr std::string_view kNodeVersion = "node_version";
inline constexpr std::string_view kSharpNative = "sharp_native";
}  // namespace check

struct PlatformNodeRuntimeError {
  std::string message;
  std::string_view code;   // static text
  std::string_view check;  // static text, one of `check::`

  static PlatformNodeRuntimeError make(std::string_view code, std::string_view check, std::string_view message);
  // The message is the context, ": " and the system error's own text.
  static PlatformNodeRuntimeError io(std::string_view code, std::string_view check, std::string_view context,
                                     std::error_code error);

  const std::string& display() const { return message; }
};

template <typename T>
using RuntimeResult = std::expected<T, PlatformNodeRuntimeError>;

inline std::unexpected<PlatformNodeRuntimeError> failure(PlatformNodeRuntimeError e) {
  return std::unexpected(std::move(e));
}

}  // namespace orvane::platform_node_runtime
