// The records of the long-term memory store and the small pure helpers every
// memory operation relies on: scope names, the content hash, the timestamp
// form and the settings limits. Records are written with every optional field
// present (null when absent) and in a fixed member order; their readers ignore
// unknown fields. Scope rule: a blank or absent account is "__local__", a blank
// or absent profile "default", everywhere.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::memory {

inline constexpr std::string_view kLocalAccount = "__local__";
inline constexpr std::string_view kDefaultProfile = "default";

// Which capacity of the settings applies.
class MemoryKind {
 public:
  enum Value : std::uint8_t { User, Memory };
  static constexpr std::array<std::string_view, 2> kNames = {"user", "memory"};
  constexpr MemoryKind(Value value = Memory) : value_(value) {}  // NOLINT: used like the enumeration
  constexpr operator Value() const { return value_; }

  // Exactly "user" or "memory"; otherwise internal "未知记忆类型: " + text.
  static Result<MemoryKind> parse(std::string_view text);
  std::string_view name() const;

 private:
  Value value_;
};

class MemoryStatus {
 public:
  enum Value : std::uint8_t { Pending, Active, Disabled, Rejected, Archived, Deleted };
  constexpr MemoryStatus(Value value = Pending) : value_(value) {}  // NOLINT: used like the enumeration
  constexpr operator Value() const { return value_; }

  // One of the six lower-case names; otherwise internal "未知记忆状态: " + text.
  static Result<MemoryStatus> parse(std::string_view text);
  std::string_view name() const;

 private:
  Value value_;
};

struct MemoryEntry {
  std::string id;
  std::optional<std::string> account_id;  // never passes the scope check when absent
  std::string profile_id;
  std::string surface;
  std::optional<std::string> project_id;
  std::optional<std::string> workspace_id;
  MemoryKind kind = MemoryKind::Memory;
  MemoryStatus status = MemoryStatus::Pending;
  std::string content;
  std::int64_t confidence = 80;
  std::string provenance;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_message_id;
  std::int64_t revision = 1;
  std::string scan_status;
  std::vector<std::string> scan_reasons;
  std::optional<std::string> approved_at;
  std::optional<std::string> deleted_at;
  std::string created_at;
  std::string updated_at;

  static Result<MemoryEntry> read(const nlohmann::json& value);
};

struct MemorySettings {
  std::string account_id{kLocalAccount};
  std::string profile_id{kDefaultProfile};
  bool enabled = true;
  bool review_enabled = true;
  bool session_search_enabled = true;
  bool skill_learning_enabled = true;
  std::string notification_level = "brief";
  std::int64_t review_turn_interval = 10;
  std::int64_t user_capacity_chars = 1375;
  std::int64_t memory_capacity_chars = 2200;
  std::optional<std::string> updated_at;

  // accountId may be missing ("__local__"), updatedAt missing or null; the
  // rest is required.
  static Result<MemorySettings> read(const nlohmann::json& value);
};

struct MemoryJourneyEvent {
  std::string id;
  std::string profile_id;
  std::optional<std::string> account_id;
  std::optional<std::string> entry_id;
  std::string event_type;
  std::string actor;
  std::optional<std::string> reason;
  nlohmann::json metadata = nlohmann::json::object();
  std::string created_at;

  static Result<MemoryJourneyEvent> read(const nlohmann::json& value);
};

struct MemoryTombstone {
  std::string id;
  std::string content_hash;
  std::int64_t revision = 0;
  std::string deleted_at;

  static Result<MemoryTombstone> read(const nlohmann::json& value);
};

// Only ever written.
struct MemoryReviewRun {
  std::string id;
  std::string account_id;
  std::string profile_id;
  std::optional<std::string> session_id;
  std::string trigger_kind;
  std::string status;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t candidate_count = 0;
  std::int64_t approved_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t duplicate_count = 0;
  std::int64_t interception_count = 0;
  std::string notification_level;
  std::string created_at;
};

void to_json(nlohmann::ordered_json& j, const MemoryEntry& entry);
void to_json(nlohmann::ordered_json& j, const MemorySettings& settings);
void to_json(nlohmann::ordered_json& j, const MemoryJourneyEvent& event);
void to_json(nlohmann::ordered_json& j, const MemoryTombstone& tombstone);
void to_json(nlohmann::ordered_json& j, const MemoryReviewRun& run);

// Request records. Account and profile of the filters are always replaced by
// the caller's scope. The page may send them as objects or as arrays in field
// order; unknown keys are ignored.
struct MemoryEntryFilter {
  std::optional<std::string> account_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> surface;
  std::optional<std::string> project_id;
  std::optional<std::string> workspace_id;
  std::optional<MemoryKind> kind;
  std::optional<MemoryStatus> status;

  static Result<MemoryEntryFilter> read(const nlohmann::json& value);
};

struct JourneyFilter {
  std::optional<std::string> profile_id;
  std::optional<std::string> account_id;
  std::optional<std::string> entry_id;

  static Result<JourneyFilter> read(const nlohmann::json& value);
};

struct MemoryEntryUpdate {
  std::string id{};
  std::optional<std::string> content{};
  std::optional<MemoryStatus> status{};
  std::optional<std::int64_t> confidence{};
  std::optional<std::int64_t> expected_revision{};

  static Result<MemoryEntryUpdate> read(const nlohmann::json& value);
};

// A chat history search; the caller's scope replaces account and profile.
struct SessionSearchRequest {
  std::optional<std::string> query;
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> project_id;
  std::optional<std::string> account_id;
  std::optional<std::string> profile_id;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> after;

  static Result<SessionSearchRequest> read(const nlohmann::json& value);
};

struct SessionSearchHit {
  std::string session_id;
  std::optional<std::string> session_title;
  std::string message_id;
  std::string role;
  std::string content;
  std::string created_at;
  std::optional<std::string> project_id;
  std::string surface;
  std::string source = "local_sqlite_fts5";
  std::optional<double> score;
};

void to_json(nlohmann::ordered_json& j, const SessionSearchHit& hit);

// A new entry of a batch; the batch's scope gives its account and profile.
struct MemoryEntryInput {
  std::string content;
  MemoryKind kind = MemoryKind::Memory;
  std::optional<MemoryStatus> status;
  std::optional<std::int64_t> confidence;
  std::optional<std::string> surface;
  std::optional<std::string> project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> provenance;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_message_id;
};

struct MemoryDelete {
  std::string id{};
  bool permanent = false;
};

using MemoryBatchOperation = std::variant<MemoryEntryInput, MemoryEntryUpdate, MemoryDelete>;

// The trusted scope of one agent tool call, taken from its chat session.
struct RuntimeMemoryScope {
  std::string account_id;
  std::string profile_id;
  std::optional<std::string> project_id;
  std::string session_id;
  std::string surface;
};

std::string default_account_id();
// Trimmed of Unicode white space; blank or absent gives the fallback.
std::string normalize_account(const std::optional<std::string>& account);
std::string normalize_profile(const std::optional<std::string>& profile);
// "local" and "orvane" become "desktop"; anything else comes back as given.
std::string normalize_surface(std::string_view surface);

// SHA-256 in lower-case hex of the text trimmed of Unicode white space.
std::string content_hash(std::string_view content);
// The current UTC time as "%Y-%m-%d %H:%M:%S", the form of datetime('now').
std::string now_sqlite();
std::int64_t clamp_confidence(std::int64_t confidence);

// Invalid input "记忆设置超出允许范围" for any value outside the limits.
Result<void> validate_settings(const MemorySettings& settings);

}  // namespace orvane::memory
