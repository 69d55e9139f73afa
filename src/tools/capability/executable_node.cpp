/*
 * Compiles a capability descriptor into a workflow node with typed ports and form fields, and
 * compares, writes and reads such nodes. compile_executable_node copies the descriptor's members,
 * then project_input turns the input schema into ports and fields and project_output turns the
 * output schema into ports. Both look into the schemas through member and string_member, which
 * accept any JSON value, so an unexpected shape leads to a fallback and not to an exception. What
 * could not be typed is recorded in one shared warnings list, input warnings first.
 */
#include "tools/capability/executable_node.hpp"

#include <algorithm>
#include <set>

#include "tools/capability/shared_members.hpp"
#include "util/json_record.hpp"

namespace orvane::tools::capability {

namespace {

// as_str indexes this table by the enum's number, so its order must be that of the enumerators.
// schema_value_type also searches it, which means that the names double as JSON Schema type names,
// except for "any".
constexpr util::EnumName<NodeValueTypeV1> kValueTypes[] = {
    {"string", NodeValueTypeV1::String},   {"integer", NodeValueTypeV1::Integer},
    {"number", NodeValueTypeV1::Number},   {"boolean", NodeValueTypeV1::Boolean},
    {"array", NodeValueTypeV1::Array},     {"object", NodeValueTypeV1::Object},
    {"any", NodeValueTypeV1::Any},
};

// Indexed by as_str in the same way as the value types, and searched by the reader.
constexpr util::EnumName<NodeFormControlV1> kControls[] = {
    {"text", NodeFormControlV1::Text},         {"text_area", NodeFormControlV1::TextArea},
    {"select", NodeFormControlV1::Select},     {"number", NodeFormControlV1::Number},
    {"checkbox", NodeFormControlV1::Checkbox}, {"json", NodeFormControlV1::Json},
};

// Two unset values are equal, and an unset value differs from one that holds JSON null. The !a
// test comes before the dereference, and by then both are known to be set or unset together.
bool optional_json_equal(const std::optional<Json>& a, const std::optional<Json>& b) {
  return a.has_value() == b.has_value() && (!a || json_equal(*a, *b));
}

bool json_list_equal(const std::vector<Json>& a, const std::vector<Json>& b) {
  // The form with both end iterators also compares lengths, so [1] and [1,2] differ and nothing is
  // read past the shorter list.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Json& x, const Json& y) { return json_equal(x, y); });
}

// The result points into object and is valid only while object lives unchanged. nullptr means a
// missing key or a value that is no object, such as a property schema written as true; a key
// holding null gives a valid pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another kind counts as missing, so a type written as the list ["string","null"] gives
// nullopt.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

NodeFormControlV1 control_for(NodeValueTypeV1 type, bool has_options, const Json& schema) {
  // Options come before the type: an integer with enum [1,2] gets a select and not a number field.
  // An empty enum does not count as options.
  if (has_options) return NodeFormControlV1::Select;
  switch (type) {
    case NodeValueTypeV1::Array:
    case NodeValueTypeV1::Object:
    case NodeValueTypeV1::Any: return NodeFormControlV1::Json;
    case NodeValueTypeV1::Integer:
    case NodeValueTypeV1::Number: return NodeFormControlV1::Number;
    case NodeValueTypeV1::Boolean: return NodeFormControlV1::Checkbox;
    case NodeValueTypeV1::String: break;
  }
  // An unset format compares unequal to the literal and so falls through to the one-line text
  // control.
  return string_member(schema, "format") == "textarea" ? NodeFormControlV1::TextArea : NodeFormControlV1::Text;
}

// Makes one port and one form field for each property, under the same id, so that the field can
// find its port. A schema that is not an object schema becomes a single JSON input with a warning.
// For example, properties q of type string and n with an empty schema, with q listed as required,
// give an untyped port n, a required string port q and the warning "untyped_input:n".
InputProjection project_input(const Json& schema) {
  if (!schema.is_object()) return json_fallback_input(schema, "input_schema_not_object");
  // A missing type ends here too, because an unset optional is unequal to "object".
  if (string_member(schema, "type") != "object") return json_fallback_input(schema, "input_schema_not_object");
  const Json* properties = member(schema, "properties");
  // An object schema without properties describes a tool with no inputs: no ports, no fields and
  // no warning.
  if (!properties) return {};
  if (!properties->is_object()) return json_fallback_input(schema, "input_properties_not_object");

  // Only string entries count. The set is consulted for declared properties alone, so a required
  // name that has no property adds no port.
  std::set<std::string> required;
  if (const Json* list = member(schema, "required"); list && list->is_array())
    for (const auto& item : *list)
      if (item.is_string()) required.insert(item.get<std::string>());

  InputProjection out;
  // nlohmann::json keeps object keys sorted, so ports and fields come in key order and not in the
  // order of the schema text.
  for (const auto& [name, property] : properties->items()) {
    NodeValueTypeV1 type = schema_value_type(property);
    if (type == NodeValueTypeV1::Any) out.warnings.push_back("untyped_input:" + name);
    std::string label = string_member(property, "title").value_or(name);
    bool is_required = required.contains(name);
    std::vector<Json> options;
    if (const Json* values = member(property, "enum"); values && values->is_array())
      options.assign(values->begin(), values->end());
    out.ports.push_back({name, label, type, is_required, property});
    // Braced initialisers are evaluated from left to right, so options.empty() is read before
    // options is moved into the field. With the two in the opposite order the select control would
    // be lost.
    NodeFormFieldV1 field{name, label, control_for(type, !options.empty(), property), is_required, std::move(options),
                          std::nullopt, string_member(property, "description")};
    // A default of null is kept as a set value, which differs from having no default.
    if (const Json* value = member(property, "default")) field.default_value = *value;
    out.fields.push_back(std::move(field));
  }
  return out;
}

// Gives one port per property for an object schema with properties, and otherwise a single port
// "result": a schema of type array gives an array port, a missing schema an untyped one. Output
// ports are not marked as required. Warnings are added to the caller's list; an output property
// without a type adds none, unlike an input property.
std::vector<TypedNodePortV1> project_output(const std::optional<Json>& schema, std::vector<std::string>& warnings) {
  if (!schema) {
    warnings.emplace_back("untyped_output");
    return {{"result", "Result", NodeValueTypeV1::Any, false, Json::object()}};
  }
  if (!schema->is_object()) {
    warnings.emplace_back("output_schema_not_object");
    return {{"result", "Result", NodeValueTypeV1::Any, false, *schema}};
  }
  const Json* properties = member(*schema, "properties");
  if (string_member(*schema, "type") == "object" && properties && properties->is_object()) {
    std::vector<TypedNodePortV1> ports;
    for (const auto& [name, property] : properties->items())
      ports.push_back({name, string_member(property, "title").value_or(name), schema_value_type(property), false, property});
    return ports;
  }
  return {{"result", "Result", schema_value_type(*schema), false, *schema}};
}

}  // namespace

std::string_view as_str(NodeValueTypeV1 type) { return kValueTypes[static_cast<std::size_t>(type)].name; }
std::string_view as_str(NodeFormControlV1 control) { return kControls[static_cast<std::size_t>(control)].name; }

// Written by hand so that JSON members go through json_equal and not through the library's own ==.
bool TypedNodePortV1::operator==(const TypedNodePortV1& o) const {
  return id == o.id && label == o.label && value_type == o.value_type && required == o.required &&
         json_equal(schema, o.schema);
}

bool NodeFormFieldV1::operator==(const NodeFormFieldV1& o) const {
  return port_id == o.port_id && label == o.label && control == o.control && required == o.required &&
         json_list_equal(options, o.options) && optional_json_equal(default_value, o.default_value) &&
         description == o.description;
}

// Nothing here is defaulted, so a member added to the node must be added to this chain or
// differences in it will go unnoticed.
bool ExecutableToolNodeV1::operator==(const ExecutableToolNodeV1& o) const {
  return schema_version == o.schema_version && node_id == o.node_id && capability_id == o.capability_id &&
         runtime_tool_id == o.runtime_tool_id && capability_version == o.capability_version &&
         llm_alias == o.llm_alias && title == o.title && description == o.description &&
         prompt_snippet == o.prompt_snippet && prompt_guidelines == o.prompt_guidelines &&
         direct_intent_examples == o.direct_intent_examples && source == o.source && runtime == o.runtime &&
         safety == o.safety && json_equal(input_schema, o.input_schema) &&
         optional_json_equal(output_schema, o.output_schema) && schema_hash == o.schema_hash &&
         availability == o.availability && input_ports == o.input_ports && output_ports == o.output_ports &&
         form_fields == o.form_fields && warnings == o.warnings;
}

// A known type name decides first. Without one, an enum list means String whatever its values are,
// so {"enum":[1,2]} gives String, and anything else, such as {"type":"null"}, gives Any.
NodeValueTypeV1 schema_value_type(const Json& schema) {
  if (auto type = string_member(schema, "type")) {
    // Any is skipped because it stands for the lack of a type; {"type":"any"} thus goes on to the
    // enum test.
    for (const auto& entry : kValueTypes)
      if (entry.value != NodeValueTypeV1::Any && entry.name == *type) return entry.value;
  }
  const Json* values = member(schema, "enum");
  return values && values->is_array() ? NodeValueTypeV1::String : NodeValueTypeV1::Any;
}

// The port carries the entire schema, so nothing of it is lost although it could not be split into
// fields. Port and field must share the id "input".
InputProjection json_fallback_input(const Json& input_schema, std::string warning) {
  InputProjection out;
  out.ports.push_back({"input", "Input", NodeValueTypeV1::Any, true, input_schema});
  out.fields.push_back(
      {"input", "Input", NodeFormControlV1::Json, true, {}, std::nullopt, std::string("JSON Schema fallback input")});
  out.warnings.push_back(std::move(warning));
  return out;
}

ExecutableToolNodeV1 compile_executable_node(const ToolCapabilityDescriptorV1& d) {
  InputProjection input = project_input(d.input_schema);
  // The input warnings are moved out first and project_output then appends to the same list, which
  // fixes the order: for an untyped input n and no output schema it is "untyped_input:n", then
  // "untyped_output". The ports and fields left in input are untouched by this move and are moved
  // into the node below.
  std::vector<std::string> warnings = std::move(input.warnings);
  std::vector<TypedNodePortV1> output_ports = project_output(d.output_schema, warnings);
  return ExecutableToolNodeV1{
      .schema_version = 1,
      .node_id = "tool:" + d.capability_id,
      .capability_id = d.capability_id,
      .runtime_tool_id = d.runtime_tool_id,
      .capability_version = d.capability_version,
      .llm_alias = d.llm_alias,
      .title = d.title,
      .description = d.description,
      .prompt_snippet = d.prompt_snippet,
      .prompt_guidelines = d.prompt_guidelines,
      .direct_intent_examples = d.direct_intent_examples,
      .source = d.source,
      .runtime = d.runtime,
      .safety = d.safety,
      .input_schema = d.input_schema,
      .output_schema = d.output_schema,
      .schema_hash = d.schema_hash,
      .availability = d.availability,
      .input_ports = std::move(input.ports),
      .output_ports = std::move(output_ports),
      .form_fields = std::move(input.fields),
      .warnings = std::move(warnings),
  };
}

void append_json(std::string& out, NodeValueTypeV1 type) { append_json_string(out, as_str(type)); }
void append_json(std::string& out, NodeFormControlV1 control) { append_json_string(out, as_str(control)); }

void append_json(std::string& out, const TypedNodePortV1& port) {
  MemberWriter w(out);
  w.string("id", port.id);
  w.string("label", port.label);
  append_json(w.key("valueType"), port.value_type);
  w.key("required") += port.required ? "true" : "false";
  w.value("schema", port.schema);
  w.end();
}

void append_json(std::string& out, const NodeFormFieldV1& field) {
  MemberWriter w(out);
  w.string("portId", field.port_id);
  w.string("label", field.label);
  append_json(w.key("control"), field.control);
  w.key("required") += field.required ? "true" : "false";
  // The three omissions differ: options is left out when the list is empty, the other two when
  // they are unset, so a default of null is still written.
  if (!field.options.empty()) append_list(w.key("options"), field.options);
  if (field.default_value) w.value("defaultValue", *field.default_value);
  if (field.description) w.string("description", *field.description);
  w.end();
}

void append_json(std::string& out, const ExecutableToolNodeV1& n) {
  MemberWriter w(out);
  w.key("schemaVersion") += std::to_string(n.schema_version);
  w.string("nodeId", n.node_id);
  append_shared_members(w, n);
  // Safety stands before the schemas here, while the descriptor writes it last. The port and field
  // lists are written even when empty; warnings is left out then.
  append_json(w.key("safety"), n.safety);
  w.value("inputSchema", n.input_schema);
  if (n.output_schema) w.value("outputSchema", *n.output_schema);
  w.string("schemaHash", n.schema_hash);
  append_json(w.key("availability"), n.availability);
  append_list(w.key("inputPorts"), n.input_ports);
  append_list(w.key("outputPorts"), n.output_ports);
  append_list(w.key("formFields"), n.form_fields);
  if (!n.warnings.empty()) append_list(w.key("warnings"), n.warnings);
  w.end();
}

// Assigns out only after the text has matched a table entry, so a failure leaves it as it was.
Result<void> read_json(const Json& value, NodeValueTypeV1& out) {
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  auto type = util::read_enum(*text, kValueTypes);
  if (!type) return fail(type.error());
  out = *type;
  return {};
}

Result<void> read_json(const Json& value, NodeFormControlV1& out) {
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  auto control = util::read_enum(*text, kControls);
  if (!control) return fail(control.error());
  out = *control;
  return {};
}

BOOST_DESCRIBE_STRUCT(TypedNodePortV1, (), (id, label, value_type, required, schema))
BOOST_DESCRIBE_STRUCT(NodeFormFieldV1, (), (port_id, label, control, required, options, default_value, description))

Result<void> read_json(const Json& value, TypedNodePortV1& out) {
  return util::read_record(value, {.expected = "struct TypedNodePortV1"}, out);
}

Result<void> read_json(const Json& value, NodeFormFieldV1& out) {
  // The writer leaves out an empty options list, so a record without that member has to be
  // readable.
  static constexpr std::string_view kDefaulted[] = {"options"};
  return util::read_record(value, {.expected = "struct NodeFormFieldV1", .defaulted = kDefaulted}, out);
}

// Takes ports, fields and warnings as stored and does not compile them again from the schemas. The
// order of the calls follows the writer. Errors come out in done(), so out should be used only
// after success.
Result<void> read_json(const Json& value, ExecutableToolNodeV1& out) {
  auto r = util::FieldReader::of(value, "struct ExecutableToolNodeV1");
  if (!r) return fail(r.error());
  r->required("schemaVersion", out.schema_version);
  r->required("nodeId", out.node_id);
  read_shared_members(*r, out);
  r->record("safety", out.safety);
  r->required("inputSchema", out.input_schema);
  r->optional("outputSchema", out.output_schema);
  r->required("schemaHash", out.schema_hash);
  r->record("availability", out.availability);
  r->list("inputPorts", out.input_ports, true);
  r->list("outputPorts", out.output_ports, true);
  r->list("formFields", out.form_fields, true);
  std::optional<std::vector<std::string>> warnings;
  r->optional("warnings", warnings);
  // The writer omits an empty list, so a missing member clears the warnings that out may have held
  // before.
  out.warnings = warnings.value_or(std::vector<std::string>{});
  return r->done();
}

}  // namespace orvane::tools::capability
