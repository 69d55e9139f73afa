/*
 * Maps the review records and the skill sidecar to JSON and back. The described member lists drive
 * both directions, so a record's writer and reader cannot drift apart, and one name table per
 * enumeration does the same for its values. Nested records and enumerations have their own read
 * overloads, which fill a member in place. Text is handled apart from values: parsing yields a
 * JSON value that the from_json functions then turn into a record, and encoding takes a value
 * already built.
 */
#include "skills/procedural/records.hpp"

#include "util/json_record.hpp"

namespace orvane::skills::procedural {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::EnumName;

// These strings are what record files contain and are matched exactly. Renaming one makes files
// already written with it unreadable.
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

// A value without a row gives an empty name, which would be written to the record and match no row
// when read back. A new enumerator therefore needs its table row.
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
  // {"pending": null} gives Pending. {"pending": 1} fails this test and then fails as a string
  // too, because it is still an object. The size is tested before begin() is dereferenced, so an
  // empty object is also just a wrong type.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return util::read_enum(value.begin().key(), names);
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  return util::read_enum(*text, names);
}

// Assigns `out` only after a successful read, so a failure leaves the earlier value in place.
template <typename E, std::size_t N>
Result<void> read_variant(const json& value, const EnumName<E> (&names)[N], E& out) {
  auto read = variant_value(value, names);
  if (!read) return fail(read.error());
  out = *read;
  return {};
}

// The review records and the sidecar: unknown members skipped, a list a
// required sequence.
template <typename R>
Result<R> read(const json& value, std::string_view expected) {
  return util::read_record<R>(value, {.expected = expected, .lists = util::JsonLists::Typed});
}

}  // namespace

std::string_view name_of(SkillCandidateStatus status) { return name_in(status, kStatuses); }

Result<SkillCandidateStatus> status_from_json(const json& value) { return variant_value(value, kStatuses); }
Result<SkillOrigin> origin_from_json(const json& value) { return variant_value(value, kOrigins); }
Result<SkillCandidateOperation> operation_from_json(const json& value) { return variant_value(value, kOperations); }
std::string_view name_of(SkillCandidateOperation operation) { return name_in(operation, kOperations); }
std::string_view name_of(SkillOrigin origin) { return name_in(origin, kOrigins); }

// These overloads let an enumeration be read as a member of a record under the same two accepted
// forms as a value read on its own.
Result<void> read_json(const json& value, SkillCandidateStatus& out) { return read_variant(value, kStatuses, out); }
Result<void> read_json(const json& value, SkillCandidateOperation& out) {
  return read_variant(value, kOperations, out);
}
Result<void> read_json(const json& value, SkillOrigin& out) { return read_variant(value, kOrigins, out); }
// The JSON library finds these by argument type when it converts an enumeration; without them it
// would write the underlying number, which the readers above refuse.
void to_json(ordered_json& j, SkillCandidateStatus status) { j = name_of(status); }
void to_json(ordered_json& j, SkillCandidateOperation operation) { j = name_of(operation); }
void to_json(ordered_json& j, SkillOrigin origin) { j = name_of(origin); }

// Each list must name every field of its struct: one left out still compiles, but is neither
// written nor read. The order here is the order in the file.
BOOST_DESCRIBE_STRUCT(SkillFileChange, (), (path, before, after, diff))
BOOST_DESCRIBE_STRUCT(SkillValidationEvidence, (), (check, passed, detail))
BOOST_DESCRIBE_STRUCT(SkillCandidateSource, (), (actor, session_id, message_id, reason))
BOOST_DESCRIBE_STRUCT(SkillCandidate, (),
                      (id, idempotency_key, status, operation, skill_folder, skill_name, origin, base_revision,
                       proposed_revision, changes, diff, source, validation_evidence, rollback_point, rollback_files,
                       created_at_ms, decided_at_ms))
BOOST_DESCRIBE_STRUCT(SkillAuditEvent, (),
                      (id, candidate_id, event, skill_folder, operation, status, origin, actor, source_session_id,
                       source_message_id, base_revision, proposed_revision, occurred_at_ms))
BOOST_DESCRIBE_STRUCT(SkillTombstone, (), (folder, candidate_id, deleted_revision, deleted_at_ms))
BOOST_DESCRIBE_STRUCT(SkillApprovalTransaction, (), (candidate_id, started_at_ms))
BOOST_DESCRIBE_STRUCT(SkillMetadata, (), (origin, revision, created_at_ms, updated_at_ms))

Result<void> read_json(const json& value, SkillFileChange& out) {
  // The three records nested in a candidate hold no lists themselves, so they are read without the
  // list option that the top-level records use.
  return util::read_record(value, {.expected = "struct SkillFileChange"}, out);
}
Result<void> read_json(const json& value, SkillValidationEvidence& out) {
  return util::read_record(value, {.expected = "struct SkillValidationEvidence"}, out);
}
Result<void> read_json(const json& value, SkillCandidateSource& out) {
  return util::read_record(value, {.expected = "struct SkillCandidateSource"}, out);
}

// ordered_json keeps members in the order they were inserted, where the plain json type would sort
// them by key and lose the fixed layout.
ordered_json to_json(const SkillFileChange& change) { return util::record_json(change); }
ordered_json to_json(const SkillValidationEvidence& evidence) { return util::record_json(evidence); }
ordered_json to_json(const SkillCandidate& c) { return util::record_json(c); }
ordered_json to_json(const SkillAuditEvent& e) { return util::record_json(e); }
ordered_json to_json(const SkillTombstone& t) { return util::record_json(t); }
ordered_json to_json(const SkillApprovalTransaction& t) { return util::record_json(t); }
ordered_json to_json(const SkillMetadata& m) { return util::record_json(m); }

// Each reader has the plain signature that decode_record and read_record_folder take as a function
// pointer, and from which they deduce the record type.
Result<SkillCandidate> candidate_from_json(const json& value) {
  return read<SkillCandidate>(value, "struct SkillCandidate");
}
Result<SkillAuditEvent> audit_event_from_json(const json& value) {
  return read<SkillAuditEvent>(value, "struct SkillAuditEvent");
}
Result<SkillTombstone> tombstone_from_json(const json& value) {
  return read<SkillTombstone>(value, "struct SkillTombstone");
}
Result<SkillApprovalTransaction> transaction_from_json(const json& value) {
  return read<SkillApprovalTransaction>(value, "struct SkillApprovalTransaction");
}
Result<SkillMetadata> metadata_from_json(const json& value) {
  return read<SkillMetadata>(value, "struct SkillMetadata");
}

// The writer throws on a string that is not valid UTF-8. The exception is turned into a failure
// here, so callers handle it like any other error.
Outcome<std::string> encode_record(const ordered_json& record) {
  try {
    return record.dump(2);
  } catch (const std::exception& e) {
    return failure(util::parse_error_text(e));
  }
}

// Only malformed text fails here. Missing members or wrong types are found later by the record's
// own reader, and decode_record reports both kinds as plain text.
Outcome<json> parse_record(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return failure(parsed.error().detail());
  return std::move(*parsed);
}

}  // namespace orvane::skills::procedural
