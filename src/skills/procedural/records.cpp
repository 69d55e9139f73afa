#include "skills/procedural/records.hpp"

#include "util/json_reader.hpp"

namespace orvane::skills::procedural {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::EnumName;
using util::FieldReader;

constexpr EnumName<SkillCandidateStatus> kStatuses[] = {
    {"pending", SkillCandidateStatus::Pending},
    {"approved", SkillCandidateStatus::Approved},
    {"rejected", SkillCandidateStatus::Rejected},
    {"reverted", SkillCandidateStatus::Reverted},
};
constexpr EnumName<SkillCandidateOperation> kOperations[] = {
    {"create", SkillCandidateOperation::Create},       {"patch", SkillCandidateOperation::Patch},
    {"edit", SkillCandidateOperation::Edit},           {"delete", SkillCandidateOperation::Delete},
    {"write_file", SkillCandidateOperation::WriteFile}, {"remove_file", SkillCandidateOperation::RemoveFile},
};
constexpr EnumName<SkillOrigin> kOrigins[] = {
    {"official", SkillOrigin::Official},
    {"user_created", SkillOrigin::UserCreated},
    {"agent_created", SkillOrigin::AgentCreated},
    {"external_installed", SkillOrigin::ExternalInstalled},
};

template <typename E, std::size_t N>
std::string_view name_in(E value, const EnumName<E> (&names)[N]) {
  for (const auto& n : names)
    if (n.value == value) return n.name;
  return {};
}

// An enumeration: its exact name, or an object whose one member is the name
// and holds null.
template <typename E, std::size_t N>
Result<E> variant_value(const json& value, const EnumName<E> (&names)[N]) {
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return util::read_enum(value.begin().key(), names);
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  return util::read_enum(*text, names);
}

template <typename E, std::size_t N>
Result<E> variant_field(const FieldReader& reader, std::string_view key, const EnumName<E> (&names)[N]) {
  auto value = reader.required<json>(key);
  if (!value) return fail(value.error());
  return variant_value(*value, names);
}

template <typename T>
Result<std::vector<T>> list_field(const FieldReader& reader, std::string_view key,
                                  Result<T> (*read_one)(const json&)) {
  auto value = reader.required<json>(key);
  if (!value) return fail(value.error());
  if (!value->is_array()) return fail(util::read_as<std::vector<std::string>>(*value).error());
  std::vector<T> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto one = read_one(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Shorthand for the reads below: the first failure ends the record.
#define ORVANE_READ(target, expression)      \
  do {                                       \
    auto read_value = (expression);          \
    if (!read_value) return fail(read_value.error()); \
    target = std::move(*read_value);         \
  } while (false)

Result<SkillFileChange> change_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillFileChange");
  if (!reader) return fail(reader.error());
  SkillFileChange out;
  ORVANE_READ(out.path, reader->required<std::string>("path"));
  ORVANE_READ(out.before, reader->optional<std::string>("before"));
  ORVANE_READ(out.after, reader->optional<std::string>("after"));
  ORVANE_READ(out.diff, reader->required<std::string>("diff"));
  return out;
}

Result<SkillValidationEvidence> evidence_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillValidationEvidence");
  if (!reader) return fail(reader.error());
  SkillValidationEvidence out;
  ORVANE_READ(out.check, reader->required<std::string>("check"));
  ORVANE_READ(out.passed, reader->required<bool>("passed"));
  ORVANE_READ(out.detail, reader->required<std::string>("detail"));
  return out;
}

Result<SkillCandidateSource> source_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillCandidateSource");
  if (!reader) return fail(reader.error());
  SkillCandidateSource out;
  ORVANE_READ(out.actor, reader->required<std::string>("actor"));
  ORVANE_READ(out.session_id, reader->optional<std::string>("sessionId"));
  ORVANE_READ(out.message_id, reader->optional<std::string>("messageId"));
  ORVANE_READ(out.reason, reader->required<std::string>("reason"));
  return out;
}

}  // namespace

std::string_view name_of(SkillCandidateStatus status) { return name_in(status, kStatuses); }

Result<SkillCandidateStatus> status_from_json(const json& value) { return variant_value(value, kStatuses); }
Result<SkillOrigin> origin_from_json(const json& value) { return variant_value(value, kOrigins); }
Result<SkillCandidateOperation> operation_from_json(const json& value) { return variant_value(value, kOperations); }
std::string_view name_of(SkillCandidateOperation operation) { return name_in(operation, kOperations); }
std::string_view name_of(SkillOrigin origin) { return name_in(origin, kOrigins); }

ordered_json to_json(const SkillFileChange& change) {
  return ordered_json{{"path", change.path},
                      {"before", optional_text(change.before)},
                      {"after", optional_text(change.after)},
                      {"diff", change.diff}};
}

ordered_json to_json(const SkillValidationEvidence& evidence) {
  return ordered_json{{"check", evidence.check}, {"passed", evidence.passed}, {"detail", evidence.detail}};
}

ordered_json to_json(const SkillCandidate& c) {
  ordered_json changes = ordered_json::array();
  for (const auto& change : c.changes) changes.push_back(to_json(change));
  ordered_json evidence = ordered_json::array();
  for (const auto& e : c.validation_evidence) evidence.push_back(to_json(e));
  ordered_json files = ordered_json::object();
  for (const auto& [path, text] : c.rollback_files) files[path] = text;
  ordered_json out = ordered_json::object();
  out["id"] = c.id;
  out["idempotencyKey"] = c.idempotency_key;
  out["status"] = name_of(c.status);
  out["operation"] = name_of(c.operation);
  out["skillFolder"] = c.skill_folder;
  out["skillName"] = c.skill_name;
  out["origin"] = name_of(c.origin);
  out["baseRevision"] = optional_text(c.base_revision);
  out["proposedRevision"] = optional_text(c.proposed_revision);
  out["changes"] = std::move(changes);
  out["diff"] = c.diff;
  out["source"] = ordered_json{{"actor", c.source.actor},
                               {"sessionId", optional_text(c.source.session_id)},
                               {"messageId", optional_text(c.source.message_id)},
                               {"reason", c.source.reason}};
  out["validationEvidence"] = std::move(evidence);
  out["rollbackPoint"] = c.rollback_point;
  out["rollbackFiles"] = std::move(files);
  out["createdAtMs"] = c.created_at_ms;
  out["decidedAtMs"] = c.decided_at_ms ? ordered_json(*c.decided_at_ms) : ordered_json(nullptr);
  return out;
}

ordered_json to_json(const SkillAuditEvent& e) {
  ordered_json out = ordered_json::object();
  out["id"] = e.id;
  out["candidateId"] = e.candidate_id;
  out["event"] = e.event;
  out["skillFolder"] = e.skill_folder;
  out["operation"] = name_of(e.operation);
  out["status"] = name_of(e.status);
  out["origin"] = name_of(e.origin);
  out["actor"] = e.actor;
  out["sourceSessionId"] = optional_text(e.source_session_id);
  out["sourceMessageId"] = optional_text(e.source_message_id);
  out["baseRevision"] = optional_text(e.base_revision);
  out["proposedRevision"] = optional_text(e.proposed_revision);
  out["occurredAtMs"] = e.occurred_at_ms;
  return out;
}

ordered_json to_json(const SkillTombstone& t) {
  return ordered_json{{"folder", t.folder},
                      {"candidateId", t.candidate_id},
                      {"deletedRevision", optional_text(t.deleted_revision)},
                      {"deletedAtMs", t.deleted_at_ms}};
}

ordered_json to_json(const SkillApprovalTransaction& t) {
  return ordered_json{{"candidateId", t.candidate_id}, {"startedAtMs", t.started_at_ms}};
}

ordered_json to_json(const SkillMetadata& m) {
  return ordered_json{{"origin", name_of(m.origin)},
                      {"revision", m.revision},
                      {"createdAtMs", m.created_at_ms},
                      {"updatedAtMs", m.updated_at_ms}};
}

Result<SkillCandidate> candidate_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillCandidate");
  if (!reader) return fail(reader.error());
  SkillCandidate out;
  ORVANE_READ(out.id, reader->required<std::string>("id"));
  ORVANE_READ(out.idempotency_key, reader->required<std::string>("idempotencyKey"));
  ORVANE_READ(out.status, variant_field(*reader, "status", kStatuses));
  ORVANE_READ(out.operation, variant_field(*reader, "operation", kOperations));
  ORVANE_READ(out.skill_folder, reader->required<std::string>("skillFolder"));
  ORVANE_READ(out.skill_name, reader->required<std::string>("skillName"));
  ORVANE_READ(out.origin, variant_field(*reader, "origin", kOrigins));
  ORVANE_READ(out.base_revision, reader->optional<std::string>("baseRevision"));
  ORVANE_READ(out.proposed_revision, reader->optional<std::string>("proposedRevision"));
  ORVANE_READ(out.changes, list_field(*reader, "changes", change_from_json));
  ORVANE_READ(out.diff, reader->required<std::string>("diff"));
  auto source = reader->required<json>("source");
  if (!source) return fail(source.error());
  ORVANE_READ(out.source, source_from_json(*source));
  ORVANE_READ(out.validation_evidence, list_field(*reader, "validationEvidence", evidence_from_json));
  ORVANE_READ(out.rollback_point, reader->required<std::string>("rollbackPoint"));
  ORVANE_READ(out.rollback_files, (reader->required<std::map<std::string, std::string>>("rollbackFiles")));
  ORVANE_READ(out.created_at_ms, reader->required<std::int64_t>("createdAtMs"));
  ORVANE_READ(out.decided_at_ms, reader->optional<std::int64_t>("decidedAtMs"));
  return out;
}

Result<SkillAuditEvent> audit_event_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillAuditEvent");
  if (!reader) return fail(reader.error());
  SkillAuditEvent out;
  ORVANE_READ(out.id, reader->required<std::string>("id"));
  ORVANE_READ(out.candidate_id, reader->required<std::string>("candidateId"));
  ORVANE_READ(out.event, reader->required<std::string>("event"));
  ORVANE_READ(out.skill_folder, reader->required<std::string>("skillFolder"));
  ORVANE_READ(out.operation, variant_field(*reader, "operation", kOperations));
  ORVANE_READ(out.status, variant_field(*reader, "status", kStatuses));
  ORVANE_READ(out.origin, variant_field(*reader, "origin", kOrigins));
  ORVANE_READ(out.actor, reader->required<std::string>("actor"));
  ORVANE_READ(out.source_session_id, reader->optional<std::string>("sourceSessionId"));
  ORVANE_READ(out.source_message_id, reader->optional<std::string>("sourceMessageId"));
  ORVANE_READ(out.base_revision, reader->optional<std::string>("baseRevision"));
  ORVANE_READ(out.proposed_revision, reader->optional<std::string>("proposedRevision"));
  ORVANE_READ(out.occurred_at_ms, reader->required<std::int64_t>("occurredAtMs"));
  return out;
}

Result<SkillTombstone> tombstone_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillTombstone");
  if (!reader) return fail(reader.error());
  SkillTombstone out;
  ORVANE_READ(out.folder, reader->required<std::string>("folder"));
  ORVANE_READ(out.candidate_id, reader->required<std::string>("candidateId"));
  ORVANE_READ(out.deleted_revision, reader->optional<std::string>("deletedRevision"));
  ORVANE_READ(out.deleted_at_ms, reader->required<std::int64_t>("deletedAtMs"));
  return out;
}

Result<SkillApprovalTransaction> transaction_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillApprovalTransaction");
  if (!reader) return fail(reader.error());
  SkillApprovalTransaction out;
  ORVANE_READ(out.candidate_id, reader->required<std::string>("candidateId"));
  ORVANE_READ(out.started_at_ms, reader->required<std::int64_t>("startedAtMs"));
  return out;
}

Result<SkillMetadata> metadata_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillMetadata");
  if (!reader) return fail(reader.error());
  SkillMetadata out;
  ORVANE_READ(out.origin, variant_field(*reader, "origin", kOrigins));
  ORVANE_READ(out.revision, reader->required<std::string>("revision"));
  ORVANE_READ(out.created_at_ms, reader->required<std::int64_t>("createdAtMs"));
  ORVANE_READ(out.updated_at_ms, reader->required<std::int64_t>("updatedAtMs"));
  return out;
}

#undef ORVANE_READ

Outcome<std::string> encode_record(const ordered_json& record) {
  try {
    return record.dump(2);
  } catch (const std::exception& e) {
    return failure(util::parse_error_text(e));
  }
}

Outcome<json> parse_record(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return failure(parsed.error().detail());
  return std::move(*parsed);
}

}  // namespace orvane::skills::procedural
