// The one reader of gzip-compressed tar archives held in memory: libarchive
// with the gzip filter and the tar formats only. Members come in archive
// order with their type (hard links and sparse files told apart from plain
// files, which libarchive reports alike), path and declared size; content is
// read into memory up to a bound, or written to a new file that must not
// exist yet (O_EXCL|O_NOFOLLOW), so a caller that writes only inside a folder
// it made itself never follows or replaces anything. Errors are libarchive's
// or the system's texts; callers put their own prefixes on them. The same
// reader also walks a zip archive on disk, read in place rather than loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct archive;
struct archive_entry;

namespace orvane::util {

enum class TarMemberType { File, Directory, HardLink, SymbolicLink, Sparse, Other };

struct TarMember {
  TarMemberType type = TarMemberType::Other;
  std::optional<std::string> path;    // none when the header has no readable path
  std::optional<std::uint64_t> size;  // the header's size; none when unset or negative
  unsigned mode = 0644;
  std::optional<std::string> link_target;  // a symbolic link's, when its header names one
};

// Bytes into a new file of that mode, refused when anything is at `target`.
std::expected<void, std::string> write_new_file(const std::filesystem::path& target, std::string_view bytes,
                                                unsigned mode);

class TarGzReader {
 public:
  // Refuses input that is not a gzip stream. `bytes` must outlive the reader.
  static std::expected<TarGzReader, std::string> open(std::string_view bytes);
  // A zip archive read from its file.
  static std::expected<TarGzReader, std::string> open_zip_file(const std::filesystem::path& path);
  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  ~TarGzReader();

  // The next member's header; nullopt after the last.
  std::expected<std::optional<TarMember>, std::string> next();
  // The current member's content, at most `limit` bytes.
  std::expected<std::string, std::string> read(std::uint64_t limit);
  // The current member's content into a new file with the member's mode.
  std::expected<void, std::string> write_new_file(const std::filesystem::path& target, const TarMember& member);

 private:
  explicit TarGzReader(std::unique_ptr<::archive, int (*)(::archive*)> handle);
  std::string error_text() const;
  std::unique_ptr<::archive, int (*)(::archive*)> handle_;
  ::archive_entry* entry_ = nullptr;
};

}  // namespace orvane::util
