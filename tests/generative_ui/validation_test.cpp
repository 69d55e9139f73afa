/*
 * Checks the rules a UI document must meet, the small JSON schema subset used for action input,
 * and the match between a document's actions and the capabilities on offer. Nearly every case is a
 * row holding an input and the exact message expected, with valid standing for success. Limits are
 * tested on both sides of the boundary. Where an input breaks two rules, the expected message
 * fixes which one is reported first, so reordering the checks can fail these tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/validation.hpp"
#include "tools/capability/executable_node.hpp"

namespace orvane::generative_ui {
namespace {

namespace ui = contracts::generative_ui;
using nlohmann::json;

ui::UiNodeV1 ui_node(std::string id, ui::UiComponentV1 component, std::vector<ui::UiNodeV1> children = {}) {
  return {std::move(id), std::move(component), std::move(children)};
}

// The version 1.0 and the hash text match the capability built in the catalog test, so an action
// from here is current there unless a case changes one side.
ui::UiActionV1 ui_action(std::string id, std::string capability = "cap") {
  return {std::move(id), "Run", std::move(capability), "1.0", "hash", ui::ActionStyle::Primary, false};
}

std::string ui_violation_of(const ui::UiDocumentV1& document) {
  auto valid = validate_ui_document(document);
  if (valid) return "valid";
  EXPECT_EQ(valid.error().kind(), OrvaneError::Kind::Validation);
  return valid.error().detail();
}

// A chain of `levels` nested stacks.
ui::UiNodeV1 ui_stack_chain(int levels) {
  ui::UiNodeV1 node = ui_node("n" + std::to_string(levels), ui::StackProps{});
  for (int i = levels - 1; i >= 1; --i) node = ui_node("n" + std::to_string(i), ui::StackProps{}, {node});
  return node;
}

// The root counts as a node too, so 199 children make a tree of exactly 200.
ui::UiDocumentV1 ui_flat_root(int children) {
  ui::UiDocumentV1 doc{ui_node("root", ui::StackProps{}), {}};
  for (int i = 0; i < children; ++i) doc.root.children.push_back(ui_node("c" + std::to_string(i), ui::StackProps{}));
  return doc;
}

TEST(GenerativeUiValidationTest, SizeDepthAndCountLimits) {
  ui::UiDocumentV1 sized{ui_node("root", ui::SummaryProps{"t", ""}), {}};
  // Measures the document with an empty body, then fills the body up to the limit. The letter x
  // needs no JSON escaping, so each one adds a single byte and the total lands exactly on the
  // limit, which is still allowed.
  const std::size_t base = ui::to_json_text(sized).size();
  std::get<ui::SummaryProps>(sized.root.component).body.assign(kMaxDocumentBytes - base, 'x');
  ASSERT_EQ(ui::to_json_text(sized).size(), kMaxDocumentBytes);
  EXPECT_EQ(ui_violation_of(sized), "valid");
  std::get<ui::SummaryProps>(sized.root.component).body.push_back('x');
  // This binding's schema is not an object and would be an error by itself, so the size message
  // proves that size is checked earlier.
  sized.bindings.push_back({"b", json("not an object"), ui::DataSensitivity::Public, "d"});
  EXPECT_EQ(ui_violation_of(sized), "UI document exceeds 512 KiB");  // before any other rule

  EXPECT_EQ(ui_violation_of({ui_stack_chain(12), {}}), "valid");
  EXPECT_EQ(ui_violation_of({ui_stack_chain(13), {}}), "UI tree exceeds 12 levels");
  EXPECT_EQ(ui_violation_of(ui_flat_root(199)), "valid");
  EXPECT_EQ(ui_violation_of(ui_flat_root(200)), "UI tree exceeds 200 nodes");

  // With 201 nodes and a repeated binding id the node limit is reported. Dropping one child brings
  // the tree to 200 and lets the binding error show.
  auto both = ui_flat_root(200);
  both.bindings = {{"b", std::nullopt, ui::DataSensitivity::Public, "d"}, {"b", std::nullopt, ui::DataSensitivity::Public, "d"}};
  EXPECT_EQ(ui_violation_of(both), "UI tree exceeds 200 nodes");
  both.root.children.pop_back();
  EXPECT_EQ(ui_violation_of(both), "duplicate binding id: b");
}

TEST(GenerativeUiValidationTest, IdentifierRule) {
  // An id has 1 to 128 characters and starts with a letter or digit; underscore, dot, colon and
  // hyphen are accepted after that. The trailing newline guards against a pattern match that
  // ignores a final line break. The NUL case passes its length, because a plain literal would stop
  // at the NUL and become the valid id a.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},          {"7", true},           {"a1_b.c:d-e", true},     {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"", false}, {"-a", false},           {"_a", false},
      {".a", false},        {"a b", false},        {"a/b", false},          {"é", false},
      {"a\n", false},       {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(validate_identifier(id, "x").has_value(), valid) << id;
    // The same rule applies when the id sits on a node, where the message names the node id.
    EXPECT_EQ(ui_violation_of({ui_node(id, ui::StackProps{}), {}}), valid ? "valid" : "invalid node id") << id;
  }
  // The second argument supplies the words after invalid, so callers decide how the faulty field
  // is named.
  EXPECT_EQ(validate_identifier("a\n", "binding id").error().detail(), "invalid binding id");
}

TEST(GenerativeUiValidationTest, KindBoundsAndReferences) {
  auto with_root = [](ui::UiComponentV1 component, std::vector<ui::DataBindingV1> bindings = {}) {
    return ui::UiDocumentV1{ui_node("root", std::move(component)), std::move(bindings)};
  };
  const ui::DataBindingV1 bound{"b", std::nullopt, ui::DataSensitivity::Public, "ref"};
  // Repeats one column, so these tables also show that equal column keys are accepted. The binding
  // is present, which leaves the column count and page size as the possible faults.
  auto table = [&](std::size_t columns, std::uint16_t page_size) {
    return with_root(ui::TableProps{std::nullopt, "b", std::vector<ui::TableColumn>(columns, {"k", "K"}), page_size},
                     {bound});
  };
  auto chart = [&](std::size_t series) {
    return with_root(ui::ChartProps{"c", "b", "x", std::vector<ui::ChartSeries>(series, {"k", "K", std::nullopt})}, {bound});
  };
  auto bar = [&](std::size_t actions) {
    ui::ActionBarProps props;
    // Numbers the ids a0, a1 and so on, since repeated action ids would fail under a different
    // rule before the count could be judged.
    for (std::size_t i = 0; i < actions; ++i) props.actions.push_back(ui_action("a" + std::to_string(i)));
    return with_root(props);
  };
  struct Case {
    std::string name;
    ui::UiDocumentV1 document;
    std::string result;
  };
  const std::string grid_message = "grid columns must be between 1 and 12";
  const std::string tabs_message = "tabs require labels and a valid default index";
  const std::string table_message = "table columns or page size are out of bounds";
  // The default tab index counts from 0, so 2 is out of range for two labels and 1 is the last. In
  // the summary row b is body text and needs no binding. Binding ids must be unique while data
  // refs may repeat, and a node may share its id with a binding. The duplicate action, later
  // action and duplicate node rows start as a bare root, and their children are filled in below.
  std::vector<Case> cases = {
      {"grid 0", with_root(ui::GridProps{0}), grid_message},
      {"grid 1", with_root(ui::GridProps{1}), "valid"},
      {"grid 12", with_root(ui::GridProps{12}), "valid"},
      {"grid 13", with_root(ui::GridProps{13}), grid_message},
      {"tabs none", with_root(ui::TabsProps{}), tabs_message},
      {"tabs index at count", with_root(ui::TabsProps{{"a", "b"}, 2}), tabs_message},
      {"tabs last index", with_root(ui::TabsProps{{"a", "b"}, 1}), "valid"},
      {"chart 0", chart(0), "chart requires 1 to 8 series"},
      {"chart 8", chart(8), "valid"},
      {"chart 9", chart(9), "chart requires 1 to 8 series"},
      {"table 30x200", table(30, 200), "valid"},
      {"table 31 columns", table(31, 20), table_message},
      {"table no columns", table(0, 20), table_message},
      {"table page 0", table(1, 0), table_message},
      {"table page 201", table(1, 201), table_message},
      {"progress 100", with_root(ui::ProgressProps{"p", 100, std::nullopt}), "valid"},
      {"progress 101", with_root(ui::ProgressProps{"p", 101, std::nullopt}), "progress value exceeds 100"},
      {"bar empty", bar(0), "valid"},
      {"bar 12", bar(12), "valid"},
      {"bar 13", bar(13), "action bar exceeds 12 actions"},
      {"unknown binding", with_root(ui::TableProps{std::nullopt, "x", {{"k", "K"}}}), "unknown binding id: x"},
      {"summary names no binding", with_root(ui::SummaryProps{"t", "b"}), "valid"},
      {"schema not an object", with_root(ui::StackProps{}, {{"b", json("object"), ui::DataSensitivity::Public, "d"}}),
       "binding schema must be a JSON object"},
      {"bad binding id", with_root(ui::StackProps{}, {{"-b", std::nullopt, ui::DataSensitivity::Public, "d"}}),
       "invalid binding id"},
      {"bad data ref", with_root(ui::StackProps{}, {{"b", std::nullopt, ui::DataSensitivity::Public, "d d"}}),
       "invalid artifact data ref"},
      {"shared data ref", with_root(ui::StackProps{}, {{"a", std::nullopt, ui::DataSensitivity::Public, "d"},
                                                        {"b", std::nullopt, ui::DataSensitivity::Public, "d"}}),
       "valid"},
      {"bad action id", with_root(ui::ActionBarProps{{ui_action("a b")}}), "invalid action id"},
      {"bad capability id", with_root(ui::ActionBarProps{{ui_action("a", "c/d")}}), "invalid capability id"},
      {"duplicate action", with_root(ui::StackProps{}), "duplicate action id: a"},
      {"form names no action", with_root(ui::FormProps{std::nullopt, "x", "Go"}), "unknown action id: x"},
      {"approval names a later action", with_root(ui::StackProps{}), "valid"},
      {"duplicate node", with_root(ui::StackProps{}), "duplicate node id: c"},
      {"node and binding share an id", with_root(ui::StackProps{}, {{"root", std::nullopt, ui::DataSensitivity::Public, "d"}}),
       "valid"},
  };
  // Returns a reference into the table so that the row itself is changed. A misspelled name throws
  // instead of leaving a bare root to be tested.
  auto find = [&](const std::string& name) -> ui::UiDocumentV1& {
    for (auto& c : cases)
      if (c.name == name) return c.document;
    throw std::runtime_error(name);
  };
  // The two actions sit in different bars, so action ids must be unique across the whole document
  // and not just within one component.
  find("duplicate action").root.children = {ui_node("x", ui::ActionBarProps{{ui_action("a")}}),
                                            ui_node("y", ui::ActionBarProps{{ui_action("a")}})};
  // The approval card comes before the bar that defines go, so references have to be resolved
  // after all actions are collected.
  find("approval names a later action").root.children = {
      ui_node("card", ui::ApprovalCardProps{"t", "d", "go"}), ui_node("bar", ui::ActionBarProps{{ui_action("go")}})};
  find("duplicate node").root.children = {ui_node("c", ui::StackProps{}), ui_node("c", ui::StackProps{})};
  for (const auto& c : cases) EXPECT_EQ(ui_violation_of(c.document), c.result) << c.name;
}

TEST(GenerativeUiValidationTest, SchemaSubset) {
  const json object_schema = json::parse(
      R"({"type":"object","required":["a","b"],"properties":{"a":{},"b":{}},"additionalProperties":false})");
  struct Case {
    json schema, value;
    std::string result;
  };
  // A missing required field is reported before an extra one. Type integer refuses 3.0, and enum
  // tells 1.0 from 1, although the JSON library's own equality treats those as equal. An unknown
  // type name refuses the value, but a list of types is ignored, so 5 passes. The ban on extra
  // properties has no effect without a properties object, and a schema that is not an object
  // accepts the value. Errors give the full path, such as input.rows[1].name.
  const std::vector<Case> cases = {
      {object_schema, json::parse(R"({"b":1,"c":2})"), "input.a is required"},
      {object_schema, json::parse(R"({"a":1,"b":1,"c":2})"), "input.c is not allowed"},
      {object_schema, json::parse(R"({"a":1,"b":1})"), "valid"},
      {json::parse(R"({"type":"integer"})"), json::parse("3"), "valid"},
      {json::parse(R"({"type":"integer"})"), json::parse("3.0"), "input type mismatch"},
      {json::parse(R"({"type":"integer"})"), json("3"), "input type mismatch"},
      {json::parse(R"({"type":"number"})"), json::parse("3.5"), "valid"},
      {json::parse(R"({"type":"any"})"), json(nullptr), "input type mismatch"},
      {json::parse(R"({"type":["string","null"]})"), json(5), "valid"},
      {json::parse(R"({"enum":[1,"x"]})"), json::parse("1.0"), "input is not an allowed value"},
      {json::parse(R"({"enum":[1,"x"]})"), json::parse("1"), "valid"},
      {json::parse(R"({"enum":[]})"), json(nullptr), "input is not an allowed value"},
      {json::parse(R"({"properties":{"rows":{"items":{"required":["name"]}}}})"),
       json::parse(R"({"rows":[{"name":"a"},{"nam":"b"}]})"), "input.rows[1].name is required"},
      {json::parse(R"({"properties":{"x":{"type":"string"}}})"), json::parse("{}"), "valid"},
      {json::parse(R"({"additionalProperties":false})"), json::parse(R"({"x":1})"), "valid"},
      {json("not a schema"), json(1), "valid"},
  };
  for (const auto& c : cases) {
    auto valid = validate_ui_action_input(c.schema, c.value);
    EXPECT_EQ(valid ? std::string("valid") : valid.error().detail(), c.result) << c.schema.dump() << " " << c.value.dump();
  }
  // Action input is reported under the name input, while this function takes the starting path
  // from its caller, so data.x appears in the message.
  EXPECT_EQ(validate_schema_value(json::parse(R"({"type":"string"})"), json(1), "data.x").error().detail(),
            "data.x type mismatch");
}

TEST(GenerativeUiValidationTest, ActionCatalog) {
  tools::capability::ExecutableToolNodeV1 capability;
  capability.capability_id = "cap";
  capability.capability_version = "1.0";
  capability.schema_hash = "hash";
  // The two copies each change one thing about the matching capability: its availability or its
  // version. The original is left with its default availability, which must count as available for
  // the first case to pass.
  auto review = capability;
  review.availability = tools::capability::CapabilityAvailabilityV1::needs_review("check");
  auto moved = capability;
  moved.capability_version = "2.0";

  // Places the action two levels down, so the check has to walk the tree to reach it.
  auto document_with = [](ui::UiActionV1 action) {
    return ui::UiDocumentV1{ui_node("root", ui::StackProps{}, {ui_node("bar", ui::ActionBarProps{{action}})}), {}};
  };
  // The capability named here is not in the catalog either, so the missing hash message shows that
  // an action's own fields are checked before the lookup.
  auto without_hash = ui_action("a", "unknown");
  without_hash.schema_hash.reset();
  auto without_version = ui_action("a");
  without_version.capability_version.reset();
  struct Case {
    ui::UiDocumentV1 document;
    std::vector<tools::capability::ExecutableToolNodeV1> nodes;
    std::string result;
  };
  // With review listed ahead of the available copy, the action is refused: the first node with the
  // id decides and the search does not go on to a better one. In the stale case the action asks
  // for 1.0 and the catalog offers 2.0. An empty catalog is fine for a document that has no
  // actions.
  const std::vector<Case> cases = {
      {document_with(ui_action("a")), {capability}, "valid"},
      {document_with(without_version), {capability}, "UI action is missing capability version"},
      {document_with(without_hash), {capability}, "UI action is missing schema hash"},
      {document_with(ui_action("a", "other")), {capability}, "UI action capability not found: other"},
      {document_with(ui_action("a")), {review, capability}, "UI action capability is unavailable: cap"},
      {document_with(ui_action("a")), {moved}, "UI action capability binding is stale: cap"},
      {document_with(ui_action("a")), {}, "UI action capability not found: cap"},
      {{ui_node("root", ui::ActionBarProps{}), {}}, {}, "valid"},
  };
  for (const auto& c : cases) {
    auto valid = validate_document_action_catalog(c.document, c.nodes);
    EXPECT_EQ(valid ? std::string("valid") : valid.error().detail(), c.result) << c.result;
  }
}

}  // namespace
}  // namespace orvane::generative_ui
