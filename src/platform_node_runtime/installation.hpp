// Installations under <runtime root>/installations: the layout every usable
// runtime has, the ready marker that makes one trusted for one exact bundle,
// the current pointer "current.json" that names the active one, and
// activation. The ready marker also holds the SHA-256 of the node executable
// taken at activation, so a binary replaced later is never trusted; a stamp
// of the executable's file status beside the marker spares hashing it again
// while the file is unchanged since it last matched. The
// pointer is only ever replaced by renames inside the runtime root, so another
// reader sees the old or the new file, never a partial one. Blocking file
// work; the caller holds the preparation lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform_node_runtime/error.hpp"
#include "platform_node_runtime/manifest.hpp"

namespace orvane::platform_node_runtime {

inline constexpr std::string_view kInstallationsFolderName = "installations";
inline constexpr std::string_view kCurrentPointerFileName = "current.json";

enum class RuntimeCandidateState : std::uint8_t { ExistingCurrent, Installing, ReadyNeedsActivation };

// "existing_current", "installing", "ready_needs_activation".
std::string_view candidate_state_name(RuntimeCandidateState state);

struct RuntimeCandidate {
  PlatformNodeRuntimeManifest manifest;
  std::string runtime_version;  // normalized
  std::filesystem::path runtime_dir;
  RuntimeCandidateState state = RuntimeCandidateState::Installing;
};

struct ReadyMarker {
  std::uint32_t schema_version = 1;
  std::string runtime_version;
  std::string target;
  std::string archive_sha256;
  std::string node_version;
  std::string node_executable_sha256;
  std::string checked_at;
};

struct CurrentRuntimePointer {
  std::string dir_name;  // relative to "installations"
  std::string runtime_version;
  std::string target;
  std::string archive_sha256;
};

// Now in UTC as RFC 3339 text, the offset written "+00:00".
std::string checked_at_now();

// The first missing or wrong-kind entry of the layout; links never count.
RuntimeResult<void> verify_runtime_layout(const std::filesystem::path& runtime_dir,
                                          const PlatformNodeRuntimeManifest& manifest);

// Marker matching the manifest, complete layout and the node executable
// unchanged since activation; every problem reads as false.
bool runtime_dir_is_ready(const std::filesystem::path& runtime_dir, const PlatformNodeRuntimeManifest& manifest);

// The installation the pointer names when it is ready for the manifest;
// nothing without a usable pointer; an error only when the pointer cannot be read.
RuntimeResult<std::optional<std::filesystem::path>> current_runtime_if_ready(
    const std::filesystem::path& runtime_root, const PlatformNodeRuntimeManifest& manifest);

// The pointer's `dirName` when the pointer reads as a record, whatever it names.
std::optional<std::string> current_pointer_dir_name(const std::filesystem::path& runtime_root);

// Writes the marker (Installing) and switches the pointer (Installing,
// ReadyNeedsActivation); the result is in state ExistingCurrent.
RuntimeResult<RuntimeCandidate> finalize_candidate(const std::filesystem::path& runtime_root,
                                                   RuntimeCandidate candidate);

}  // namespace orvane::platform_node_runtime
