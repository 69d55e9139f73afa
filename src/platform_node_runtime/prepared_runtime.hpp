// A ready managed Node runtime as its users hold it: the installation folder,
// the node executable, the npm CLI, node_modules, the child environment
// additions and the self-check report. An immutable value; every holder keeps
// its own copy.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform_node_runtime {

struct PlatformNodeRuntimeCheckItem {
  std::string id;  // a check item, as in `check::`
  std::string message;
};

struct PlatformNodeRuntimeSelfCheck {
  std::string target;
  std::string checked_at;  // RFC 3339, "+00:00"
  std::vector<PlatformNodeRuntimeCheckItem> checks;
  std::string summary;
  std::optional<std::string> runtime_version;
  std::optional<std::string> node_version;
  std::optional<std::string> npm_version;  // absent in the reuse report
};

struct PreparedPlatformNodeRuntime {
  std::filesystem::path runtime_dir;
  std::filesystem::path node_executable;
  std::filesystem::path npm_cli;
  std::filesystem::path node_modules;
  PlatformNodeRuntimeSelfCheck self_check;
  std::map<std::string, std::string> environment;  // see runtime_environment
};

}  // namespace orvane::platform_node_runtime
