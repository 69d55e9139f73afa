/*
 * Reads user-node manifests from JSON, checks them, and turns the TOML source of a rule node into
 * rule records. Reading covers only the shape of the fields; content is judged by the manifest's
 * own checks and then by a check that depends on the node kind. Rule faults travel upward as a
 * detail plus a position and become a check failure in one place. Two thin wrappers reduce that
 * failure to its bare error for callers that don't need the problem list. The functions share no
 * mutable state.
 */
#include "scripts/manifest.hpp"

#include <toml++/toml.h>

#include <limits>
#include <sstream>

#include "chat/text.hpp"
#include "scripts/host_api.hpp"
#include "util/json_equal.hpp"
#include "util/json_reader.hpp"
#include "util/toml_json.hpp"

namespace orvane::scripts::manifest {

namespace {

using util::toml_to_json;
using nlohmann::json;

constexpr util::EnumName<UserNodeKind> kKinds[] = {{"dsl", UserNodeKind::Dsl}, {"script", UserNodeKind::Script}};
constexpr std::string_view kManifestFields[] = {"id",           "name",          "version",           "kind",
                                                "source",       "inputs_schema", "outputs_schema",    "description",
                                                "generated_by", "confirmed_by_user", "enabled",       "created_at",
                                                "updated_at"};
constexpr std::string_view kRuleFields[] = {"id",       "name",           "priority",
                                            "match_conditions", "action_payload", "references"};

// Whitespace counts as nothing here, so a field holding only blanks fails the same checks as an
// empty one.
bool blank(std::string_view text) { return chat::trim(text).empty(); }

// Two kinds of failure stay apart: a missing or mistyped key returns the reader's own error, while
// a string that doesn't parse is quoted back, as in: invalid value: string "yesterday", expected
// RFC 3339 time.
Result<util::TimePoint> read_time(const util::FieldReader& reader, std::string_view key) {
  auto text = reader.required<std::string>(key);
  if (!text) return fail(text.error());
  auto time = util::parse_rfc3339(*text);
  if (!time) return fail(OrvaneError::serialization("invalid value: string \"" + *text + "\", expected RFC 3339 time"));
  return *time;
}

// A rule document the reader refuses: its own words and where, when known.
struct RuleFault {
  std::string detail;
  std::optional<toml::source_position> where;
};
template <typename T>
using RuleResult = std::expected<T, RuleFault>;

// Takes the start of the node as the position, so callers choose what is pointed at: the table for
// a missing key, the value itself for a wrong type.
RuleFault rule_fault(std::string detail, const toml::node& node) { return {std::move(detail), node.source().begin}; }

// Builds two views of one fault: the error text carries the prefix and the position, while the
// problem keeps the bare detail as its subject and the line as a separate number.
NodeCheckFailure rule_failure(const RuleFault& fault) {
  std::string text = "DSL 解析失败: " + fault.detail;
  std::optional<std::uint32_t> line;
  if (fault.where) {
    text += " at line " + std::to_string(fault.where->line) + " column " + std::to_string(fault.where->column);
    // toml++ counts lines from 1 and uses 0 for an unknown position, so a zero leaves the
    // problem's line empty.
    if (fault.where->line > 0) line = fault.where->line;
  }
  return {OrvaneError::invalid_input(text), {{"rule_document", line, fault.detail}}};
}

// The kind word of a TOML value, as the type errors name it.
std::string toml_kind(const toml::node& node) {
  // Each dereference below relies on the case having fixed the node's type, which guarantees that
  // value() returns something. For priority = "high" the result is string "high", which read_rule
  // extends to: invalid type: string "high", expected i32.
  std::ostringstream out;
  switch (node.type()) {
    case toml::node_type::string: out << "string \"" << *node.value<std::string>() << "\""; break;
    case toml::node_type::integer: out << "integer `" << *node.value<std::int64_t>() << "`"; break;
    case toml::node_type::floating_point: out << "floating point `" << *node.value<double>() << "`"; break;
    case toml::node_type::boolean: out << "boolean `" << (*node.value<bool>() ? "true" : "false") << "`"; break;
    case toml::node_type::table: out << "map"; break;
    case toml::node_type::array: out << "sequence"; break;
    default: out << "date-time"; break;
  }
  return out.str();
}

// Distinguishes an absent key from one with the wrong type, and doesn't convert: id = 5 is refused
// rather than read as "5". An empty string is accepted.
RuleResult<std::string> rule_text(const toml::table& rule, std::string_view key) {
  const toml::node* node = rule.get(key);
  if (node == nullptr) return std::unexpected(rule_fault("missing field `" + std::string(key) + "`", rule));
  if (!node->is_string())
    return std::unexpected(rule_fault("invalid type: " + toml_kind(*node) + ", expected a string", *node));
  return *node->value<std::string>();
}

// Fields are checked in a fixed order (id, name, priority, then the two payload keys) and the
// first fault is returned, so a rule with several mistakes reports one at a time.
RuleResult<contracts::NodeRule> read_rule(const toml::node& node, const UserNodeManifest& manifest) {
  const toml::table* rule = node.as_table();
  if (rule == nullptr)
    return std::unexpected(rule_fault("invalid type: " + toml_kind(node) + ", expected struct DslRule", node));
  contracts::NodeRule out;
  auto id = rule_text(*rule, "id");
  if (!id) return std::unexpected(id.error());
  auto name = rule_text(*rule, "name");
  if (!name) return std::unexpected(name.error());
  // Priority is optional; without it the record keeps the default of NodeRule.
  if (const toml::node* priority = rule->get("priority")) {
    if (!priority->is_integer())
      return std::unexpected(rule_fault("invalid type: " + toml_kind(*priority) + ", expected i32", *priority));
    auto value = *priority->value<std::int64_t>();
    // TOML integers are 64-bit, so the range must be tested before the narrowing cast. 2147483647
    // passes, while 2147483648 is reported as an invalid value instead of wrapping to a negative
    // priority.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(
          rule_fault("invalid value: integer `" + std::to_string(value) + "`, expected i32", *priority));
    out.priority = static_cast<std::int32_t>(value);
  }
  // Only presence is required: a value of any TOML kind is accepted and converted. This check also
  // makes the two dereferences of rule->get() below valid.
  for (auto key : {"match_conditions", "action_payload"})
    if (!rule->get(key)) return std::unexpected(rule_fault("missing field `" + std::string(key) + "`", *rule));
  out.id = std::move(*id);
  out.name = std::move(*name);
  // The category, rule type and confirmation come from the manifest or are fixed here, so the
  // document's author can't set them from within a rule.
  out.node_category = manifest.id;
  out.rule_type = "user_dsl";
  out.match_conditions = toml_to_json(*rule->get("match_conditions"));
  out.action_payload = toml_to_json(*rule->get("action_payload"));
  if (const toml::node* references = rule->get("references")) out.references = toml_to_json(*references);
  out.confirmed_by_user = manifest.confirmed_by_user;
  return out;
}

}  // namespace

std::string_view as_str(UserNodeKind kind) { return kind == UserNodeKind::Dsl ? "dsl" : "script"; }

// The order decides which message a manifest with several faults gets. The size test comes last
// and is inclusive: 10,485,760 bytes pass, one more fails. The version and the two flags are not
// examined.
std::expected<void, std::string> UserNodeManifest::validate() const {
  if (blank(id)) return std::unexpected("id 不能为空");
  if (blank(name)) return std::unexpected("name 不能为空");
  if (blank(source)) return std::unexpected("source 不能为空");
  if (!inputs_schema.is_object()) return std::unexpected("inputs_schema 必须是 JSON object");
  if (!outputs_schema.is_object()) return std::unexpected("outputs_schema 必须是 JSON object");
  if (blank(description)) return std::unexpected("description 必须是大白话——给用户确认时展示");
  if (blank(generated_by)) return std::unexpected("generated_by 必须记 LLM 模型名 + 时间戳");
  if (source.size() > kMaxSourceBytes) return std::unexpected("source 超过 10MB 硬上限");
  return {};
}

Result<UserNodeManifest> read_manifest(const json& value) {
  auto reader = util::FieldReader::lenient(value, "struct UserNodeManifest", kManifestFields);
  if (!reader) return fail(reader.error());
  UserNodeManifest m;
  // These calls don't report one by one; the outcome is asked for once through done(), and the
  // filled fields must not be used before it succeeds.
  reader->required("id", m.id);
  reader->required("name", m.name);
  reader->required("version", m.version);
  reader->enumeration("kind", kKinds, m.kind);
  reader->required("source", m.source);
  reader->required("inputs_schema", m.inputs_schema);
  reader->required("outputs_schema", m.outputs_schema);
  reader->required("description", m.description);
  reader->required("generated_by", m.generated_by);
  reader->required("confirmed_by_user", m.confirmed_by_user);
  reader->required("enabled", m.enabled);
  if (auto done = reader->done(); !done) return fail(done.error());
  // Times are parsed after done(), so a malformed time is reported only when the other fields were
  // read without error.
  auto created = read_time(*reader, "created_at");
  if (!created) return fail(created.error());
  auto updated = read_time(*reader, "updated_at");
  if (!updated) return fail(updated.error());
  m.created_at = *created;
  m.updated_at = *updated;
  return m;
}

namespace {

// Stops at the first faulty rule and returns none of the earlier ones, so callers get either the
// complete list or a failure.
std::expected<std::vector<contracts::NodeRule>, NodeCheckFailure> read_dsl_rules(const UserNodeManifest& manifest) {
  toml::table document;
  try {
    document = toml::parse(manifest.source);
  } catch (const toml::parse_error& e) {
    // toml++ reports syntax errors by throwing. The description is copied into a string because
    // the exception owns the text and ends with this handler.
    return std::unexpected(rule_failure({std::string(e.description()), e.source().begin}));
  }
  std::vector<contracts::NodeRule> rules;
  // Both [[rules]] tables and an inline array arrive here as an array; a single [rules] table is a
  // map and is refused.
  if (const toml::node* list = document.get("rules")) {
    const toml::array* array = list->as_array();
    if (array == nullptr)
      return std::unexpected(
          rule_failure(rule_fault("invalid type: " + toml_kind(*list) + ", expected a sequence", *list)));
    for (const auto& node : *array) {
      auto rule = read_rule(node, manifest);
      if (!rule) return std::unexpected(rule_failure(rule.error()));
      rules.push_back(std::move(*rule));
    }
  }
  // An absent "rules" key and an empty array end here alike, with a code of their own and no line,
  // since there is no place in the source to point at.
  if (rules.empty()) {
    return std::unexpected(
        NodeCheckFailure{OrvaneError::invalid_input("DSL 至少要有一条规则"), {{"no_rules", std::nullopt, ""}}});
  }
  return rules;
}

}  // namespace

// The general checks run first, so the source is known to be non-blank and within the size limit
// before it is scanned or parsed. A script is only scanned for identifiers here, not run. The
// rules of a rule node are parsed and dropped; execution parses them again.
std::expected<void, NodeCheckFailure> check_manifest(const UserNodeManifest& manifest) {
  if (auto checked = manifest.validate(); !checked)
    return std::unexpected(
        NodeCheckFailure{OrvaneError::invalid_input(checked.error()), {{"manifest", std::nullopt, ""}}});
  if (manifest.kind == UserNodeKind::Script) {
    auto denied = host_api::find_denied_identifiers(manifest.source);
    if (denied.empty()) return {};
    NodeCheckFailure failure{OrvaneError::security_violation(""), {}};
    std::vector<std::string> names;
    for (auto& use : denied) {
      // The name is copied before the next statement moves it into the problem; swapping the two
      // would put moved-from names into the message.
      names.push_back(use.name);
      failure.problems.push_back({"denied_identifier", use.line, std::move(use.name)});
    }
    // The final error is set after the loop because its text lists every name found.
    failure.error = OrvaneError::security_violation("脚本含禁用标识符: " + host_api::denied_list_text(names));
    return std::unexpected(std::move(failure));
  }
  auto rules = read_dsl_rules(manifest);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return {};
}

// For callers that fail with a single error: the problem list, with its lines and codes, is
// dropped.
Result<void> validate_manifest(const UserNodeManifest& manifest) {
  if (auto checked = check_manifest(manifest); !checked) return fail(std::move(checked.error().error));
  return {};
}

// Doesn't run the manifest's field checks itself; a caller that needs them must call
// validate_manifest first.
Result<std::vector<contracts::NodeRule>> parse_dsl_rules(const UserNodeManifest& manifest) {
  auto rules = read_dsl_rules(manifest);
  if (!rules) return fail(std::move(rules.error().error));
  return std::move(*rules);
}

// Name, version, description and generated_by don't count as material. save_user_node relies on
// this to decide whether an existing confirmation may survive an overwrite.
bool material_fields_changed(const UserNodeManifest& stored, const UserNodeManifest& updated) {
  return !(stored.kind == updated.kind && stored.source == updated.source &&
           util::json_equal(stored.inputs_schema, updated.inputs_schema) &&
           util::json_equal(stored.outputs_schema, updated.outputs_schema));
}

util::TimePoint parse_db_time(std::string_view text) {
  if (auto time = util::parse_rfc3339(text)) return *time;
  // SQLite's "YYYY-MM-DD HH:MM:SS" is the RFC 3339 form in UTC with a blank.
  if (text.size() == 19 && text[10] == ' ') {
    std::string rfc(text);
    rfc[10] = 'T';
    if (auto time = util::parse_rfc3339(rfc + "Z")) return *time;
  }
  return std::chrono::system_clock::now();
}

}  // namespace orvane::scripts::manifest
