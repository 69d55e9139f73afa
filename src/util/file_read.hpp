// Reading a whole file into memory, for small files whose every byte matters
// (manifests, licence texts, rendered pages). Nothing when it cannot be read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::util {

std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A regular file, links followed; false when that cannot be told.
bool is_regular_file(const std::filesystem::path& path);

}  // namespace orvane::util
