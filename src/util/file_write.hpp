// Writing a whole file so that a reader sees the old bytes or the new, never
// a part: through a temporary sibling, synced, then renamed over the target.
// Private files and folders are the user's alone whatever the file-mode mask
// (0600 and 0700 at most: the mask only takes bits away).
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvane::util {

enum class Access { Shared, Private };

// The system's error when it fails; the temporary file is then gone and the
// target left as it was. A shared file gets the mask's mode (0666 under it).
std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                     Access access = Access::Shared);

// Creates the directory and its missing parents, each new one with mode 0700.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace orvane::util
