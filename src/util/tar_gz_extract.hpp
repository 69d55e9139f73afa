// Safe unpacking of a gzip tar held in memory into a folder the caller made
// itself: only regular files and folders, every path relative and inside the
// folder, no path twice, and the limits on entries and declared sizes checked
// before a byte of that entry is written. Failures carry a stable code that
// callers turn into their own messages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::util {

struct ExtractLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
};

struct ExtractFailure {
  // "archive_invalid", "archive_entry_invalid", "archive_entry_limit_exceeded",
  // "archive_entry_type_unsafe", "archive_path_invalid", "archive_path_traversal",
  // "archive_duplicate_path", "archive_entry_size_invalid", "archive_size_overflow",
  // "archive_extracted_size_exceeded", "archive_directory_create_failed",
  // "archive_parent_create_failed", "archive_unpack_failed"
  std::string_view code;
  std::string detail;  // the reader's text, when it gave one
  std::error_code io;  // for the two folder codes
};

std::expected<void, ExtractFailure> extract_tar_gz(const std::string& bytes, const std::filesystem::path& dir,
                                                   ExtractLimits limits);

}  // namespace orvane::util
