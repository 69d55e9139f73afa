// Turning legacy chat sessions into agent session files: every chat session
// with user or assistant messages and no agent_sessions row is handed, one at
// a time, to the bridge "migrate-session.mjs", whose one answer line is
// checked strictly. Nothing is written to the database here; the caller
// stores the successful items. Only an invalid spec or a failed query fails
// the whole call; every other problem is a failed item with a short code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/migration/bridge_process.hpp"
#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::agent_runtime::migration {

struct SessionMigrationSpec {
  std::filesystem::path node_executable;
  std::filesystem::path bridge_script;
  std::filesystem::path session_dir;
  std::filesystem::path default_cwd;
  std::chrono::nanoseconds timeout{0};
  std::uint32_t batch_limit = 0;
};

struct SessionMigrationError {
  enum class Kind { InvalidInput, Database, Io, Timeout, Protocol };
  Kind kind = Kind::Protocol;
  std::string message;               // InvalidInput
  std::optional<OrvaneError> cause;  // Database, Io
  std::string_view code() const;
};

enum class SessionMigrationStatus { Created, Existing, Failed };
std::string_view status_name(SessionMigrationStatus status);

enum class LegacyVisibleRole { User, Assistant };

struct LegacyVisibleMessage {
  LegacyVisibleRole role = LegacyVisibleRole::User;
  std::string content;
  std::int64_t timestamp_ms = 0;
};

struct BridgeResponse {
  bool ok = false;
  std::optional<SessionMigrationStatus> status;
  std::optional<std::string> session_id;
  std::optional<std::string> path;
  std::vector<std::string> entry_ids;
  std::uint64_t message_count = 0;
  std::optional<std::string> error_code;  // "error"."code"
};

struct SessionMigrationItem {
  std::string chat_session_id;
  std::string working_directory;
  std::vector<std::string> entry_ids;
  std::optional<std::string> runtime_session_id;
  std::optional<std::string> runtime_session_path;
  std::optional<std::string> error_code;
  std::uint64_t message_count = 0;
  SessionMigrationStatus status = SessionMigrationStatus::Failed;
};

struct SessionMigrationBatch {
  std::vector<SessionMigrationItem> items;
  std::uint64_t attempted = 0;
  std::uint64_t created = 0;
  std::uint64_t existing = 0;
  std::uint64_t failed = 0;
};

class FailedMigration {
 public:
  // Keeps the first 80 of its ASCII letters, digits, "-" and "_";
  // "session_migration_failed" when none is left.
  static FailedMigration make(std::string_view code);
  const std::string& code() const { return code_; }

 private:
  explicit FailedMigration(std::string code) : code_(std::move(code)) {}
  std::string code_;
};

template <typename T>
using MigrationResult = std::expected<T, SessionMigrationError>;

runtime::Task<MigrationResult<SessionMigrationBatch>> migrate_unmapped_chat_sessions(storage::read_pool::ReadPool& pool,
                                                                                     const SessionMigrationSpec& spec);

MigrationResult<void> validate_spec(const SessionMigrationSpec& spec);
MigrationResult<std::string> path_text(const std::filesystem::path& path);

// One candidate: its bridge run and the checks of the answer.
runtime::Task<std::expected<BridgeResponse, FailedMigration>> execute_session_migration(
    const SessionMigrationSpec& spec, std::string_view chat_session_id, const std::string& working_directory,
    const std::vector<LegacyVisibleMessage>& messages);

runtime::Task<MigrationResult<BridgeResponse>> run_bridge(const SessionMigrationSpec& spec, std::string input);

runtime::Task<MigrationResult<std::string>> read_bounded(runtime::Child& child, runtime::OutputStream stream,
                                                         std::size_t limit);
MigrationResult<BridgeResponse> parse_single_result(std::string_view bytes);

}  // namespace orvane::agent_runtime::migration
