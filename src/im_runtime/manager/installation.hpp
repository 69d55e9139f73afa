// The connector shipped among the resources: finding its folder, checking its
// manifests and executable against the pinned release, and copying it into
// the runtime folder by staging and swap. All of it is blocking file work,
// run on the blocking pool by the manager.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "contracts/error.hpp"

namespace orvane::im_runtime::manager {

inline constexpr std::string_view kUpstreamVersion = "v1.4.1";
inline constexpr std::string_view kPinnedCommit = "5d4c96dd12774574369e75b60084140101c9a59a";
inline constexpr std::string_view kTargetName = "linux-x64";

// SHA-256 of files, remembered by path, size, modification time and inode, so
// a status poll does not hash an unchanged executable again.
class FileDigests {
 public:
  Result<std::string> sha256_hex(const std::filesystem::path& path);

 private:
  using Key = std::tuple<std::string, off_t, long long, long long, ino_t>;
  std::mutex mutex_;
  std::map<std::string, std::pair<Key, std::string>> known_;
};

// The first of "<resources>/im-runtime" and "<resources>/resources/im-runtime"
// holding a regular "cc-connect-upstream.json"; else "im_runtime_resource_missing".
Result<std::filesystem::path> find_resource_dir(const std::filesystem::path& resources);

Result<void> verify_resource_manifest(const std::filesystem::path& resource_dir, FileDigests& digests);
Result<void> verify_official_binary(const std::filesystem::path& resource_dir, const std::filesystem::path& executable,
                                    const std::filesystem::path& provenance, std::string_view target,
                                    FileDigests& digests);

// Verifies the resources (their errors are returned) and tells whether the
// runtime folder holds the same release.
Result<bool> official_runtime_installed(const std::filesystem::path& resource_dir,
                                        const std::filesystem::path& runtime_dir, FileDigests& digests);

// Verifies everything and then stages, copies and swaps the runtime folder.
// Leftover staging folders are removed first; a failed removal of the
// previous folder after the swap is only logged.
Result<void> install_runtime(const std::filesystem::path& resource_dir, const std::filesystem::path& runtime_dir,
                             FileDigests& digests);

}  // namespace orvane::im_runtime::manager
