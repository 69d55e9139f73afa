// The records of the review workflow and the skill sidecar, and their one
// codec. Written: members in a fixed order, absent optionals as null,
// pretty-printed with two spaces and no final line feed, non-ASCII as is.
// Read through the strict reader: a repeated or missing required member
// fails, unknown members are ignored, integers must be signed 64-bit, and an
// enumeration is its exact string or an object {"<string>": null}.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "skills/procedural/context.hpp"
#include "skills/procedural/files.hpp"

namespace orvane::skills::procedural {

enum class SkillCandidateStatus { Pending, Approved, Rejected, Reverted };
enum class SkillCandidateOperation { Create, Patch, Edit, Delete, WriteFile, RemoveFile };
enum class SkillOrigin { Official, UserCreated, AgentCreated, ExternalInstalled };

std::string_view name_of(SkillCandidateStatus status);
std::string_view name_of(SkillCandidateOperation operation);
std::string_view name_of(SkillOrigin origin);
void to_json(nlohmann::ordered_json& j, SkillOrigin origin);  // its name

// An enumeration value by the reader's rules.
Result<SkillCandidateStatus> status_from_json(const nlohmann::json& value);
Result<SkillOrigin> origin_from_json(const nlohmann::json& value);
Result<SkillCandidateOperation> operation_from_json(const nlohmann::json& value);
Result<void> read_json(const nlohmann::json& value, SkillCandidateOperation& out);

struct SkillFileChange {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::string diff;
};

struct SkillValidationEvidence {
  std::string check;
  bool passed = false;
  std::string detail;
};

struct SkillCandidateSource {
  std::string actor;
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::string reason;
};

struct SkillCandidate {
  std::string id;
  std::string idempotency_key;
  SkillCandidateStatus status = SkillCandidateStatus::Pending;
  SkillCandidateOperation operation = SkillCandidateOperation::Create;
  std::string skill_folder;
  std::string skill_name;
  SkillOrigin origin = SkillOrigin::AgentCreated;
  std::optional<std::string> base_revision;
  std::optional<std::string> proposed_revision;
  std::vector<SkillFileChange> changes;
  std::string diff;
  SkillCandidateSource source;
  std::vector<SkillValidationEvidence> validation_evidence;
  std::string rollback_point;
  FileMap rollback_files;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> decided_at_ms;
};

struct SkillAuditEvent {
  std::string id;
  std::string candidate_id;
  std::string event;
  std::string skill_folder;
  SkillCandidateOperation operation = SkillCandidateOperation::Create;
  SkillCandidateStatus status = SkillCandidateStatus::Pending;
  SkillOrigin origin = SkillOrigin::AgentCreated;
  std::string actor;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> base_revision;
  std::optional<std::string> proposed_revision;
  std::int64_t occurred_at_ms = 0;
};

struct SkillTombstone {
  std::string folder;
  std::string candidate_id;
  std::optional<std::string> deleted_revision;
  std::int64_t deleted_at_ms = 0;
};

struct SkillApprovalTransaction {
  std::string candidate_id;
  std::int64_t started_at_ms = 0;
};

// The sidecar ".orvane-skill.json" of a skill folder.
struct SkillMetadata {
  SkillOrigin origin = SkillOrigin::UserCreated;
  std::string revision;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

nlohmann::ordered_json to_json(const SkillFileChange& change);
nlohmann::ordered_json to_json(const SkillValidationEvidence& evidence);
nlohmann::ordered_json to_json(const SkillCandidate& candidate);
nlohmann::ordered_json to_json(const SkillAuditEvent& event);
nlohmann::ordered_json to_json(const SkillTombstone& tombstone);
nlohmann::ordered_json to_json(const SkillApprovalTransaction& transaction);
nlohmann::ordered_json to_json(const SkillMetadata& metadata);

// Records are read from a parsed value, so a record nested in a larger
// document (the backup bundle) reads by the same rules.
Result<SkillCandidate> candidate_from_json(const nlohmann::json& value);
Result<SkillAuditEvent> audit_event_from_json(const nlohmann::json& value);
Result<SkillTombstone> tombstone_from_json(const nlohmann::json& value);
Result<SkillApprovalTransaction> transaction_from_json(const nlohmann::json& value);
Result<SkillMetadata> metadata_from_json(const nlohmann::json& value);

// The file text of a record; the error is the writer's text.
Outcome<std::string> encode_record(const nlohmann::ordered_json& record);

// The strict parse of a record file; the error is the reader's text.
Outcome<nlohmann::json> parse_record(std::string_view text);

template <typename Record>
Outcome<Record> decode_record(std::string_view text, Result<Record> (*from_json)(const nlohmann::json&)) {
  auto parsed = parse_record(text);
  if (!parsed) return failure(parsed.error());
  auto record = from_json(*parsed);
  if (!record) return failure(record.error().detail());
  return std::move(*record);
}

// The records of a folder's "json" files in listing order (for_each_json_file);
// a record that does not parse gives `parsing` and the reader's text.
template <typename Record>
Outcome<std::vector<Record>> read_record_folder(const std::filesystem::path& folder, std::string_view listing,
                                                std::string_view reading, std::string_view parsing,
                                                Result<Record> (*from_json)(const nlohmann::json&)) {
  std::vector<Record> out;
  auto read = for_each_json_file(folder, listing, reading, [&](std::string text) -> Outcome<void> {
    auto record = decode_record(text, from_json);
    if (!record) return failure(std::string(parsing) + record.error());
    out.push_back(std::move(*record));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace orvane::skills::procedural
