// Candidate extraction: turns a verified bundle into an installation folder
// under <runtime root>/installations, or finds one that is already ready.
// The archive is unpacked only into a folder this call created itself (never
// one that existed), only regular files and folders are written, every path
// stays inside that folder, and the limits on entries and declared sizes hold
// before a byte is written. On any failure after the folder was created it is
// removed again. Repair folders and damaged installations that earlier failed
// runs left behind are removed before a new extraction, but only by a caller
// that holds the runtime root's lock alone (RootLock): another process may be
// extracting into a repair folder. Without it they stay and the extraction
// goes to a fresh repair folder. Blocking.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform_node_runtime/error.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/manifest.hpp"

namespace orvane::platform_node_runtime {

inline constexpr std::uint64_t kMaxArchiveEntries = 200'000;
inline constexpr std::uint64_t kMaxExtractedBytes = 2ull * 1024 * 1024 * 1024;

// ASCII letters, digits, "-", "." and "_" kept, every other character one
// "_"; an empty result is "runtime".
std::string safe_dir_fragment(std::string_view text);

// "node-<version>-<target>-<first 12 digits of the archive hash>".
std::string installation_dir_name(const PlatformNodeRuntimeManifest& manifest, std::string_view runtime_version);

// Remove: the caller holds the runtime root's lock exclusively.
enum class Leftovers { Remove, Keep };

// The archive bytes are released when this returns, whatever the outcome.
RuntimeResult<RuntimeCandidate> prepare_runtime_candidate(const std::filesystem::path& runtime_root,
                                                          RuntimeBundle bundle, Leftovers leftovers);

}  // namespace orvane::platform_node_runtime
