// The front door of the managed Node runtime. Callers first await reuse, the
// fast path that trusts the current installation on the strength of its ready
// marker (which covers the node executable's digest) and layout, without
// reading the archive or starting a process; when that yields nothing they
// await the full preparation: verified bundle, candidate, process checks,
// activation. Both run under the process-wide preparation lock, with all file
// work on the runtime's blocking pool; the lock is released on every path.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fwd.hpp"
#include "platform_node_runtime/error.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/prepared_runtime.hpp"
#include "platform_node_runtime/process_checks.hpp"
#include "runtime/runtime.hpp"

namespace orvane::platform_node_runtime {

inline constexpr std::string_view kLogTarget = "orvane::platform_node_runtime";

// Nothing: no ready current installation matches the manifest.
runtime::Task<RuntimeResult<std::optional<PreparedPlatformNodeRuntime>>> reuse_platform_node_runtime(
    runtime::Runtime& rt, const platform::Shell& shell);
runtime::Task<RuntimeResult<PreparedPlatformNodeRuntime>> prepare_platform_node_runtime(runtime::Runtime& rt,
                                                                                        const platform::Shell& shell);

// The same two with the folders already resolved.
runtime::Task<RuntimeResult<std::optional<PreparedPlatformNodeRuntime>>> reuse_platform_node_runtime_in_dirs(
    runtime::Runtime& rt, std::filesystem::path resource_root, std::filesystem::path runtime_root,
    std::string target);
runtime::Task<RuntimeResult<PreparedPlatformNodeRuntime>> prepare_platform_node_runtime_in_dirs(
    runtime::Runtime& rt, std::filesystem::path resource_root, std::filesystem::path runtime_root,
    std::string target);

// The nine-item report of a full preparation.
PlatformNodeRuntimeSelfCheck ready_report(const RuntimeCandidate& candidate, const ProcessChecks& checks);
// The three-item report of a reuse.
PlatformNodeRuntimeSelfCheck cached_ready_report(const PlatformNodeRuntimeManifest& manifest,
                                                 std::string_view runtime_version);

}  // namespace orvane::platform_node_runtime
