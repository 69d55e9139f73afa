// The persistent diagnostics log: every event that passes the logging filter is
// appended as one compact JSON line (keys in ascending order, every field and
// text sanitised) to "orvane-diagnostics.log" in the per-user logs directory,
// with exactly one rotated backup "orvane-diagnostics.1.log". The directory is
// created private (0700) and the files owner-only (0600). Lines from different
// threads never interleave: one lock covers rotation check, building and
// writing a line. Also builds the system log bundle that system bug reports
// carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "bug_report/message_visitor.hpp"
#include "contracts/error.hpp"
#include "logging/logger.hpp"

namespace orvane::diagnostics_log {

inline constexpr std::uint64_t kRotationThresholdBytes = 5'242'880;
inline constexpr std::uint64_t kBundleCapBytes = 10'485'760;
inline constexpr std::string_view kLogFileName = "orvane-diagnostics.log";
inline constexpr std::string_view kBackupFileName = "orvane-diagnostics.1.log";
inline constexpr std::string_view kLogDirEnv = "ORVANE_DIAGNOSTIC_LOG_DIR";
inline constexpr std::string_view kBundleEncoding = "gzip+base64+jsonl";

using DiagnosticVisitor = bug_report::MessageVisitor;

// ORVANE_DIAGNOSTIC_LOG_DIR when set and not blank (used untrimmed), else
// "com.orvanix.desktop/logs" in the XDG data directory; none without HOME.
// Reads the environment at every call and creates nothing.
std::optional<std::filesystem::path> default_log_dir();
std::optional<std::filesystem::path> default_diagnostics_log_path();

// Moves the file at the path to the backup name when it has reached the
// threshold; every failure is silent.
void rotate_if_needed(const std::filesystem::path& path);

class PersistentDiagnosticsLayer final : public logging::Layer {
 public:
  // Takes ownership of the open descriptor (-1 for none).
  PersistentDiagnosticsLayer(std::optional<std::filesystem::path> path, int fd);
  ~PersistentDiagnosticsLayer() override;
  PersistentDiagnosticsLayer(const PersistentDiagnosticsLayer&) = delete;
  PersistentDiagnosticsLayer& operator=(const PersistentDiagnosticsLayer&) = delete;

  void on_event(const logging::Event& event) override;

 private:
  void rotate_open_file_if_needed();

  std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  int fd_ = -1;
  // Set when reopening after a rotation failed: the next event tries again, so
  // one failure does not silence the log for the rest of the run.
  bool reopen_pending_ = false;
};

// The layer for the logs directory (none: a layer that writes nothing) and the
// log file path.
std::pair<std::shared_ptr<PersistentDiagnosticsLayer>, std::optional<std::filesystem::path>>
persistent_diagnostics_layer();
std::pair<std::shared_ptr<PersistentDiagnosticsLayer>, std::optional<std::filesystem::path>>
persistent_diagnostics_layer_in(const std::optional<std::filesystem::path>& dir);

struct SystemLogBundle {
  std::string encoding;
  std::uint64_t file_count = 0;
  std::uint64_t line_count = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::string sha256;
  std::string content_base64;
  bool truncated = false;
};

void to_json(nlohmann::json& out, const SystemLogBundle& bundle);

// Both log files, backup first, re-sanitised, as one gzip stream of at most
// 10,485,760 bytes of JSON lines (`cap_bytes`, which tests lower). Fails with
// "诊断日志目录不可用" when there is no logs directory.
Result<SystemLogBundle> build_system_log_bundle();
Result<SystemLogBundle> build_system_log_bundle_in(const std::filesystem::path& dir,
                                                   std::uint64_t cap_bytes = kBundleCapBytes);

// Sensitive member names lose their whole value; strings are sanitised.
void sanitize_system_log_value(nlohmann::json& value, std::optional<std::string_view> key);

}  // namespace orvane::diagnostics_log
