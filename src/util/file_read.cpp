/*
 * Reads regular files through POSIX descriptors. open_regular_file does the opening and the type
 * check, and read_all does the reading for both the chunked and the whole-file forms.
 * read_file_bytes is built on read_file_chunks, and read_whole_file on read_file_bytes, so they
 * share the same refusals. Failures come back as values carrying the system's error.
 */
#include "util/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/system_error.hpp"

namespace orvane::util {

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;

// Reads `fd` to its end; the descriptor stays open.
std::error_code read_all(int fd, const std::function<void(std::string_view)>& take) {
  std::vector<char> chunk(kChunkBytes);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal may interrupt the read before any data arrives; that is not a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_system_error();
    if (n == 0) return {};
    // The view points into the reused buffer, so `take` must copy what it wants to keep.
    take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::expected<int, std::error_code> open_regular_file(const char* path, int flags, int dir_fd) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return std::unexpected(last_system_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const std::error_code ec = last_system_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder says so, as reading it would; a pipe or device is no file.
    return std::unexpected(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                    : std::errc::invalid_argument));
  }
  return fd;
}

std::expected<std::string, std::error_code> read_and_close(int fd) {
  struct stat st {};
  std::string out;
  // The size is only a hint for the reservation. Reading goes on to the real end, so a file that
  // grew or reports size zero is still read in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  const std::error_code ec = read_all(fd, [&](std::string_view chunk) { out.append(chunk); });
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return out;
}

// Drops the reason for the failure; read_file_bytes keeps it.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// On a read error `take` may already have received the first chunks, so callers must discard
// partial work when this fails.
Result<void> read_file_chunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& take) {
  auto fd = open_regular_file(path.c_str());
  if (!fd) return fail(OrvaneError::io(fd.error(), path.string()));
  const std::error_code ec = read_all(*fd, take);
  ::close(*fd);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  auto read = read_file_chunks(path, [&](std::string_view chunk) { bytes.append(chunk); });
  if (!read) return fail(std::move(read.error()));
  return bytes;
}

// The error_code overload returns false on failure instead of throwing.
bool is_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace orvane::util
