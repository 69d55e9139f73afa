// One run of a one-shot Node bridge (session migration, package operations):
// one input line in, bounded standard output and error out, under a deadline
// that covers writing the input, the exit and draining both pipes, so neither
// a bridge that stops reading nor a grandchild that keeps a pipe open can
// hold the caller past it. The bridge leads its own process group, which is
// killed as a whole on the deadline, on an output over its cap, once the
// bridge itself has exited (so a grandchild that keeps a pipe open does not
// hold back an answer already given) and when the handle is dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "runtime/child_process.hpp"
#include "runtime/timer.hpp"

namespace orvane::agent_runtime::migration {

inline constexpr std::size_t kStdoutLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kStderrLimit = 64 * 1024;

enum class BridgeFault { Io, Timeout, Protocol };

struct BridgeFailure {
  BridgeFault kind = BridgeFault::Protocol;
  std::optional<OrvaneError> io;  // for Io
};

struct BridgeOutput {
  runtime::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

template <typename T>
using BridgeResult = std::expected<T, BridgeFailure>;

// Without following errors: an unreadable path is not one.
bool is_existing_directory(const std::filesystem::path& path);

// The back end's own values of the bridges' allow-list, copied as raw bytes
// into a command whose environment is cleared.
void copy_safe_environment(runtime::ChildSpec& spec);

// Reads `stream` to its end but at most limit + 1 bytes: more than `limit`
// is Protocol, a read error Io.
runtime::Task<BridgeResult<std::string>> read_bounded_bytes(runtime::Child& child, runtime::OutputStream stream,
                                                            std::size_t limit);

// Spawns `spec` with three pipes, writes `input` and closes the input, and
// collects the exit status and both outputs within `timeout`.
runtime::Task<BridgeResult<BridgeOutput>> run_one_shot(runtime::ChildSpec spec, std::string input,
                                                       runtime::Duration timeout);

// The first 80 of the ASCII letters, digits, "-" and "_" of `code`, in
// order; `fallback` when none is left.
std::string bounded_failure_code(std::string_view code, std::string_view fallback);

// The one line of `bytes`: valid UTF-8 ending in "\n", at least one
// character before it and no "\n" or "\r" inside. Nothing otherwise.
std::optional<std::string_view> single_line(std::string_view bytes);

}  // namespace orvane::agent_runtime::migration
