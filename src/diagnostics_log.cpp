/*
 * Appends sanitised events to the log, keeps the file's size in check by rotation, and packs the
 * log files into a compressed bundle. A factory function picks the directory, rotates an oversized
 * file, opens the log and hands the descriptor to the layer. Each event then takes the layer's
 * lock, checks the size, builds its line and writes it. The bundle works from the files on disk,
 * not from the layer: it reads them back, sanitises each line again, then compresses, hashes and
 * encodes the result.
 */
#include "diagnostics_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <zlib.h>

#include "bug_report/records.hpp"
#include "bug_report/sanitize.hpp"
#include "util/base64.hpp"
#include "util/compact_json.hpp"
#include "util/file_write.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "platform/paths.hpp"

namespace orvane::diagnostics_log {

namespace fs = std::filesystem;

namespace {

constexpr int kGzipLevel = 6;

// A log made by an earlier version, or by hand, with a wider mode is
// narrowed to the owner's when it is opened: it holds the user's texts.
int open_log_file(const fs::path& path) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC closes the descriptor
  // in programs started by exec. The mode given here applies only when the file is created, hence
  // the fchmod below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// write may accept only part of the data, so the loop drops what was taken and goes on with the
// rest; an interrupted call is simply repeated.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; logging carries on
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

Result<std::string> gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own format.
  if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(OrvaneError::other("gzip 压缩初始化失败"));
  }
  // Sized for the worst case, so that one deflate call with Z_FINISH can take all the input and
  // end the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t written = zs.total_out;
  deflateEnd(&zs);
  // With Z_FINISH only Z_STREAM_END means complete output; Z_OK would mean that the buffer ran
  // out.
  if (rc != Z_STREAM_END) return fail(OrvaneError::other(fmt::format("gzip 压缩失败: {}", rc)));
  out.resize(written);
  return out;
}

// A string the line's writer would take as it is, or one it may need to mend.
void append_line_string(std::string& out, std::string_view text) {
  if (util::is_valid_utf8(text)) {
    util::append_json_string(out, text);
  } else {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// The event as one compact JSON line with its keys in ascending order, written
// straight from the sanitised form: its texts are valid UTF-8 and escape the
// same in either writer, and the form is not copied into a JSON tree first.
std::string diagnostics_line(const logging::Event& event, const bug_report::SanitisedEvent& form) {
  std::string line;
  line.reserve(form.message.size() * 2 + 256);
  // The ascending key order is kept by hand. A new key must go in at its sorted place: "thread",
  // for example, belongs between "target" and "timestamp".
  line += R"({"event_id":)";
  util::append_json_string(line, util::new_uuid_v4());
  line += R"(,"fields":{)";
  bool first = true;
  for (const auto& [name, value] : form.fields.items()) {
    if (!first) line.push_back(',');
    first = false;
    append_line_string(line, name);
    line.push_back(':');
    if (value.is_string()) {
      util::append_json_string(line, value.get_ref<const std::string&>());
    } else {
      line += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  line += R"(},"level":)";
  util::append_json_string(line, logging::level_name(event.level));
  line += R"(,"message":)";
  util::append_json_string(line, form.message);
  line += R"(,"schema_version":)";
  util::append_json_string(line, bug_report::kSchemaVersion);
  line += R"(,"service":)";
  util::append_json_string(line, bug_report::kService);
  line += R"(,"target":)";
  append_line_string(line, event.target);
  line += R"(,"timestamp":)";
  util::append_json_string(line, util::to_rfc3339_offset(event.time));
  line += "}\n";
  return line;
}

}  // namespace

std::optional<fs::path> default_log_dir() {
  // The null check must come first, since a string view cannot be built from a null pointer. The
  // name's data() works as a C string because the view covers a whole literal.
  if (const char* dir = std::getenv(kLogDirEnv.data());
      dir != nullptr && util::is_valid_utf8(dir) && !bug_report::trim_white_space(dir).empty()) {
    return fs::path(dir);
  }
  auto data = platform::paths::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

std::optional<fs::path> default_diagnostics_log_path() {
  auto dir = default_log_dir();
  if (!dir) return std::nullopt;
  return *dir / kLogFileName;
}

void rotate_if_needed(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined, such as one not created yet, is left alone.
  if (::stat(path.c_str(), &st) != 0) return;
  // Rotation starts at the threshold itself: 5,242,879 bytes stay, 5,242,880 bytes move.
  if (static_cast<std::uint64_t>(st.st_size) < kRotationThresholdBytes) return;
  fs::path backup = path.parent_path() / kBackupFileName;
  ::unlink(backup.c_str());
  ::rename(path.c_str(), backup.c_str());
}

PersistentDiagnosticsLayer::PersistentDiagnosticsLayer(std::optional<fs::path> path, int fd)
    : path_(std::move(path)), fd_(fd) {}

PersistentDiagnosticsLayer::~PersistentDiagnosticsLayer() {
  if (fd_ >= 0) ::close(fd_);
}

// Call with the mutex held and path_ set, as on_event does; path_ is dereferenced without a check.
void PersistentDiagnosticsLayer::rotate_open_file_if_needed() {
  if (fd_ < 0) {
    // Only a failed reopen is retried. A layer built with descriptor -1 never sets the flag and
    // stays silent.
    if (!reopen_pending_) return;
    rotate_if_needed(*path_);
    fd_ = open_log_file(*path_);
    reopen_pending_ = fd_ < 0;
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) < kRotationThresholdBytes) return;
  ::close(fd_);
  // A descriptor follows the file, not its name, so without the close and reopen later lines would
  // land in the backup. The size is checked again by path: if the name already leads to a small
  // new file, that file is kept and just reopened.
  rotate_if_needed(*path_);
  fd_ = open_log_file(*path_);
  reopen_pending_ = fd_ < 0;
}

void PersistentDiagnosticsLayer::on_event(const logging::Event& event) {
  std::lock_guard lock(mutex_);
  // The check runs before the write, so a file may pass the threshold by its last line: at
  // 5,242,800 bytes it still takes a 300-byte line, and the next event rotates it.
  if (path_) rotate_open_file_if_needed();
  if (fd_ < 0) return;
  const auto& form = bug_report::sanitised_event(event);
  const std::string text = diagnostics_line(event, form);
  write_all(fd_, text);
}

std::pair<std::shared_ptr<PersistentDiagnosticsLayer>, std::optional<fs::path>> persistent_diagnostics_layer() {
  return persistent_diagnostics_layer_in(default_log_dir());
}

std::pair<std::shared_ptr<PersistentDiagnosticsLayer>, std::optional<fs::path>> persistent_diagnostics_layer_in(
    const std::optional<fs::path>& dir) {
  if (!dir) return {std::make_shared<PersistentDiagnosticsLayer>(std::nullopt, -1), std::nullopt};
  (void)util::create_private_directories(*dir);
  fs::path path = *dir / kLogFileName;
  // Must precede the open, or the descriptor would refer to the file that is moved away.
  rotate_if_needed(path);
  int fd = open_log_file(path);
  return {std::make_shared<PersistentDiagnosticsLayer>(path, fd), path};
}

void to_json(nlohmann::json& out, const SystemLogBundle& bundle) {
  out = {{"encoding", bundle.encoding},
         {"file_count", bundle.file_count},
         {"line_count", bundle.line_count},
         {"source_bytes", bundle.source_bytes},
         {"compressed_bytes", bundle.compressed_bytes},
         {"sha256", bundle.sha256},
         {"content_base64", bundle.content_base64},
         {"truncated", bundle.truncated}};
}

// The key is the name under which the value is stored, or nullopt for the root and for array
// elements. Numbers, booleans and null under other names pass unchanged.
void sanitize_system_log_value(nlohmann::json& value, std::optional<std::string_view> key) {
  if (key && bug_report::is_sensitive_diagnostic_field_name(*key)) {
    value = bug_report::kRedactedUserData;
  } else if (value.is_string()) {
    value = bug_report::sanitize_diagnostic_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) sanitize_system_log_value(element, std::nullopt);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) sanitize_system_log_value(member, name);
  }
}

Result<SystemLogBundle> build_system_log_bundle() {
  auto dir = default_log_dir();
  if (!dir) return fail(OrvaneError::other("诊断日志目录不可用"));
  return build_system_log_bundle_in(*dir);
}

Result<SystemLogBundle> build_system_log_bundle_in(const fs::path& dir, std::uint64_t cap_bytes) {
  // Keeps one byte back for the newline, so cap_bytes must be at least 1. With a cap of 100 and 60
  // bytes used, a 39-byte text fits (99, then 100 with its newline), while a 40-byte text is cut.
  const std::uint64_t last_byte = cap_bytes - 1;
  SystemLogBundle bundle;
  bundle.encoding = kBundleEncoding;
  std::string buffer;
  for (auto name : {kBackupFileName, kLogFileName}) {
    auto content = read_file(dir / name);
    // A file that is missing, unreadable or not valid UTF-8 is skipped and not counted.
    if (!content || !util::is_valid_utf8(*content)) continue;
    ++bundle.file_count;
    std::string_view rest = *content;
    while (!rest.empty()) {
      auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (bundle.source_bytes > last_byte) {
        bundle.truncated = true;
        break;
      }
      auto value = nlohmann::json::parse(line, nullptr, false);
      // A line that is not JSON is kept as the message of a new object, so every line of the
      // bundle is valid JSON.
      if (value.is_discarded()) value = {{"message", bug_report::sanitize_diagnostic_text(line)}};
      sanitize_system_log_value(value, std::nullopt);
      std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (bundle.source_bytes + text.size() > last_byte) {
        // The break leaves only this file's loop; the next file is still read, and its lines are
        // added as long as they fit.
        bundle.truncated = true;
        break;
      }
      buffer += text;
      buffer += '\n';
      // Counts the rewritten line with its newline, so this equals the size of the buffer, not of
      // the files on disk.
      bundle.source_bytes += text.size() + 1;
      ++bundle.line_count;
    }
  }
  // An empty buffer still gives a valid gzip stream, so a directory without logs yields a bundle
  // with zero counts, not an error.
  auto compressed = gzip(buffer);
  if (!compressed) return fail(compressed.error());
  bundle.compressed_bytes = compressed->size();
  // The hash covers the gzip bytes, so a receiver must decode the base64 text before comparing.
  bundle.sha256 = util::sha256_hex(*compressed);
  bundle.content_base64 = util::base64_encode(*compressed);
  return bundle;
}

}  // namespace orvane::diagnostics_log
