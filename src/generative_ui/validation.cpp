/*
 * Checks UI documents, JSON values against a small set of schema keywords, and a document's
 * actions against a list of capabilities. validate_ui_document works in stages: size, node tree,
 * bindings, references to bindings, then actions and references to them; the later stages use the
 * id sets gathered before. Checks stop at the first violation and return it. The capability check
 * is separate and is not run by validate_ui_document, so a valid document can still name a
 * capability that is absent or stale.
 */
#include "generative_ui/validation.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/tree.hpp"
#include "util/compact_json.hpp"
#include "util/json_equal.hpp"

namespace orvane::generative_ui {

namespace {

namespace ui = contracts::generative_ui;
using nlohmann::json;

// The ranges are spelled out so that the result does not depend on the locale, as std::isalnum
// would.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bound of a node's kind, for the six kinds that have one.
Result<void> validate_bounds(const ui::UiComponentV1& component) {
  // A variant holds one alternative at a time, so at most one of these tests applies; kinds not
  // named here pass.
  if (const auto* grid = std::get_if<ui::GridProps>(&component); grid && (grid->columns < 1 || grid->columns > 12))
    return fail(OrvaneError::validation("grid columns must be between 1 and 12"));
  // The index is zero-based: with three labels, 0 to 2 are valid. Testing for empty labels gives
  // the same answer for any index.
  if (const auto* tabs = std::get_if<ui::TabsProps>(&component);
      tabs && (tabs->labels.empty() || tabs->default_index >= tabs->labels.size()))
    return fail(OrvaneError::validation("tabs require labels and a valid default index"));
  if (const auto* chart = std::get_if<ui::ChartProps>(&component);
      chart && (chart->series.empty() || chart->series.size() > 8))
    return fail(OrvaneError::validation("chart requires 1 to 8 series"));
  if (const auto* table = std::get_if<ui::TableProps>(&component);
      table && (table->columns.empty() || table->columns.size() > 30 || table->page_size < 1 || table->page_size > 200))
    return fail(OrvaneError::validation("table columns or page size are out of bounds"));
  if (const auto* progress = std::get_if<ui::ProgressProps>(&component); progress && progress->value > 100)
    return fail(OrvaneError::validation("progress value exceeds 100"));
  // Only the upper limit is tested, so an empty action bar passes.
  if (const auto* bar = std::get_if<ui::ActionBarProps>(&component); bar && bar->actions.size() > 12)
    return fail(OrvaneError::validation("action bar exceeds 12 actions"));
  return {};
}

// One instance is shared by the whole recursive walk, which makes the limits and id uniqueness
// hold for the tree and not just per branch. The ids are views into the document's strings, so the
// document must stay unchanged meanwhile.
struct TreeCount {
  std::unordered_set<std::string_view> ids;
  int nodes = 0;
};

Result<void> validate_node(const ui::UiNodeV1& node, int level, TreeCount& count) {
  // The root is level 1. Testing before the descent keeps this recursion from going more than one
  // level past the limit.
  if (level > kMaxTreeLevels) return fail(OrvaneError::validation("UI tree exceeds 12 levels"));
  // The node is counted before the comparison, so exactly kMaxTreeNodes nodes still pass.
  if (++count.nodes > kMaxTreeNodes) return fail(OrvaneError::validation("UI tree exceeds 200 nodes"));
  if (auto valid = validate_identifier(node.id, "node id"); !valid) return valid;
  if (!count.ids.insert(node.id).second) return fail(OrvaneError::validation("duplicate node id: " + node.id));
  if (auto bounded = validate_bounds(node.component); !bounded) return bounded;
  for (const auto& child : node.children)
    if (auto valid = validate_node(child, level + 1, count); !valid) return valid;
  return {};
}

// What a component names: the `bindingId` of the nine bound kinds and the
// `actionId` of approval cards and forms, the only props that have them.
struct References {
  // Null means that the component kind has no such member; an empty id is a non-null pointer to an
  // empty string.
  const std::string* binding = nullptr;
  const std::string* action = nullptr;
};

References references_of(const ui::UiComponentV1& component) {
  return std::visit(
      [](const auto& props) {
        References references;
        // Whether the props type has the member is decided at compile time, so a new kind with a
        // binding_id or action_id is picked up without a change here. The pointers lead into the
        // component and share its lifetime.
        if constexpr (requires { props.binding_id; }) references.binding = &props.binding_id;
        if constexpr (requires { props.action_id; }) references.action = &props.action_id;
        return references;
      },
      component);
}

// "number" accepts integers and floats, while "integer" goes by how the value is stored: 3 passes
// and 3.0, parsed as a float, fails. An unknown type name matches nothing, so such a schema
// refuses every value.
bool type_matches(std::string_view type, const json& value) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "number") return value.is_number();
  if (type == "integer") return value.is_number_integer();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return false;
}

}  // namespace

Result<void> validate_identifier(std::string_view value, std::string_view label) {
  // The empty test comes first because front() needs at least one character. "a:b-1" is valid,
  // "-a" is not, and the limit of 128 counts bytes.
  bool valid = !value.empty() && value.size() <= 128 && ascii_alnum(static_cast<unsigned char>(value.front()));
  for (std::size_t i = 1; valid && i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    valid = ascii_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
  }
  if (!valid) return fail(OrvaneError::validation("invalid " + std::string(label)));
  return {};
}

Result<void> validate_ui_document(const ui::UiDocumentV1& document) {
  std::string text;
  text.reserve(128);
  ui::serialize(text, document);
  // The size is that of the serialized form produced here, not of the text the document arrived
  // in.
  if (text.size() > kMaxDocumentBytes) return fail(OrvaneError::validation("UI document exceeds 512 KiB"));

  TreeCount count;
  if (auto valid = validate_node(document.root, 1, count); !valid) return valid;

  // All binding ids are gathered before the tree is searched for references to them. The set holds
  // views into the document.
  std::unordered_set<std::string_view> binding_ids;
  for (const auto& binding : document.bindings) {
    if (auto valid = validate_identifier(binding.id, "binding id"); !valid) return valid;
    if (!binding_ids.insert(binding.id).second)
      return fail(OrvaneError::validation("duplicate binding id: " + binding.id));
    if (auto valid = validate_identifier(binding.data_ref, "artifact data ref"); !valid) return valid;
    // Only the outer shape of a schema is checked; its keywords are interpreted later, in
    // validate_schema_value.
    if (binding.schema && !binding.schema->is_object())
      return fail(OrvaneError::validation("binding schema must be a JSON object"));
  }

  auto bindings_known = walk_tree(document.root, [&](const ui::UiNodeV1& node) -> Result<void> {
    const std::string* id = references_of(node.component).binding;
    if (id && !binding_ids.contains(*id)) return fail(OrvaneError::validation("unknown binding id: " + *id));
    return {};
  });
  if (!bindings_known) return bindings_known;

  std::unordered_set<std::string_view> action_ids;
  // References are collected now and resolved after the walk, because a form or approval card may
  // come before the action bar that defines its action. Testing them on the spot would refuse such
  // documents.
  std::vector<const std::string*> references;
  auto actions_valid = walk_tree(document.root, [&](const ui::UiNodeV1& node) -> Result<void> {
    if (const auto* bar = std::get_if<ui::ActionBarProps>(&node.component)) {
      for (const auto& action : bar->actions) {
        if (auto valid = validate_identifier(action.id, "action id"); !valid) return valid;
        if (auto valid = validate_identifier(action.capability_id, "capability id"); !valid) return valid;
        if (!action_ids.insert(action.id).second)
          return fail(OrvaneError::validation("duplicate action id: " + action.id));
      }
    }
    if (const std::string* reference = references_of(node.component).action) references.push_back(reference);
    return {};
  });
  if (!actions_valid) return actions_valid;
  for (const std::string* reference : references)
    if (!action_ids.contains(*reference)) return fail(OrvaneError::validation("unknown action id: " + *reference));
  return {};
}

// Understands type, enum, required, properties, additionalProperties and items; other keywords
// have no effect, and a schema that is not an object accepts any value. The path grows with the
// recursion, so an error can name a place such as input.rows[2].name.
Result<void> validate_schema_value(const json& schema, const json& value, const std::string& path) {
  if (!schema.is_object()) return {};
  if (auto type = schema.find("type"); type != schema.end() && type->is_string() &&
                                       !type_matches(type->get_ref<const std::string&>(), value))
    return fail(OrvaneError::validation(path + " type mismatch"));
  if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
    bool listed = false;
    // Once a match is found, the short circuit skips the remaining comparisons. An empty enum list
    // leaves nothing to match and refuses every value.
    for (const auto& option : *allowed) listed = listed || util::json_equal(option, value);
    if (!listed) return fail(OrvaneError::validation(path + " is not an allowed value"));
  }
  if (value.is_object()) {
    // Only presence counts: a required member whose value is null passes this step, and its type
    // is judged through properties.
    if (auto required = schema.find("required"); required != schema.end() && required->is_array())
      for (const auto& key : *required)
        if (key.is_string() && !value.contains(key.get_ref<const std::string&>()))
          return fail(OrvaneError::validation(path + "." + key.get<std::string>() + " is required"));
    auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    auto additional = schema.find("additionalProperties");
    // With properties listing only "a" and additionalProperties false, the input {"a":1,"b":2}
    // fails because input.b is not allowed.
    if (has_properties && additional != schema.end() && additional->is_boolean() && !additional->get<bool>())
      for (const auto& [key, member] : value.items())
        if (!properties->contains(key)) return fail(OrvaneError::validation(path + "." + key + " is not allowed"));
    // Properties missing from the value are skipped, since only the required list makes a member
    // mandatory.
    if (has_properties)
      for (const auto& [key, member_schema] : properties->items())
        if (auto member = value.find(key); member != value.end())
          if (auto valid = validate_schema_value(member_schema, *member, path + "." + key); !valid) return valid;
  }
  // One schema applies to all elements, and the index goes into the path so that an error names
  // the element.
  if (auto items = schema.find("items"); value.is_array() && items != schema.end())
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto valid = validate_schema_value(*items, value[i], path + "[" + std::to_string(i) + "]"); !valid)
        return valid;
  return {};
}

// Fixes the starting path, so messages begin with "input".
Result<void> validate_ui_action_input(const json& schema, const json& input) {
  return validate_schema_value(schema, input, "input");
}

Result<void> validate_document_action_catalog(const ui::UiDocumentV1& document,
                                              std::span<const tools::capability::ExecutableToolNodeV1> nodes) {
  return walk_tree(document.root, [&](const ui::UiNodeV1& node) -> Result<void> {
    const auto* bar = std::get_if<ui::ActionBarProps>(&node.component);
    if (!bar) return {};
    for (const auto& action : bar->actions) {
      // Version and hash are optional in the document model but mandatory here. Both must be
      // present before the comparison below dereferences them.
      if (!action.capability_version) return fail(OrvaneError::validation("UI action is missing capability version"));
      if (!action.schema_hash) return fail(OrvaneError::validation("UI action is missing schema hash"));
      const tools::capability::ExecutableToolNodeV1* capability = nullptr;
      // The first entry with the id wins; once it is set, later entries with the same id are
      // passed over.
      for (const auto& candidate : nodes)
        if (!capability && candidate.capability_id == action.capability_id) capability = &candidate;
      if (!capability) return fail(OrvaneError::validation("UI action capability not found: " + action.capability_id));
      // Availability is tested before the version, so a capability that is both unavailable and
      // changed is reported as unavailable.
      if (!capability->availability.is_available())
        return fail(OrvaneError::validation("UI action capability is unavailable: " + action.capability_id));
      // Both values must match exactly; an equal version with a different schema hash still counts
      // as stale.
      if (capability->capability_version != *action.capability_version ||
          capability->schema_hash != *action.schema_hash)
        return fail(OrvaneError::validation("UI action capability binding is stale: " + action.capability_id));
    }
    return {};
  });
}

}  // namespace orvane::generative_ui
