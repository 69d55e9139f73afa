// What every Node child of the application gets from the managed runtime: the
// four runtime variables (PATH with the runtime's node and package command
// folders first, NODE_PATH and the two ORVANE_PLATFORM_NODE_* paths), and the
// child environment built on them. Node children never see the back end's
// whole environment: it is cleared, and only PATH, HOME, LANG and TMPDIR are
// carried over before the runtime's own variables go on top.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace orvane::platform_node_runtime {

inline constexpr std::string_view kRuntimeDirVariable = "ORVANE_PLATFORM_NODE_RUNTIME_DIR";
inline constexpr std::string_view kNodeExecutableVariable = "ORVANE_PLATFORM_NODE_EXECUTABLE";

// The variables a Node child may inherit from the back end.
inline constexpr std::string_view kInheritedVariables[] = {"PATH", "HOME", "LANG", "TMPDIR"};

// PATH, NODE_PATH and the two runtime variables. Reads the back end's PATH at
// the time of the call; never fails.
std::map<std::string, std::string> runtime_environment(const std::filesystem::path& runtime_dir,
                                                       const std::filesystem::path& node_executable,
                                                       const std::filesystem::path& node_modules);

// The whole environment of a Node child: the inherited allow-list, then
// `runtime_env` on top. Use it with a cleared ChildSpec environment.
std::map<std::string, std::string> node_child_environment(const std::map<std::string, std::string>& runtime_env);

}  // namespace orvane::platform_node_runtime
