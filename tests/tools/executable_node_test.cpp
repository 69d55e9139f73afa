#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/capability/canonical_json.hpp"
#include "tools/capability/executable_node.hpp"
#include "tools/capability/record_io.hpp"

namespace orvane::tools::capability {
namespace {

ToolCapabilityDescriptorV1 descriptor(std::string_view input, std::optional<std::string_view> output = std::nullopt) {
  ToolCapabilityDescriptorV1 d;
  d.capability_id = "cap";
  d.runtime_tool_id = "tool";
  d.capability_version = "1";
  d.llm_alias = "tool";
  d.title = "Tool";
  d.description = "does things";
  d.runtime.kind = "tool_registry";
  d.input_schema = Json::parse(input);
  if (output) d.output_schema = Json::parse(*output);
  d.schema_hash = canonical_schema_hash(d.input_schema, d.output_schema);
  return d;
}

std::string ports(const std::vector<TypedNodePortV1>& list) {
  std::string out;
  for (const auto& p : list)
    out += p.id + ":" + std::string(as_str(p.value_type)) + (p.required ? "!" : "") + " ";
  return out;
}

std::string fields(const std::vector<NodeFormFieldV1>& list) {
  std::string out;
  for (const auto& f : list) out += f.port_id + ":" + std::string(as_str(f.control)) + " ";
  return out;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) out += w + " ";
  return out;
}

TEST(ExecutableNodeTest, InputProjection) {
  struct Case {
    std::string_view input;
    std::string_view ports;
    std::string_view fields;
    std::string_view warnings;  // input warnings, before "untyped_output"
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}},"required":["b"]})",
       "a:integer b:string! ", "a:number b:text ", ""},
      {R"({"properties":{"x":{"type":"string"}}})", "input:any! ", "input:json ", "input_schema_not_object "},
      {R"({"type":"object"})", "", "", ""},
      {R"({"type":"object","properties":[]})", "input:any! ", "input:json ", "input_properties_not_object "},
      {"true", "input:any! ", "input:json ", "input_schema_not_object "},
      {R"({"type":"object","properties":{"e":{"enum":["a","b"]},"f":{"enum":[]}}})", "e:string f:string ",
       "e:select f:text ", ""},
      {R"({"type":"object","properties":{"n":{"type":["string","null"]}}})", "n:any ", "n:json ", "untyped_input:n "},
      {R"({"type":"object","properties":{"t":{"type":"string","format":"textarea"},"u":{"type":"string","format":"Textarea"}}})",
       "t:string u:string ", "t:text_area u:text ", ""},
      {R"({"type":"object","properties":{"p":true}})", "p:any ", "p:json ", "untyped_input:p "},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":"a"})", "a:string ", "a:text ", ""},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":[1]})", "a:string ", "a:text ", ""},
      {R"({"type":"object","properties":{"i":{"type":"integer","enum":[1,2]},"o":{"type":"object"},"k":{"type":"boolean"}}})",
       "i:integer k:boolean o:object ", "i:select k:checkbox o:json ", ""},
  };
  for (const auto& c : cases) {
    auto node = compile_executable_node(descriptor(c.input));
    EXPECT_EQ(ports(node.input_ports), c.ports) << c.input;
    EXPECT_EQ(fields(node.form_fields), c.fields) << c.input;
    EXPECT_EQ(joined(node.warnings), std::string(c.warnings) + "untyped_output ") << c.input;
  }
}

TEST(ExecutableNodeTest, OutputProjection) {
  struct Case {
    std::optional<std::string_view> output;
    std::string_view ports;
    std::string_view warnings;
  };
  const Case cases[] = {
      {std::nullopt, "result:any ", "untyped_output "},
      {R"({"type":"object","properties":{}})", "", ""},
      {R"({"type":"string"})", "result:string ", ""},
      {R"("x")", "result:any ", "output_schema_not_object "},
      {R"({"type":"object","properties":{"z":{"type":"number"},"a":{}},"required":["z"]})", "a:any z:number ", ""},
  };
  for (const auto& c : cases) {
    auto node = compile_executable_node(descriptor(R"({"type":"object"})", c.output));
    EXPECT_EQ(ports(node.output_ports), c.ports);
    EXPECT_EQ(joined(node.warnings), c.warnings);
  }
  EXPECT_TRUE(json_equal(compile_executable_node(descriptor("{}")).output_ports.at(0).schema, Json::object()));
}

TEST(ExecutableNodeTest, FieldDetailsAndIdentity) {
  auto d = descriptor(
      R"({"type":"object","properties":{"a":{"type":"string","title":"","default":null,"description":"the a"},)"
      R"("b":{"type":"string","title":3,"enum":["x",1]}}})");
  d.schema_version = 9;
  auto node = compile_executable_node(d);
  EXPECT_EQ(node.schema_version, 1);
  EXPECT_EQ(node.node_id, "tool:cap");
  ASSERT_EQ(node.form_fields.size(), 2u);
  EXPECT_EQ(node.form_fields[0].label, "");
  ASSERT_TRUE(node.form_fields[0].default_value);
  EXPECT_TRUE(node.form_fields[0].default_value->is_null());
  EXPECT_EQ(node.form_fields[0].description, "the a");
  EXPECT_EQ(node.form_fields[1].label, "b");
  EXPECT_EQ(node.form_fields[1].options.size(), 2u);
  const auto text = to_json_text(node.form_fields[0]);
  EXPECT_EQ(text, R"({"portId":"a","label":"","control":"text","required":false,"defaultValue":null,"description":"the a"})");
  auto read_back = from_json_text<NodeFormFieldV1>(text);
  ASSERT_TRUE(read_back);
  EXPECT_FALSE(read_back->default_value);
}

TEST(ExecutableNodeTest, JsonFormRoundTripsAndReadsStrictly) {
  auto d = descriptor(R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})",
                      R"({"type":"object","properties":{"r":{"type":"string"}}})");
  auto node = compile_executable_node(d);
  EXPECT_TRUE(node.warnings.empty());
  auto text = to_json_text(node);
  EXPECT_EQ(Json::parse(text).size(), 18u);  // 17 always written, plus outputSchema
  auto back = from_json_text<ExecutableToolNodeV1>(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, node);
  EXPECT_EQ(to_json_text(*back), text);

  Json value = Json::parse(text);
  value["extra"] = 1;
  EXPECT_TRUE(from_json_text<ExecutableToolNodeV1>(value.dump()));
  value.erase("formFields");
  EXPECT_EQ(from_json_text<ExecutableToolNodeV1>(value.dump()).error().detail(), "missing field `formFields`");
  value = Json::parse(text);
  value["inputPorts"][0]["valueType"] = "String";
  EXPECT_FALSE(from_json_text<ExecutableToolNodeV1>(value.dump()));
}

TEST(ExecutableNodeTest, PortAndFormFieldReadErrorsAreExact) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view error;
  };
  auto port = [](std::string_view text) {
    auto read = from_json_text<TypedNodePortV1>(text);
    return read ? std::string("ok") : read.error().detail();
  };
  auto field = [](std::string_view text) {
    auto read = from_json_text<NodeFormFieldV1>(text);
    return read ? std::string("ok") : read.error().detail();
  };
  const Case cases[] = {
      {port, R"({"id":"a","label":"A","valueType":"string","required":true,"schema":null,"x":1})", "ok"},
      {port, R"({"id":"a","label":"A","valueType":"string","required":true})", "missing field `schema`"},
      {port, R"({"id":"a","label":"A","valueType":"String","required":true,"schema":{}})",
       "unknown variant `String`, expected one of `string`, `integer`, `number`, `boolean`, `array`, `object`, `any`"},
      {port, R"({"id":"a","label":7,"required":"yes"})", "invalid type: integer `7`, expected a string"},
      {port, R"(["a","A","string",true,{}])", "invalid type: sequence, expected struct TypedNodePortV1"},
      {field, R"({"portId":"a","label":"A","control":"text","required":false,"options":null})", "ok"},
      {field, R"({"portId":"a","label":"A","control":"text","required":false,"options":{}})",
       "invalid type: expected a sequence for `options`"},
      {field, R"({"portId":"a","label":"A","control":"text","required":false,"description":1})",
       "invalid type: integer `1`, expected a string"},
      {field, R"({"portId":"a","label":"A","control":"dial","required":false})",
       "unknown variant `dial`, expected one of `text`, `text_area`, `select`, `number`, `checkbox`, `json`"},
      {field, R"({"portId":"a","label":"A","control":"text"})", "missing field `required`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;

  auto read = from_json_text<NodeFormFieldV1>(
      R"({"portId":"a","label":"A","control":"select","required":true,"options":["x",1,null],"defaultValue":"x"})");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(Json(read->options), Json::parse(R"(["x",1,null])"));
  EXPECT_EQ(read->default_value, Json("x"));
}

TEST(ExecutableNodeTest, KeyOrderOfTheSchemaTextDoesNotMatter) {
  auto a = compile_executable_node(descriptor(R"({"type":"object","properties":{"x":{"type":"string"},"y":{}}})"));
  auto b = compile_executable_node(descriptor(R"({"properties":{"y":{},"x":{"type":"string"}},"type":"object"})"));
  EXPECT_EQ(a, b);
  auto c = compile_executable_node(descriptor(R"({"type":"object","properties":{"x":{"type":"string","maximum":1}}})"));
  auto e = compile_executable_node(descriptor(R"({"type":"object","properties":{"x":{"type":"string","maximum":1.0}}})"));
  e.schema_hash = c.schema_hash;
  EXPECT_FALSE(c == e);  // 1 and 1.0 are different values
}

}  // namespace
}  // namespace orvane::tools::capability
