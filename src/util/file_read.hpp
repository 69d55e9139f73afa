// Reading a whole file into memory, for small files whose every byte matters
// (manifests, licence texts, rendered pages), and reading one chunk by chunk.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::util {

// Nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The whole file, or the I/O error of opening or reading it.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Hands the file to `take` one chunk at a time as it is read; the I/O error
// of opening or reading it otherwise.
Result<void> read_file_chunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& take);

// A regular file, links followed; false when that cannot be told.
bool is_regular_file(const std::filesystem::path& path);

}  // namespace orvane::util
