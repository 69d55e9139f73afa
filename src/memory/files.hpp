// The files the user picks for backups and Hermes exports: read whole, and
// written through a temporary sibling and a rename, so a failed write never
// leaves a torn file behind; private to the user, as they hold the memories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::memory {

// The I/O error of the path when it is not a readable regular file.
Result<std::string> read_text_file(const std::filesystem::path& path);
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace orvane::memory
