/*
 * Converts the capability descriptor and its parts to compact JSON text and back. The writers name
 * their members by hand through a MemberWriter, which fixes the order; the readers use either a
 * FieldReader or util::read_record over the member lists described below. The descriptor's own
 * writer and reader call those of its parts, and the members it has in common with other records
 * go through shared_members.hpp. The enum tables serve both directions: a name is found by index
 * when writing and by search when reading.
 */
#include "tools/capability/descriptor.hpp"

#include "tools/capability/shared_members.hpp"
#include "util/json_record.hpp"

namespace orvane::tools::capability {

namespace {

// The entries must stand in the order of the enumerators, because as_str uses the enum's number as
// the index: Mcp is 2 and so reads the third entry, "mcp". An entry out of place would write a
// wrong name without any error.
constexpr util::EnumName<ToolCapabilityCategoryV1> kCategories[] = {
    {"builtin", ToolCapabilityCategoryV1::Builtin},
    {"node_package", ToolCapabilityCategoryV1::NodePackage},
    {"mcp", ToolCapabilityCategoryV1::Mcp},
};

// Indexed by status_name in the same way, so it must follow the order of Status; the reader below
// searches it by name.
constexpr util::EnumName<CapabilityAvailabilityV1::Status> kStatuses[] = {
    {"available", CapabilityAvailabilityV1::Status::Available},
    {"unavailable", CapabilityAvailabilityV1::Status::Unavailable},
    {"needs_review", CapabilityAvailabilityV1::Status::NeedsReview},
};

// Writes null for an unset value instead of leaving the member out, which keeps "not stated" apart
// from false.
void append_optional_bool(std::string& out, const std::optional<bool>& value) {
  out += !value ? "null" : (*value ? "true" : "false");
}

}  // namespace

// Boost.Describe makes these members visible to util::read_record and util::write_record. A member
// added to one of the structs must be added to its list here and also to its append_json, which
// does not use the list.
BOOST_DESCRIBE_STRUCT(ToolCapabilitySourceV1, (), (category, provider_id, provider_version))
BOOST_DESCRIBE_STRUCT(ToolRuntimeMetadataV1, (), (kind, version))
BOOST_DESCRIBE_STRUCT(ToolSafetyMetadataV1, (), (read_only, destructive, idempotent, requires_approval))
BOOST_DESCRIBE_STRUCT(ToolDirectIntentExampleV1, (), (prompt, recent_user_prompts))
ORVANE_JSON_FIELDS(ToolDirectIntentExampleV1, {.member = "recent_user_prompts", .empty_omitted = true})

std::string_view as_str(ToolCapabilityCategoryV1 category) {
  return kCategories[static_cast<std::size_t>(category)].name;
}

std::string_view log_name(ToolCapabilityCategoryV1 category) {
  switch (category) {
    case ToolCapabilityCategoryV1::Builtin: return "Builtin";
    case ToolCapabilityCategoryV1::NodePackage: return "NodePackage";
    case ToolCapabilityCategoryV1::Mcp: return "Mcp";
  }
  // Reached only by a value that is none of the enumerators, for instance one made by a cast.
  return "Builtin";
}

Result<ToolCapabilityCategoryV1> parse_category(std::string_view text) { return util::read_enum(text, kCategories); }

std::string_view CapabilityAvailabilityV1::status_name() const {
  return kStatuses[static_cast<std::size_t>(status_)].name;
}

void append_json(std::string& out, ToolCapabilityCategoryV1 category) { append_json_string(out, as_str(category)); }

void append_json(std::string& out, const ToolCapabilitySourceV1& source) {
  MemberWriter w(out);
  append_json(w.key("category"), source.category);
  // An unset provider member is left out altogether, unlike the safety hints, which are written as
  // null.
  if (source.provider_id) w.string("providerId", *source.provider_id);
  if (source.provider_version) w.string("providerVersion", *source.provider_version);
  w.end();
}

void append_json(std::string& out, const ToolRuntimeMetadataV1& runtime) {
  MemberWriter w(out);
  w.string("kind", runtime.kind);
  if (runtime.version) w.string("version", *runtime.version);
  w.end();
}

void append_json(std::string& out, const ToolSafetyMetadataV1& safety) {
  MemberWriter w(out);
  append_optional_bool(w.key("readOnly"), safety.read_only);
  append_optional_bool(w.key("destructive"), safety.destructive);
  append_optional_bool(w.key("idempotent"), safety.idempotent);
  // key() writes the member name and returns the output buffer, so the value is appended straight
  // after it.
  w.key("requiresApproval") += safety.requires_approval ? "true" : "false";
  w.end();
}

void append_json(std::string& out, const ToolDirectIntentExampleV1& example) {
  MemberWriter w(out);
  w.string("prompt", example.prompt);
  if (!example.recent_user_prompts.empty()) append_list(w.key("recentUserPrompts"), example.recent_user_prompts);
  w.end();
}

void append_json(std::string& out, const CapabilityAvailabilityV1& availability) {
  MemberWriter w(out);
  w.string("status", availability.status_name());
  // The reason goes out only for the two statuses for which the reader demands it.
  if (!availability.is_available()) w.string("reason", availability.reason());
  w.end();
}

void append_json(std::string& out, const ToolCapabilityDescriptorV1& d) {
  MemberWriter w(out);
  // The version is a uint8_t; to_string promotes it to int and gives the digit "1", where
  // appending it directly would add the character with code 1.
  w.key("schemaVersion") += std::to_string(d.schema_version);
  append_shared_members(w, d);
  w.value("inputSchema", d.input_schema);
  if (d.output_schema) w.value("outputSchema", *d.output_schema);
  w.string("schemaHash", d.schema_hash);
  append_json(w.key("availability"), d.availability);
  append_json(w.key("safety"), d.safety);
  w.end();
}

Json to_json(const ToolDirectIntentExampleV1& example) {
  Json out;
  util::write_record(out, example);
  return out;
}

// Nothing is assigned until both the string and its name have been accepted, so out keeps its old
// value on failure.
Result<void> read_json(const Json& value, ToolCapabilityCategoryV1& out) {
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  auto category = parse_category(*text);
  if (!category) return fail(category.error());
  out = *category;
  return {};
}

Result<void> read_json(const Json& value, ToolCapabilitySourceV1& out) {
  return util::read_record(value, {.expected = "struct ToolCapabilitySourceV1"}, out);
}

Result<void> read_json(const Json& value, ToolRuntimeMetadataV1& out) {
  return util::read_record(value, {.expected = "struct ToolRuntimeMetadataV1"}, out);
}

Result<void> read_json(const Json& value, ToolSafetyMetadataV1& out) {
  return util::read_record(value, {.expected = "struct ToolSafetyMetadataV1"}, out);
}

// Reads by hand because unknown keys are refused here: a record with prompt and note fails and
// names note. FieldReader::of comes first, so the loop over the members runs only on a value it
// has accepted.
Result<void> read_json(const Json& value, ToolDirectIntentExampleV1& out) {
  auto r = util::FieldReader::of(value, "struct ToolDirectIntentExampleV1");
  if (!r) return fail(r.error());
  for (const auto& [key, item] : value.items()) {
    if (key != "prompt" && key != "recentUserPrompts")
      return fail(OrvaneError::serialization("unknown field `" + key + "`, expected `prompt` or `recentUserPrompts`"));
  }
  r->required("prompt", out.prompt);
  std::optional<std::vector<std::string>> recent;
  r->optional("recentUserPrompts", recent);
  // Without recentUserPrompts the list becomes empty, also when out held prompts before; the
  // writer leaves out an empty list, so this completes the round trip.
  out.recent_user_prompts = recent.value_or(std::vector<std::string>{});
  return r->done();
}

Result<void> read_json(const Json& value, CapabilityAvailabilityV1& out) {
  auto r = util::FieldReader::of(value, "internally tagged enum CapabilityAvailabilityV1");
  if (!r) return fail(r.error());
  auto status = CapabilityAvailabilityV1::Status::Available;
  r->enumeration("status", kStatuses, status);
  // This check must come before the branch: status starts as Available, so a missing or unknown
  // status would otherwise pass for an available capability.
  if (auto read = r->done(); !read) return read;
  // A reason beside "available" is not read and the result has an empty one, which equality relies
  // on.
  if (status == CapabilityAvailabilityV1::Status::Available) {
    out = CapabilityAvailabilityV1::available();
    return {};
  }
  std::string reason;
  r->required("reason", reason);
  if (auto read = r->done(); !read) return read;
  out = status == CapabilityAvailabilityV1::Status::Unavailable ? CapabilityAvailabilityV1::unavailable(reason)
                                                                 : CapabilityAvailabilityV1::needs_review(reason);
  return {};
}

// The fields are read straight into out and an error surfaces only in done(), so after a failure
// out can hold a mix of new and old values.
Result<void> read_json(const Json& value, ToolCapabilityDescriptorV1& out) {
  auto r = util::FieldReader::of(value, "struct ToolCapabilityDescriptorV1");
  if (!r) return fail(r.error());
  r->required("schemaVersion", out.schema_version);
  read_shared_members(*r, out);
  r->required("inputSchema", out.input_schema);
  r->optional("outputSchema", out.output_schema);
  r->required("schemaHash", out.schema_hash);
  r->record("availability", out.availability);
  r->record("safety", out.safety);
  return r->done();
}

}  // namespace orvane::tools::capability
