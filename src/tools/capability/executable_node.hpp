// The executable tool node: a capability descriptor projected into typed
// input and output ports, one form field per input port and warnings where a
// schema gives no usable type. Derived data only: compile_executable_node is
// a pure function of the descriptor, never fails, and equal descriptors give
// equal nodes, so a stored node can be checked by compiling again. Schemas
// are walked in the JSON model's key order (ascending bytes).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "tools/capability/descriptor.hpp"

namespace orvane::tools::capability {

enum class NodeValueTypeV1 : std::uint8_t { String, Integer, Number, Boolean, Array, Object, Any };
enum class NodeFormControlV1 : std::uint8_t { Text, TextArea, Select, Number, Checkbox, Json };

std::string_view as_str(NodeValueTypeV1 type);
std::string_view as_str(NodeFormControlV1 control);

struct TypedNodePortV1 {
  std::string id;
  std::string label;
  NodeValueTypeV1 value_type = NodeValueTypeV1::Any;
  bool required = false;
  Json schema;
  bool operator==(const TypedNodePortV1& other) const;
};

struct NodeFormFieldV1 {
  std::string port_id;
  std::string label;
  NodeFormControlV1 control = NodeFormControlV1::Text;
  bool required = false;
  std::vector<Json> options;
  std::optional<Json> default_value;  // may hold a JSON null
  std::optional<std::string> description;
  bool operator==(const NodeFormFieldV1& other) const;
};

struct ExecutableToolNodeV1 {
  std::uint8_t schema_version = 1;
  std::string node_id;
  std::string capability_id;
  std::string runtime_tool_id;
  std::string capability_version;
  std::string llm_alias;
  std::string title;
  std::string description;
  std::optional<std::string> prompt_snippet;
  std::vector<std::string> prompt_guidelines;
  std::vector<ToolDirectIntentExampleV1> direct_intent_examples;
  ToolCapabilitySourceV1 source;
  ToolRuntimeMetadataV1 runtime;
  ToolSafetyMetadataV1 safety;
  Json input_schema;
  std::optional<Json> output_schema;
  std::string schema_hash;
  CapabilityAvailabilityV1 availability;
  std::vector<TypedNodePortV1> input_ports;
  std::vector<TypedNodePortV1> output_ports;
  std::vector<NodeFormFieldV1> form_fields;
  std::vector<std::string> warnings;
  bool operator==(const ExecutableToolNodeV1& other) const;
};

struct InputProjection {
  std::vector<TypedNodePortV1> ports;
  std::vector<NodeFormFieldV1> fields;
  std::vector<std::string> warnings;
};

NodeValueTypeV1 schema_value_type(const Json& schema);
InputProjection json_fallback_input(const Json& input_schema, std::string warning);
ExecutableToolNodeV1 compile_executable_node(const ToolCapabilityDescriptorV1& descriptor);

void append_json(std::string& out, NodeValueTypeV1 type);
void append_json(std::string& out, NodeFormControlV1 control);
void append_json(std::string& out, const TypedNodePortV1& port);
void append_json(std::string& out, const NodeFormFieldV1& field);
void append_json(std::string& out, const ExecutableToolNodeV1& node);

Result<void> read_json(const Json& value, NodeValueTypeV1& out);
Result<void> read_json(const Json& value, NodeFormControlV1& out);
Result<void> read_json(const Json& value, TypedNodePortV1& out);
Result<void> read_json(const Json& value, NodeFormFieldV1& out);
Result<void> read_json(const Json& value, ExecutableToolNodeV1& out);

}  // namespace orvane::tools::capability
