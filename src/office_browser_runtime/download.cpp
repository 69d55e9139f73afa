/*
 * Fetches the browser archive over HTTP into a partial file and turns that file into the complete
 * archive once its length and digest match. Control runs through two nested loops, URLs outside
 * and attempts inside, and the partial file's length on disk is the only progress they share. Each
 * attempt measures that length, asks for the rest, streams it through write_body and measures
 * again. Timeouts, refused statuses and broken bodies lead to another attempt, while local file
 * errors, an oversized body and a wrong digest after a transfer end the whole download.
 */
#include "office_browser_runtime/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "http/client.hpp"
#include "logging/logger.hpp"
#include "office_runtime/stage_timing.hpp"
#include "runtime/timer.hpp"
#include "util/system_error.hpp"

namespace orvane::office_browser_runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "orvane::office_browser_runtime";
constexpr std::string_view kRetry = "office_browser.download_retry";

OrvaneError code(std::string_view text) { return OrvaneError::other(std::string(text)); }
OrvaneError errno_error(const fs::path& path) { return OrvaneError::io(util::last_system_error(), path.string()); }

// A missing or unreadable file counts as empty, so the first attempt starts at byte 0 without a
// special case.
std::uint64_t length_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// A file that is already gone counts as success, because fs::remove sets the error code only for
// real failures.
Result<void> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  return {};
}

// The partial file, written straight through so its length on disk is what
// the size check of the next piece reads.
class PartialFile {
 public:
  // O_APPEND keeps the bytes of earlier attempts, and O_TRUNC starts from nothing. A failed open
  // leaves fd_ negative, and the caller must ask is_open before writing.
  PartialFile(const fs::path& path, bool append)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666)) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor, and a copy would close it twice.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The system may take fewer bytes than offered, so the loop goes on with the rest: if 5000 of
  // 8192 bytes are written, 3192 remain. A call interrupted by a signal is simply repeated.
  Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_error(path_));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> sync() {
    if (::fsync(fd_) != 0) return fail(errno_error(path_));
    return {};
  }

 private:
  fs::path path_;
  int fd_;
};

// The digest of a file of the full length: committed when it matches.
struct FullCheck {
  bool matches = false;
};

// An unreadable file is an error, while a wrong digest is a normal result with matches false, so
// that the caller can choose between deleting and failing.
Result<FullCheck> check_full(const fs::path& path, const BrowserArtifact& artifact) {
  auto digest = sha256_file(path);
  if (!digest) return fail(digest.error());
  return FullCheck{*digest == artifact.archive_sha256};
}

http::Request archive_request(const std::string& url, std::uint64_t offset, const DownloadLimits& limits) {
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = limits.connect;
  // An offset of 1000 gives "bytes=1000-", everything from byte 1000 to the end. At offset 0 the
  // header is left out and the request is a plain one.
  if (offset > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
  return request;
}

// None of these ends proves that the archive is whole. The caller goes by the length on disk and
// the digest, so a body that ends early but cleanly is resumed like a broken one.
enum class BodyEnd { Complete, Stalled, Interrupted };

struct BodyOutcome {
  BodyEnd end = BodyEnd::Complete;
  bool error_is_timeout = false;
};

// Writes the body piece by piece; an error only for what ends the download.
runtime::Task<Result<BodyOutcome>> write_body(http::ResponseStream& stream, PartialFile& file, fs::path partial,
                                              std::uint64_t archive_size, std::chrono::milliseconds piece_limit) {
  while (true) {
    auto reading = stream.next();
    // The result has three layers: no outer value means the time limit passed, no middle value
    // means the stream failed, and no inner value means the body ended. The limit starts anew for
    // each piece, so a slow but steady transfer is not cut off.
    auto piece = co_await runtime::with_timeout(std::move(reading), piece_limit);
    if (!piece) co_return BodyOutcome{BodyEnd::Stalled, false};
    if (!*piece) co_return BodyOutcome{BodyEnd::Interrupted, stream.failure_class().timeout};
    if (!**piece) co_return BodyOutcome{};
    const std::string& bytes = ***piece;
    // The check comes before the write, so the file never grows past the pinned size here. With a
    // size of 1000 and 900 bytes on disk, a piece of 100 is written and one of 101 ends the
    // download.
    if (length_or_zero(partial) + bytes.size() > archive_size)
      co_return fail(code("office_browser_archive_size_mismatch"));
    if (auto written = file.write(bytes); !written) co_return fail(written.error());
  }
}

}  // namespace

runtime::Task<Result<fs::path>> download_archive_from_urls(std::vector<std::string> urls, fs::path data_dir,
                                                           BrowserArtifact artifact) {
  DownloadLimits limits;
  auto downloading = download_archive_with_limits(std::move(urls), std::move(data_dir), std::move(artifact), limits);
  co_return co_await std::move(downloading);
}

runtime::Task<Result<fs::path>> download_archive_with_limits(std::vector<std::string> urls, fs::path data_dir,
                                                             BrowserArtifact artifact, DownloadLimits limits) {
  auto partial = archive_download_path(data_dir, artifact);
  if (!partial) co_return fail(partial.error());
  auto complete = complete_archive_path(data_dir, artifact);
  if (!complete) co_return fail(complete.error());

  std::error_code ec;
  // A complete archive left by an earlier run is used only after both checks. The length goes
  // first because it spares hashing a file that cannot match.
  if (fs::exists(*complete, ec)) {
    if (length_or_zero(*complete) == artifact.archive_size) {
      auto full = check_full(*complete, artifact);
      if (!full) co_return fail(full.error());
      if (full->matches) co_return *complete;
    }
    if (auto removed = remove_file(*complete); !removed) co_return fail(removed.error());
  }
  // A file longer than the archive cannot be resumed. One of exactly the full length is left for
  // the loop, which checks its digest.
  if (fs::exists(*partial, ec) && length_or_zero(*partial) > artifact.archive_size) {
    if (auto removed = remove_file(*partial); !removed) co_return fail(removed.error());
  }

  http::Client client;
  // The steady clock keeps the total limit independent of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& url : urls) {
    for (int attempt = 1; attempt <= limits.attempts_per_url; ++attempt) {
      if (std::chrono::steady_clock::now() - start >= limits.total) co_return fail(code("office_browser_download_timeout"));
      // The offset is read anew for each attempt, so a later URL continues what an earlier one
      // wrote. All URLs must therefore serve the same bytes.
      const std::uint64_t offset = length_or_zero(*partial);
      // With nothing left to ask for, the digest decides without a request. A mismatch deletes the
      // file and uses up this attempt, and the next one starts at 0.
      if (offset == artifact.archive_size) {
        auto full = check_full(*partial, artifact);
        if (!full) co_return fail(full.error());
        if (full->matches) co_return commit_complete_archive(data_dir, artifact, *partial);
        if (auto removed = remove_file(*partial); !removed) co_return fail(removed.error());
        continue;
      }

      auto request = archive_request(url, offset, limits);
      auto opening = client.open(std::move(request));
      auto opened = co_await runtime::with_timeout(std::move(opening), limits.head);
      // An empty outer value means that the response head did not arrive in time; an error inside
      // it, handled next, comes from the client.
      if (!opened) {
        logging::warn(kLog, "Office 浏览器下载连接超时，保留分片后重试",
                      {{"event", kRetry}, {"attempt", attempt}, {"offset", offset}});
        continue;
      }
      if (!*opened) {
        logging::warn(kLog, "Office 浏览器下载连接失败，保留分片后重试",
                      {{"event", kRetry},
                       {"attempt", attempt},
                       {"offset", offset},
                       {"error_is_timeout", opened->error().kind() == OrvaneError::Kind::Timeout}});
        continue;
      }
      http::ResponseStream& stream = **opened;
      const int status = stream.status();
      if (status < 200 || status > 299) {
        logging::warn(kLog, "Office 浏览器下载返回失败状态，保留分片后重试",
                      {{"event", kRetry}, {"attempt", attempt}, {"offset", offset}, {"http_status", status}});
        continue;
      }
      // Only 206 says that the server honoured the range. If 600 bytes exist and the answer is
      // 200, the body starts at byte 0 again, and appending it would put a second beginning after
      // those 600 bytes.
      const bool append = offset > 0 && status == 206;
      if (offset > 0 && status == 200) fs::remove(*partial, ec);
      PartialFile file(*partial, append);
      if (!file.is_open()) co_return fail(errno_error(*partial));

      auto reading = write_body(stream, file, *partial, artifact.archive_size, limits.piece);
      auto body = co_await std::move(reading);
      if (!body) co_return fail(body.error());
      if (body->end == BodyEnd::Stalled)
        logging::warn(kLog, "Office 浏览器下载连续无数据，保留分片后重试", {{"event", kRetry}, {"attempt", attempt}});
      if (body->end == BodyEnd::Interrupted)
        logging::warn(kLog, "Office 浏览器下载响应中断，保留分片后重试",
                      {{"event", kRetry}, {"attempt", attempt}, {"error_is_timeout", body->error_is_timeout}});
      // Stalled and interrupted bodies reach this point too, so their bytes are flushed to disk
      // before the next attempt counts on them.
      if (auto synced = file.sync(); !synced) co_return fail(synced.error());
      const std::uint64_t downloaded = length_or_zero(*partial);
      logging::info(kLog, "Office 浏览器下载分片已持久化",
                    {{"event", "office_browser.download_progress"},
                     {"attempt", attempt},
                     {"downloaded", downloaded},
                     {"total", artifact.archive_size},
                     {"elapsed_ms", office_runtime::elapsed_ms_since(start)}});
      if (downloaded != artifact.archive_size) continue;
      auto full = check_full(*partial, artifact);
      if (!full) co_return fail(full.error());
      if (full->matches) co_return commit_complete_archive(data_dir, artifact, *partial);
      // The bytes are complete but wrong, so resuming cannot help. The file goes, and the download
      // ends without trying further attempts or URLs.
      fs::remove(*partial, ec);
      co_return fail(code("office_browser_archive_hash_mismatch"));
    }
  }
  co_return fail(code("office_browser_download_failed"));
}

}  // namespace orvane::office_browser_runtime
