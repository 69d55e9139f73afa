// Reading a whole file into memory, for small files whose every byte matters
// (manifests, licence texts, rendered pages), and reading one chunk by chunk.
// Only regular files are read: a pipe, a socket or a device where a file is
// expected is refused before anything is read, and opening it cannot block
// (it is opened non-blocking and checked on the open descriptor, so a file
// swapped for one between a look and the open is caught too).
#pragma once

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "contracts/error.hpp"

namespace orvane::util {

// Nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The whole file, or the I/O error of opening or reading it.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Hands the file to `take` one chunk at a time as it is read; the I/O error
// of opening or reading it otherwise.
Result<void> read_file_chunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& take);

// A descriptor open for reading on a regular file (`flags` added to the
// open's, e.g. O_NOFOLLOW), relative to `dir_fd` when the path is; the
// error of the open, or "invalid argument" for anything but a regular file.
std::expected<int, std::error_code> open_regular_file(const char* path, int flags = 0, int dir_fd = AT_FDCWD);

// Everything left in a file opened by open_regular_file; the descriptor is
// closed either way.
std::expected<std::string, std::error_code> read_and_close(int fd);

// A regular file, links followed; false when that cannot be told.
bool is_regular_file(const std::filesystem::path& path);

}  // namespace orvane::util
