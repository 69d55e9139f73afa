/*
 * Turns the memory store's records into JSON and back, and supplies the small pure rules that keep
 * scopes, hashes, confidences and settings uniform. The describe lists tie each struct's members
 * to the generic reader and writer in util, so the read and to_json functions below only choose
 * options and the type name they expect. Kinds and statuses cross JSON as names, parsed by an
 * index lookup in name tables. The helpers at the end hold no state and can be called in any
 * order.
 */
#include "memory/records.hpp"

#include <algorithm>
#include <array>

#include "auth/unicode_text.hpp"
#include "util/json_record.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::JsonForm;
using util::read_record;

// The position of a name is the numeric value of its MemoryStatus::Value, so this list and the
// enumeration must keep the same order and length. Swapping two names here would silently change
// the meaning of both statuses when read and when written.
constexpr std::array<std::string_view, 6> kStatusNames = {"pending",  "active",   "disabled",
                                                          "rejected", "archived", "deleted"};

// Shared by kind and status: the JSON value must first read as a string, then Name::parse must
// accept it. The target is assigned only after both steps succeed, so on an error it keeps its
// earlier value.
template <typename Name>
Result<void> read_name(const json& value, Name& out) {
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  auto parsed = Name::parse(*text);
  if (!parsed) return fail(parsed.error());
  out = *parsed;
  return {};
}

// Request records come as objects (unknown keys ignored) or as arrays in
// field order.
template <typename R>
Result<R> read_request(const json& value, std::string_view expected) {
  return read_record<R>(value, {.expected = expected, .form = JsonForm::ObjectOrArray});
}

// Given in the JSON spelling of the key, not as the member name account_id. When the key is
// missing, the account stays the local one that the struct starts with.
constexpr std::string_view kSettingsDefaults[] = {"accountId"};

}  // namespace

// Members are listed by hand, so a new struct field must be added here too before it can be read
// or written. The order matters: it is the output order, and for the request records also the
// position in the array form. MemoryEntryFilter starts with the account, while JourneyFilter
// starts with the profile.
BOOST_DESCRIBE_STRUCT(MemoryEntry, (),
                      (id, account_id, profile_id, surface, project_id, workspace_id, kind, status, content, confidence,
                       provenance, source_session_id, source_message_id, revision, scan_status, scan_reasons,
                       approved_at, deleted_at, created_at, updated_at))
BOOST_DESCRIBE_STRUCT(MemorySettings, (),
                      (account_id, profile_id, enabled, review_enabled, session_search_enabled, skill_learning_enabled,
                       notification_level, review_turn_interval, user_capacity_chars, memory_capacity_chars,
                       updated_at))
BOOST_DESCRIBE_STRUCT(MemoryJourneyEvent, (),
                      (id, profile_id, account_id, entry_id, event_type, actor, reason, metadata, created_at))
BOOST_DESCRIBE_STRUCT(MemoryTombstone, (), (id, content_hash, revision, deleted_at))
BOOST_DESCRIBE_STRUCT(MemoryReviewRun, (),
                      (id, account_id, profile_id, session_id, trigger_kind, status, prompt_tokens, completion_tokens,
                       total_tokens, candidate_count, approved_count, rejected_count, duplicate_count,
                       interception_count, notification_level, created_at))
BOOST_DESCRIBE_STRUCT(MemoryEntryFilter, (), (account_id, profile_id, surface, project_id, workspace_id, kind, status))
BOOST_DESCRIBE_STRUCT(JourneyFilter, (), (profile_id, account_id, entry_id))
BOOST_DESCRIBE_STRUCT(MemoryEntryUpdate, (), (id, content, status, confidence, expected_revision))
BOOST_DESCRIBE_STRUCT(SessionSearchRequest, (),
                      (query, session_id, message_id, project_id, account_id, profile_id, limit, before, after))
BOOST_DESCRIBE_STRUCT(SessionSearchHit, (),
                      (session_id, session_title, message_id, role, content, created_at, project_id, surface, source,
                       score))

Result<MemoryKind> MemoryKind::parse(std::string_view text) {
  // The match is exact, with no trimming or change of case. The index found becomes the value:
  // "memory" sits at index 1, which is Memory.
  for (std::size_t i = 0; i < MemoryKind::kNames.size(); ++i)
    if (MemoryKind::kNames[i] == text) return MemoryKind(static_cast<Value>(i));
  return fail(OrvaneError::internal("未知记忆类型: " + std::string(text)));
}

// The stored value is the index into the name table, the reverse of the lookup in parse.
std::string_view MemoryKind::name() const { return MemoryKind::kNames[value_]; }

// Works like the parse of a kind, against the six status names: "archived" is found at index 4 and
// gives Archived, while "Archived" fails.
Result<MemoryStatus> MemoryStatus::parse(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return MemoryStatus(static_cast<Value>(i));
  return fail(OrvaneError::internal("未知记忆状态: " + std::string(text)));
}

std::string_view MemoryStatus::name() const { return kStatusNames[value_]; }

// JSON carries the name and not the number, so these fail on a value that is no string as well as
// on an unknown name.
Result<void> read_json(const json& value, MemoryKind& out) { return read_name(value, out); }
Result<void> read_json(const json& value, MemoryStatus& out) { return read_name(value, out); }
void to_json(ordered_json& j, MemoryKind kind) { j = kind.name(); }
void to_json(ordered_json& j, MemoryStatus status) { j = status.name(); }

Result<MemoryEntry> MemoryEntry::read(const json& value) {
  return read_record<MemoryEntry>(value, {.expected = "struct MemoryEntry"});
}

Result<MemorySettings> MemorySettings::read(const json& value) {
  return read_record<MemorySettings>(value, {.expected = "struct MemorySettings", .defaulted = kSettingsDefaults});
}

Result<MemoryJourneyEvent> MemoryJourneyEvent::read(const json& value) {
  return read_record<MemoryJourneyEvent>(value, {.expected = "struct MemoryJourneyEvent"});
}

Result<MemoryTombstone> MemoryTombstone::read(const json& value) {
  return read_record<MemoryTombstone>(value, {.expected = "struct MemoryTombstone"});
}

Result<MemoryEntryFilter> MemoryEntryFilter::read(const json& value) {
  return read_request<MemoryEntryFilter>(value, "struct MemoryEntryFilter");
}

Result<JourneyFilter> JourneyFilter::read(const json& value) {
  return read_request<JourneyFilter>(value, "struct JourneyFilter");
}

Result<MemoryEntryUpdate> MemoryEntryUpdate::read(const json& value) {
  return read_request<MemoryEntryUpdate>(value, "struct MemoryEntryUpdate");
}

Result<SessionSearchRequest> SessionSearchRequest::read(const json& value) {
  return read_request<SessionSearchRequest>(value, "struct SessionSearchRequest");
}

void to_json(ordered_json& j, const SessionSearchHit& hit) { util::write_record(j, hit); }
void to_json(ordered_json& j, const MemoryEntry& e) { util::write_record(j, e); }
void to_json(ordered_json& j, const MemorySettings& s) { util::write_record(j, s); }
void to_json(ordered_json& j, const MemoryJourneyEvent& e) { util::write_record(j, e); }
void to_json(ordered_json& j, const MemoryTombstone& t) { util::write_record(j, t); }
void to_json(ordered_json& j, const MemoryReviewRun& r) { util::write_record(j, r); }

std::string default_account_id() { return std::string(kLocalAccount); }

namespace {

// The fallback covers both an absent value and one that is empty after trimming. A value of "  bob
// " gives "bob", and "   " gives the fallback.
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

// Only these two exact spellings are mapped; "Local" or " local" comes back unchanged.
std::string normalize_surface(std::string_view surface) {
  if (surface == "local" || surface == "orvane") return "desktop";
  return std::string(surface);
}

// Trimming first makes texts that differ only in outer white space share one hash. Differences in
// case or inner spacing still give different hashes.
std::string content_hash(std::string_view content) { return util::sha256_hex(auth::trim_white_space(content)); }

std::string now_sqlite() { return util::sqlite_datetime_now(); }

// Out-of-range values are pulled to the nearest limit and not refused: 130 becomes 100 and -5
// becomes 0.
std::int64_t clamp_confidence(std::int64_t confidence) { return std::clamp<std::int64_t>(confidence, 0, 100); }

// Both ends of each range are allowed: the turn interval runs from 1 to 100, both capacities from
// 1 to 100000. Zero is refused, so it cannot stand for "unlimited" or "off". The level must match
// one of three names exactly, and every failure gives the same message without naming the field.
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
