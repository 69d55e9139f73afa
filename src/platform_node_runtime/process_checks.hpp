// The process checks a candidate must pass before it may become current: node
// reports the manifest's version, the bundled npm CLI reports one, and a probe
// script loads every expected package at its expected version and has sharp
// encode a one-pixel PNG. Each run is a child of the candidate's own node with
// the Node child environment, bounded by 20 seconds, after which its whole
// process group is killed. Captured output reaches a message only redacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform_node_runtime/error.hpp"
#include "platform_node_runtime/installation.hpp"
#include "runtime/runtime.hpp"

namespace orvane::platform_node_runtime {

inline constexpr std::chrono::seconds kProcessCheckTimeout{20};
// Only a diagnostic head of the output matters; this bounds what is held.
inline constexpr std::size_t kMaxCapturedOutput = 4 * 1024 * 1024;

struct ProcessChecks {
  std::string node_version;  // as printed, trimmed
  std::string npm_version;
};

struct DependencyProbeOutput {
  bool ok = false;
  std::uint64_t sharp_png_bytes = 0;
};

extern const std::string_view kDependencyProbeScript;

// `timeout` bounds each of the three runs.
runtime::Task<RuntimeResult<ProcessChecks>> run_process_checks(
    const RuntimeCandidate& candidate, std::chrono::milliseconds timeout = kProcessCheckTimeout);

// One run: the child's trimmed standard output, or the failure with `check`.
runtime::Task<RuntimeResult<std::string>> run_absolute_node(std::filesystem::path program,
                                                            std::vector<std::string> args,
                                                            std::filesystem::path cwd,
                                                            std::map<std::string, std::string> env,
                                                            std::string_view check, std::chrono::milliseconds timeout);

// Valid UTF-8, the first 2000 characters, trimmed, then redacted.
std::string safe_process_output(std::string_view bytes);

// The probe's last non-empty line read as its record, which must report a PNG
// of at least 8 bytes.
RuntimeResult<DependencyProbeOutput> check_probe_output(std::string_view stdout_text);

}  // namespace orvane::platform_node_runtime
