// The verified OfficeCLI: the manifest, licence, length, digest, execute bit
// and "--version" of the program in the resources, checked in that order.
// The first success is kept for the rest of the process behind one read-write
// lock, held only to copy or store the record. Every error text is one stable
// code (or an I/O error, or a runner error).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_runtime {

struct PreparedOfficeRuntime {
  std::filesystem::path executable;
  std::string runtime_version;
  std::string target;
  bool operator==(const PreparedOfficeRuntime&) const = default;
};

// "linux-x64" on a Linux x86-64 build, "unsupported" on any other.
std::string_view build_target();

struct PreparedRuntimeCache {
  runtime::AsyncRwLock lock;
  std::optional<PreparedOfficeRuntime> value;
};
PreparedRuntimeCache& prepared_runtime_cache();

// Cached: a filled cache answers without touching a file or a process.
runtime::Task<Result<PreparedOfficeRuntime>> prepare_office_runtime();

// Every check, no cache and no stage log.
runtime::Task<Result<PreparedOfficeRuntime>> prepare_office_runtime_in(std::filesystem::path resource_dir,
                                                                       std::string target);

std::filesystem::path resolve_resource_root(const std::filesystem::path& resource_dir, std::string_view target);

Result<void> ensure_executable(const std::filesystem::path& path);

}  // namespace orvane::office_runtime
