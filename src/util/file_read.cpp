#include "util/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/system_error.hpp"

namespace orvane::util {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

Result<void> read_file_chunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(OrvaneError::io(last_system_error(), path.string()));
  std::vector<char> chunk(256 * 1024);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec = last_system_error();
      ::close(fd);
      return fail(OrvaneError::io(ec, path.string()));
    }
    if (n == 0) break;
    take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  auto read = read_file_chunks(path, [&](std::string_view chunk) { bytes.append(chunk); });
  if (!read) return fail(std::move(read.error()));
  return bytes;
}

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace orvane::util
