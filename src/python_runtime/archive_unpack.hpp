// Unpacking of a signed runtime or component archive (gzip tar in memory)
// into a staging folder the caller made: every entry path made of plain
// names, only files, folders and symbolic links that stay at or below their
// own folder; files keep their permission bits and modification time.
// Failures say which rule broke, so each caller gives its own message.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/tar_gz_reader.hpp"

namespace orvane::python_runtime {

enum class UnpackFault {
  Open,            // the archive cannot be read
  Entry,           // a damaged entry header or stream
  Path,            // an entry path that cannot be read
  UnsafePath,      // a path component that is not a plain name
  UnsafeType,      // hard link, device, FIFO, sparse or other
  LinkUnreadable,  // a link target that cannot be read
  LinkNoTarget,    // a link whose header names no target
  UnsafeLink,      // an empty or absolute target, or one leaving its folder
  Write,           // the file system refused
};

struct UnpackFailure {
  UnpackFault fault;
  std::string detail;  // the reader's or the system's text, where there is one
};

std::expected<void, UnpackFailure> unpack_checked_tar_gz(std::string_view bytes, const std::filesystem::path& dir);
// The same rules for the members of an opened archive of any kind.
std::expected<void, UnpackFailure> unpack_checked(util::TarGzReader& reader, const std::filesystem::path& dir);

}  // namespace orvane::python_runtime
