#include "memory/records.hpp"

#include <algorithm>
#include <array>

#include "auth/unicode_text.hpp"
#include "util/json_reader.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::FieldReader;

constexpr std::array<std::string_view, 6> kStatusNames = {"pending",  "active",   "disabled",
                                                          "rejected", "archived", "deleted"};

ordered_json optional_text_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Reads each listed field in turn, keeping the first failure.
class Fields {
 public:
  explicit Fields(const FieldReader& reader) : reader_(reader) {}

  template <typename T>
  Fields& required(std::string_view key, T& out) {
    if (!error_) keep(reader_.required<T>(key), out);
    return *this;
  }
  template <typename T>
  Fields& optional(std::string_view key, std::optional<T>& out) {
    if (!error_) keep(reader_.optional<T>(key), out);
    return *this;
  }
  template <typename T, typename Parse>
  Fields& parsed(std::string_view key, std::optional<T>& out, Parse parse) {
    std::optional<std::string> text;
    optional(key, text);
    if (error_ || !text) return *this;
    auto value = parse(*text);
    if (!value) error_ = std::move(value.error());
    else out = *value;
    return *this;
  }
  Result<void> result() {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  template <typename R, typename T>
  void keep(R read, T& out) {
    if (!read) error_ = std::move(read.error());
    else out = std::move(*read);
  }

  const FieldReader& reader_;
  std::optional<OrvaneError> error_;
};

// Request records come as objects (unknown keys ignored) or as arrays in
// field order.
Result<FieldReader> request_reader(const json& value, std::string_view expected,
                                   std::span<const std::string_view> fields) {
  return value.is_array() ? FieldReader::strict(value, expected, fields) : FieldReader::of(value, expected);
}

template <typename T, typename Parse>
Result<T> required_parsed(const FieldReader& reader, std::string_view key, Parse parse) {
  auto text = reader.required<std::string>(key);
  if (!text) return fail(text.error());
  return parse(*text);
}

}  // namespace

Result<MemoryKind> MemoryKind::parse(std::string_view text) {
  for (std::size_t i = 0; i < MemoryKind::kNames.size(); ++i)
    if (MemoryKind::kNames[i] == text) return MemoryKind(static_cast<Value>(i));
  return fail(OrvaneError::internal("未知记忆类型: " + std::string(text)));
}

std::string_view MemoryKind::name() const { return MemoryKind::kNames[value_]; }

Result<MemoryStatus> MemoryStatus::parse(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return MemoryStatus(static_cast<Value>(i));
  return fail(OrvaneError::internal("未知记忆状态: " + std::string(text)));
}

std::string_view MemoryStatus::name() const { return kStatusNames[value_]; }

Result<MemoryEntry> MemoryEntry::read(const json& value) {
  auto reader = FieldReader::of(value, "struct MemoryEntry");
  if (!reader) return fail(reader.error());
  MemoryEntry e;
  auto kind = required_parsed<MemoryKind>(*reader, "kind", MemoryKind::parse);
  if (!kind) return fail(kind.error());
  auto status = required_parsed<MemoryStatus>(*reader, "status", MemoryStatus::parse);
  if (!status) return fail(status.error());
  e.kind = *kind;
  e.status = *status;
  Fields f(*reader);
  f.required("id", e.id).optional("accountId", e.account_id).required("profileId", e.profile_id);
  f.required("surface", e.surface).optional("projectId", e.project_id).optional("workspaceId", e.workspace_id);
  f.required("content", e.content).required("confidence", e.confidence).required("provenance", e.provenance);
  f.optional("sourceSessionId", e.source_session_id).optional("sourceMessageId", e.source_message_id);
  f.required("revision", e.revision).required("scanStatus", e.scan_status).required("scanReasons", e.scan_reasons);
  f.optional("approvedAt", e.approved_at).optional("deletedAt", e.deleted_at);
  f.required("createdAt", e.created_at).required("updatedAt", e.updated_at);
  if (auto read = f.result(); !read) return fail(read.error());
  return e;
}

Result<MemorySettings> MemorySettings::read(const json& value) {
  auto reader = FieldReader::of(value, "struct MemorySettings");
  if (!reader) return fail(reader.error());
  MemorySettings s;
  std::optional<std::string> account;
  Fields f(*reader);
  f.optional("accountId", account).required("profileId", s.profile_id);
  f.required("enabled", s.enabled).required("reviewEnabled", s.review_enabled);
  f.required("sessionSearchEnabled", s.session_search_enabled).required("skillLearningEnabled", s.skill_learning_enabled);
  f.required("notificationLevel", s.notification_level).required("reviewTurnInterval", s.review_turn_interval);
  f.required("userCapacityChars", s.user_capacity_chars).required("memoryCapacityChars", s.memory_capacity_chars);
  f.optional("updatedAt", s.updated_at);
  if (auto read = f.result(); !read) return fail(read.error());
  s.account_id = account.value_or(std::string(kLocalAccount));
  return s;
}

Result<MemoryJourneyEvent> MemoryJourneyEvent::read(const json& value) {
  auto reader = FieldReader::of(value, "struct MemoryJourneyEvent");
  if (!reader) return fail(reader.error());
  MemoryJourneyEvent e;
  Fields f(*reader);
  f.required("id", e.id).required("profileId", e.profile_id).optional("accountId", e.account_id);
  f.optional("entryId", e.entry_id).required("eventType", e.event_type).required("actor", e.actor);
  f.optional("reason", e.reason).required("metadata", e.metadata).required("createdAt", e.created_at);
  if (auto read = f.result(); !read) return fail(read.error());
  return e;
}

Result<MemoryTombstone> MemoryTombstone::read(const json& value) {
  auto reader = FieldReader::of(value, "struct MemoryTombstone");
  if (!reader) return fail(reader.error());
  MemoryTombstone t;
  Fields f(*reader);
  f.required("id", t.id).required("contentHash", t.content_hash).required("revision", t.revision);
  f.required("deletedAt", t.deleted_at);
  if (auto read = f.result(); !read) return fail(read.error());
  return t;
}

Result<MemoryEntryFilter> MemoryEntryFilter::read(const json& value) {
  static constexpr std::array<std::string_view, 7> kFields = {"accountId",   "profileId", "surface", "projectId",
                                                              "workspaceId", "kind",      "status"};
  auto reader = request_reader(value, "struct MemoryEntryFilter", kFields);
  if (!reader) return fail(reader.error());
  MemoryEntryFilter filter;
  Fields f(*reader);
  f.optional("accountId", filter.account_id).optional("profileId", filter.profile_id);
  f.optional("surface", filter.surface).optional("projectId", filter.project_id);
  f.optional("workspaceId", filter.workspace_id);
  f.parsed("kind", filter.kind, MemoryKind::parse).parsed("status", filter.status, MemoryStatus::parse);
  if (auto read = f.result(); !read) return fail(read.error());
  return filter;
}

Result<JourneyFilter> JourneyFilter::read(const json& value) {
  static constexpr std::array<std::string_view, 3> kFields = {"profileId", "accountId", "entryId"};
  auto reader = request_reader(value, "struct JourneyFilter", kFields);
  if (!reader) return fail(reader.error());
  JourneyFilter filter;
  Fields f(*reader);
  f.optional("profileId", filter.profile_id).optional("accountId", filter.account_id);
  f.optional("entryId", filter.entry_id);
  if (auto read = f.result(); !read) return fail(read.error());
  return filter;
}

Result<MemoryEntryUpdate> MemoryEntryUpdate::read(const json& value) {
  static constexpr std::array<std::string_view, 5> kFields = {"id", "content", "status", "confidence",
                                                              "expectedRevision"};
  auto reader = request_reader(value, "struct MemoryEntryUpdate", kFields);
  if (!reader) return fail(reader.error());
  MemoryEntryUpdate update;
  Fields f(*reader);
  f.required("id", update.id).optional("content", update.content);
  f.parsed("status", update.status, MemoryStatus::parse).optional("confidence", update.confidence);
  f.optional("expectedRevision", update.expected_revision);
  if (auto read = f.result(); !read) return fail(read.error());
  return update;
}

Result<SessionSearchRequest> SessionSearchRequest::read(const json& value) {
  static constexpr std::array<std::string_view, 9> kFields = {"query",     "sessionId", "messageId",
                                                              "projectId", "accountId", "profileId",
                                                              "limit",     "before",    "after"};
  auto reader = request_reader(value, "struct SessionSearchRequest", kFields);
  if (!reader) return fail(reader.error());
  SessionSearchRequest request;
  Fields f(*reader);
  f.optional("query", request.query).optional("sessionId", request.session_id);
  f.optional("messageId", request.message_id).optional("projectId", request.project_id);
  f.optional("accountId", request.account_id).optional("profileId", request.profile_id);
  f.optional("limit", request.limit).optional("before", request.before).optional("after", request.after);
  if (auto read = f.result(); !read) return fail(read.error());
  return request;
}

void to_json(ordered_json& j, const SessionSearchHit& hit) {
  j = ordered_json::object();
  j["sessionId"] = hit.session_id;
  j["sessionTitle"] = optional_text_json(hit.session_title);
  j["messageId"] = hit.message_id;
  j["role"] = hit.role;
  j["content"] = hit.content;
  j["createdAt"] = hit.created_at;
  j["projectId"] = optional_text_json(hit.project_id);
  j["surface"] = hit.surface;
  j["source"] = hit.source;
  j["score"] = hit.score ? ordered_json(*hit.score) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const MemoryEntry& e) {
  j = ordered_json::object();
  j["id"] = e.id;
  j["accountId"] = optional_text_json(e.account_id);
  j["profileId"] = e.profile_id;
  j["surface"] = e.surface;
  j["projectId"] = optional_text_json(e.project_id);
  j["workspaceId"] = optional_text_json(e.workspace_id);
  j["kind"] = e.kind.name();
  j["status"] = e.status.name();
  j["content"] = e.content;
  j["confidence"] = e.confidence;
  j["provenance"] = e.provenance;
  j["sourceSessionId"] = optional_text_json(e.source_session_id);
  j["sourceMessageId"] = optional_text_json(e.source_message_id);
  j["revision"] = e.revision;
  j["scanStatus"] = e.scan_status;
  j["scanReasons"] = e.scan_reasons;
  j["approvedAt"] = optional_text_json(e.approved_at);
  j["deletedAt"] = optional_text_json(e.deleted_at);
  j["createdAt"] = e.created_at;
  j["updatedAt"] = e.updated_at;
}

void to_json(ordered_json& j, const MemorySettings& s) {
  j = ordered_json::object();
  j["accountId"] = s.account_id;
  j["profileId"] = s.profile_id;
  j["enabled"] = s.enabled;
  j["reviewEnabled"] = s.review_enabled;
  j["sessionSearchEnabled"] = s.session_search_enabled;
  j["skillLearningEnabled"] = s.skill_learning_enabled;
  j["notificationLevel"] = s.notification_level;
  j["reviewTurnInterval"] = s.review_turn_interval;
  j["userCapacityChars"] = s.user_capacity_chars;
  j["memoryCapacityChars"] = s.memory_capacity_chars;
  j["updatedAt"] = optional_text_json(s.updated_at);
}

void to_json(ordered_json& j, const MemoryJourneyEvent& e) {
  j = ordered_json::object();
  j["id"] = e.id;
  j["profileId"] = e.profile_id;
  j["accountId"] = optional_text_json(e.account_id);
  j["entryId"] = optional_text_json(e.entry_id);
  j["eventType"] = e.event_type;
  j["actor"] = e.actor;
  j["reason"] = optional_text_json(e.reason);
  j["metadata"] = ordered_json::parse(e.metadata.dump());
  j["createdAt"] = e.created_at;
}

void to_json(ordered_json& j, const MemoryTombstone& t) {
  j = ordered_json::object();
  j["id"] = t.id;
  j["contentHash"] = t.content_hash;
  j["revision"] = t.revision;
  j["deletedAt"] = t.deleted_at;
}

void to_json(ordered_json& j, const MemoryReviewRun& r) {
  j = ordered_json::object();
  j["id"] = r.id;
  j["accountId"] = r.account_id;
  j["profileId"] = r.profile_id;
  j["sessionId"] = optional_text_json(r.session_id);
  j["triggerKind"] = r.trigger_kind;
  j["status"] = r.status;
  j["promptTokens"] = r.prompt_tokens;
  j["completionTokens"] = r.completion_tokens;
  j["totalTokens"] = r.total_tokens;
  j["candidateCount"] = r.candidate_count;
  j["approvedCount"] = r.approved_count;
  j["rejectedCount"] = r.rejected_count;
  j["duplicateCount"] = r.duplicate_count;
  j["interceptionCount"] = r.interception_count;
  j["notificationLevel"] = r.notification_level;
  j["createdAt"] = r.created_at;
}

std::string default_account_id() { return std::string(kLocalAccount); }

namespace {

std::string normalized(const std::optional<std::string>& value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  auto trimmed = auth::trim_white_space(*value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace

std::string normalize_account(const std::optional<std::string>& account) { return normalized(account, kLocalAccount); }

std::string normalize_profile(const std::optional<std::string>& profile) {
  return normalized(profile, kDefaultProfile);
}

std::string normalize_surface(std::string_view surface) {
  if (surface == "local" || surface == "orvane") return "desktop";
  return std::string(surface);
}

std::string content_hash(std::string_view content) { return util::sha256_hex(auth::trim_white_space(content)); }

std::string now_sqlite() { return util::sqlite_datetime_now(); }

std::int64_t clamp_confidence(std::int64_t confidence) { return std::clamp<std::int64_t>(confidence, 0, 100); }

Result<void> validate_settings(const MemorySettings& s) {
  auto within = [](std::int64_t v, std::int64_t hi) { return v >= 1 && v <= hi; };
  const bool level_ok = s.notification_level == "off" || s.notification_level == "brief" ||
                        s.notification_level == "detailed";
  if (!level_ok || !within(s.review_turn_interval, 100) || !within(s.user_capacity_chars, 100000) ||
      !within(s.memory_capacity_chars, 100000))
    return fail(OrvaneError::invalid_input("记忆设置超出允许范围"));
  return {};
}

}  // namespace orvane::memory
