/*
 * Reads and writes whole files through POSIX descriptors, with JSON output on top. A failed system
 * call is returned as the error code taken right after it, and the JSON writer wraps that in the
 * caller's code and check. Writing truncates the target in place, so a failure can leave it
 * incomplete; the current pointer is therefore written to a temporary file and renamed.
 */
#include "platform_node_runtime/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "util/system_error.hpp"

namespace orvane::platform_node_runtime {

namespace {

// Closes the descriptor on every return path. Copying is forbidden because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(util::last_system_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::last_system_error());
  std::string bytes;
  // The size is only a hint for the buffer. The loop reads until the end, so a file that grows or
  // reports no size is still read whole.
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::last_system_error());
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return util::last_system_error();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::last_system_error();
    // A write may take only part: 60 of 100 bytes leave 40 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

RuntimeResult<void> write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                    std::string_view code, std::string_view check) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failure(PlatformNodeRuntimeError::io(code, check, "创建 JSON 父目录失败", ec));
  }
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. Nothing has been opened yet, so an existing
    // file keeps its content.
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return failure(PlatformNodeRuntimeError::make(code, check, std::string("序列化 JSON 失败: ") + e.what()));
  }
  if (auto ec = write_file(path, text)) return failure(PlatformNodeRuntimeError::io(code, check, "写入 JSON 失败", ec));
  return {};
}

}  // namespace orvane::platform_node_runtime
