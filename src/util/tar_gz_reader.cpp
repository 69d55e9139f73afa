/*
 * Reads archive members one at a time through libarchive and creates new files on disk. open or
 * open_zip_file prepares the handle, next moves to a member and describes it, and read or the
 * member write_new_file then consumes its data. entry_ refers to the latest header and is shared
 * by next and write_new_file, so the order of calls matters. The free write_new_file uses the same
 * helpers for bytes already in memory.
 */
#include "util/tar_gz_reader.hpp"
#include "util/system_error.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane::util {

namespace {

std::string errno_text() { return util::last_system_error().message(); }

// Closes the descriptor on every return path and ignores the negative value of a failed open. Keep
// a single Fd per descriptor, since each destructor closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_EXCL makes an existing path an error. Mode 0600 keeps the file private to its owner until
// fchmod sets the final mode, after the content is written.
int create_new(const std::filesystem::path& target) {
  return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends the
// remaining 6.
std::expected<void, std::string> write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text());
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_new_file(const std::filesystem::path& target, std::string_view bytes,
                                                unsigned mode) {
  Fd fd(create_new(target));
  if (fd.get() < 0) return std::unexpected(errno_text());
  if (auto written = write_all(fd.get(), bytes.data(), bytes.size()); !written) return written;
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(errno_text());
  return {};
}

TarGzReader::TarGzReader(std::unique_ptr<::archive, int (*)(::archive*)> handle) : handle_(std::move(handle)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

std::string TarGzReader::error_text() const {
  const char* text = archive_error_string(handle_.get());
  // libarchive returns null when it has recorded no error, and a std::string cannot be built from
  // null.
  return text ? text : "unknown archive error";
}

// libarchive reads from bytes in place, so the buffer must outlive the reader.
std::expected<TarGzReader, std::string> TarGzReader::open(std::string_view bytes) {
  TarGzReader reader({archive_read_new(), &archive_read_free});
  ::archive* a = reader.handle_.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(reader.error_text());
  // Enabling gzip does not exclude an uncompressed tar, which opens as well, so the filter in use
  // is checked.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return std::unexpected(std::string("not a gzip stream"));
  return reader;
}

std::expected<TarGzReader, std::string> TarGzReader::open_zip_file(const std::filesystem::path& path) {
  TarGzReader reader({archive_read_new(), &archive_read_free});
  ::archive* a = reader.handle_.get();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) return std::unexpected(reader.error_text());
  return reader;
}

std::expected<std::optional<TarMember>, std::string> TarGzReader::next() {
  int r = archive_read_next_header(handle_.get(), &entry_);
  if (r == ARCHIVE_EOF) return std::nullopt;
  // ARCHIVE_RETRY too: the reader could not make sense of this header.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(error_text());
  TarMember member;
  auto type = archive_entry_filetype(entry_);
  // Tested first because a hard link can also carry the regular file type.
  if (archive_entry_hardlink(entry_) != nullptr) member.type = TarMemberType::HardLink;
  else if (type == AE_IFLNK) member.type = TarMemberType::SymbolicLink;
  else if (type == AE_IFDIR) member.type = TarMemberType::Directory;
  else if (type == AE_IFREG) member.type = archive_entry_sparse_count(entry_) > 0 ? TarMemberType::Sparse : TarMemberType::File;
  if (const char* path = archive_entry_pathname(entry_)) member.path = path;
  if (archive_entry_size_is_set(entry_) && archive_entry_size(entry_) >= 0)
    member.size = static_cast<std::uint64_t>(archive_entry_size(entry_));
  // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
  member.mode = archive_entry_perm(entry_) & 0777;
  if (member.type == TarMemberType::SymbolicLink)
    if (const char* target = archive_entry_symlink(entry_)) member.link_target = target;
  return member;
}

// Stops at limit without an error, so a result of exactly limit bytes may be cut short. With limit
// 100000, a full first read of 65536 bytes leaves 34464 to ask for.
std::expected<std::string, std::string> TarGzReader::read(std::uint64_t limit) {
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < limit) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    la_ssize_t n = archive_read_data(handle_.get(), buffer, want);
    if (n < 0) return std::unexpected(error_text());
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// member must come from the latest next call, as the data and time are taken from the current
// entry. A failure part way leaves the file in place.
std::expected<void, std::string> TarGzReader::write_new_file(const std::filesystem::path& target,
                                                             const TarMember& member) {
  Fd file(create_new(target));
  const int fd = file.get();
  if (fd < 0) return std::unexpected(errno_text());
  while (true) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(handle_.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(error_text());
    // Blocks carry their own offsets; seeking past a gap leaves a hole that reads as zeros.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno_text());
    if (auto written = write_all(fd, static_cast<const char*>(block), size); !written) return written;
  }
  if (::fchmod(fd, member.mode) != 0) return std::unexpected(errno_text());
  // Set after the last write, which would otherwise move the modification time again. UTIME_OMIT
  // leaves the access time alone.
  if (archive_entry_mtime_is_set(entry_)) {
    timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry_), archive_entry_mtime_nsec(entry_)}};
    if (::futimens(fd, times) != 0) return std::unexpected(errno_text());
  }
  return {};
}

}  // namespace orvane::util
