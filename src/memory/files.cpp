/*
 * Reads and writes whole text files, turning each failure into an I/O error that carries the path.
 */
#include "memory/files.hpp"

#include "util/file_read.hpp"
#include "util/file_write.hpp"

namespace orvane::memory {

namespace fs = std::filesystem;

Result<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  // The status follows symbolic links, so a link to a regular file passes. A directory gets its
  // own error code, and something like a pipe is refused before an attempt to read it could block.
  if (!fs::is_regular_file(status))
    return fail(OrvaneError::io(std::make_error_code(fs::is_directory(status) ? std::errc::is_a_directory
                                                                              : std::errc::invalid_argument),
                                path.string()));
  auto bytes = util::read_whole_file(path);
  if (!bytes) return fail(OrvaneError::io(std::make_error_code(std::errc::io_error), path.string()));
  return std::move(*bytes);
}

Result<void> write_text_file(const fs::path& path, std::string_view text) {
  if (auto ec = util::write_file_replacing(path, text, util::Access::Private))
    return fail(OrvaneError::io(ec, path.string()));
  return {};
}

}  // namespace orvane::memory
