// What the file system says of a regular file without reading it. The change
// time moves on every write, rename or metadata change and cannot be set back
// by a program, so an equal stamp means the same bytes as before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::util {

struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// None when the path is absent or not a regular file (a link is not followed).
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

}  // namespace orvane::util
