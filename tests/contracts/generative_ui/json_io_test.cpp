/*
 * Pins how generative UI documents, actions, artifacts and patches are written as JSON text and
 * read back, down to the wording of refusals. Records are read by two routes: deserialize takes an
 * already parsed json value, while deserialize_text walks the raw text and adds a position to its
 * errors. The routes can differ on repeated keys, on which problem is met first and on some
 * messages, so ui_value_error and ui_text_error run one route each. Both return the error detail,
 * or the word "read" on success, which lets a table row expect either outcome.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "contracts/generative_ui/json_io.hpp"

namespace orvane::contracts::generative_ui {
namespace {

using nlohmann::json;

// A node document around one component; `props` as JSON text.
std::string ui_doc_with(const std::string& type, const std::string& props) {
  // Both arguments are pasted in without escaping, so `type` must need none and `props` must
  // itself be valid JSON. For "stack" and "{}" the result is
  // {"root":{"id":"n","type":"stack","props":{}}}, with `children` and `bindings` left to their
  // defaults.
  return R"({"root":{"id":"n","type":")" + type + R"(","props":)" + props + "}}";
}

// The text must be well-formed JSON, since json::parse throws on a syntax error before deserialize
// is reached. Parsing first also loses the input order and all but the last of any repeated keys,
// so tests about those need ui_text_error.
std::string ui_value_error(const std::string& text) {
  auto read = deserialize<UiDocumentV1>(json::parse(text));
  if (read) return "read";
  EXPECT_EQ(read.error().kind(), OrvaneError::Kind::Serialization);
  return read.error().detail();
}

std::string ui_text_error(const std::string& text) {
  auto read = deserialize_text<UiDocumentV1>(text);
  if (read) return "read";
  EXPECT_EQ(read.error().kind(), OrvaneError::Kind::Serialization);
  return read.error().detail();
}

// The message without its " at line L column C".
std::string ui_unlocated(const std::string& message) {
  // Searching from the end finds the reported position even if the message quotes input that
  // contains similar words. The 8 is the length of " column ", so the check demands that only
  // digits follow it up to the end of the message. A message without a position fails the
  // expectation and is returned whole, which shows it in the caller's comparison.
  auto at = message.rfind(" at line ");
  auto column = message.rfind(" column ");
  bool located = at != std::string::npos && column != std::string::npos && column > at &&
                 message.find_first_not_of("0123456789", column + 8) == std::string::npos;
  EXPECT_TRUE(located) << message;
  return located ? message.substr(0, at) : message;
}

// Reads by the text route and writes the record again, so defaults are filled in and keys take
// their declared order. The streamed read.error() is evaluated only when the expectation fails, so
// it is not touched on success.
std::string ui_canonical(const std::string& text) {
  auto read = deserialize_text<UiDocumentV1>(text);
  EXPECT_TRUE(read) << text << ": " << read.error().detail();
  return read ? to_json_text(*read) : "";
}

TEST(GenerativeUiJsonTest, WritesTextsAndSchemasCanonically) {
  UiDocumentV1 doc;
  doc.root.id = "s";
  doc.root.component = SummaryProps{"a\"b\nc\x01" "d/中文", "\\\t"};
  // The schema is free-form JSON whose numbers cover the switch between plain and exponent
  // notation. All of them are floating point, so 1e2 must come out as 100.0 and not as 100.
  doc.bindings.push_back({"b", json::parse(R"({"type":"object","properties":{"x":{"minimum":1e-7,"maximum":1500.0,
      "m":0.001234,"n":1e16,"o":1.234e33,"p":1e2,"q":0.0}},"required":["x"]})"),
                          DataSensitivity::Private, "ref"});
  doc.bindings.push_back({"c", std::nullopt, DataSensitivity::Restricted, "r2"});
  // Record keys follow their declared order, but keys inside the schema come out sorted, since
  // nlohmann::json keeps its objects sorted: `properties`, `required`, `type`. 0.001234 stays
  // plain while 1e-7 keeps its exponent, and 1500.0 stays plain while 1e16 does not. An absent
  // schema is written as null, not left out.
  EXPECT_EQ(to_json_text(doc),
            R"({"root":{"id":"s","type":"summary","props":{"title":"a\"b\nc\u0001d/中文","body":"\\\t"},)"
            R"("children":[]},"bindings":[{"id":"b","schema":{"properties":{"x":{"m":0.001234,"maximum":1500.0,)"
            R"("minimum":1e-7,"n":1e16,"o":1.234e33,"p":100.0,"q":0.0}},"required":["x"],"type":"object"},)"
            R"("sensitivity":"private","dataRef":"ref"},{"id":"c","schema":null,"sensitivity":"restricted",)"
            R"("dataRef":"r2"}]})");
}

// Unlike the optional fields of bindings and artifacts, which are written as null, these two keys
// disappear when unset.
TEST(GenerativeUiJsonTest, ActionsLeaveOutAbsentVersionAndHash) {
  UiActionV1 action{"a", "Run", "cap", std::nullopt, std::nullopt, ActionStyle::Primary, true};
  EXPECT_EQ(to_json_text(action),
            R"({"id":"a","label":"Run","capabilityId":"cap","style":"primary","requiresConfirmation":true})");
  action.capability_version = "1.0";
  action.schema_hash = "h";
  action.style = ActionStyle::Destructive;
  EXPECT_EQ(to_json_text(action), R"({"id":"a","label":"Run","capabilityId":"cap","capabilityVersion":"1.0",)"
                                  R"("schemaHash":"h","style":"destructive","requiresConfirmation":true})");
  auto back = deserialize_text<UiActionV1>(to_json_text(action));
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(*back, action);
  // On reading, null and a missing key both mean absent: the version is given as null and the hash
  // is left out. A missing `style` falls back to Primary, but `requiresConfirmation` has no
  // default.
  auto minimal = deserialize<UiActionV1>(json::parse(R"({"id":"a","label":"L","capabilityId":"c",
      "capabilityVersion":null,"requiresConfirmation":false})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->capability_version);
  EXPECT_EQ(minimal->style, ActionStyle::Primary);
}

TEST(GenerativeUiJsonTest, RoundTripsToDeclaredOrderWithDefaults) {
  struct Case {
    std::string type, props, written;
  };
  // Props may be an object or an array in declared field order. In an object a missing optional
  // key reads as null, as with the table's `title`. In an array the place of an optional value
  // must be filled, if only with null, while trailing fields that have defaults may be dropped:
  // ["L","V",null] leaves out the kpi's `tone` and gets "neutral". An enum may also be a map with
  // its name as the single key, holding null or, from text, an empty object.
  const std::vector<Case> cases = {
      {"grid", R"({"columns":3})", R"({"columns":3,"gap":"medium"})"},
      {"stack", "{}", R"({"direction":"vertical","gap":"medium"})"},
      {"stack", "[]", R"({"direction":"vertical","gap":"medium"})"},
      {"tabs", R"({"labels":["a"]})", R"({"labels":["a"],"defaultIndex":0})"},
      {"text", R"({"text":"t"})", R"({"text":"t","tone":"primary","style":"body"})"},
      {"kpi", R"(["L","V",null])", R"({"label":"L","value":"V","change":null,"tone":"neutral"})"},
      {"kpi", R"({"value":"V","label":"L","change":null})", R"({"label":"L","value":"V","change":null,"tone":"neutral"})"},
      {"table", R"({"bindingId":"b","columns":[{"key":"k","label":"K"}]})",
       R"({"title":null,"bindingId":"b","columns":[{"key":"k","label":"K","align":"start"}],"pageSize":20})"},
      {"chart", R"({"title":"c","bindingId":"b","xKey":"x","series":[{"key":"y","label":"Y"}]})",
       R"({"title":"c","bindingId":"b","xKey":"x","series":[{"key":"y","label":"Y","color":null}],"variant":"line"})"},
      {"risk_card", R"({"title":"t","detail":"d","evidenceRef":null})",
       R"({"title":"t","detail":"d","severity":"medium","evidenceRef":null})"},
      {"risk_card", R"({"title":"t","detail":"d","severity":{"high":null}})",
       R"({"title":"t","detail":"d","severity":"high","evidenceRef":null})"},
      {"risk_card", R"({"title":"t","detail":"d","severity":{"critical":{}}})",
       R"({"title":"t","detail":"d","severity":"critical","evidenceRef":null})"},
      {"form", R"({"actionId":"a","submitLabel":"Go"})", R"({"title":null,"actionId":"a","submitLabel":"Go"})"},
      {"input", R"({"name":"n","label":"L","required":true})",
       R"({"name":"n","label":"L","placeholder":null,"inputType":"text","required":true})"},
      {"input", R"(["n","L",null,"date",false])",
       R"({"name":"n","label":"L","placeholder":null,"inputType":"date","required":false})"},
      {"artifact_gallery", R"(["T","b"])", R"({"title":"T","bindingId":"b"})"},
      {"step_detail", R"({"title":"t","detail":"d","status":"waiting_approval"})",
       R"({"title":"t","detail":"d","status":"waiting_approval"})"},
      {"progress", R"({"label":"p","value":255})", R"({"label":"p","value":255,"detail":null})"},
      {"action_bar", R"({"actions":[]})", R"({"actions":[]})"},
      {"select", R"({"name":"n","label":"L","options":[["v","V"]],"required":false})",
       R"({"name":"n","label":"L","options":[{"value":"v","label":"V"}],"required":false})"},
  };
  for (const auto& c : cases) {
    // The first pass takes loose input to its canonical form. The second feeds that form back in
    // and must reproduce it, which shows that writing is stable and that nulls and filled-in
    // defaults are accepted as input.
    std::string written = ui_canonical(ui_doc_with(c.type, c.props));
    EXPECT_EQ(written, R"({"root":{"id":"n","type":")" + c.type + R"(","props":)" + c.written +
                           R"(,"children":[]},"bindings":[]})")
        << c.type << " " << c.props;
    EXPECT_EQ(ui_canonical(written), written) << "written text reads back to an equal record";
  }

  // Keys in any order and whitespace between tokens.
  const std::string scrambled = "{ \"bindings\" : [ ],\n \"root\" : { \"children\" : [ ] , \"props\" : "
                                "{ \"columns\" : 3 } , \"id\" : \"g\" , \"type\" : \"grid\" } }";
  EXPECT_EQ(ui_canonical(scrambled),
            R"({"root":{"id":"g","type":"grid","props":{"columns":3,"gap":"medium"},"children":[]},"bindings":[]})");
  // Both routes must build the same record, although the parsed value has already lost the
  // scrambled key order.
  auto from_value = deserialize<UiDocumentV1>(json::parse(scrambled));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *deserialize_text<UiDocumentV1>(scrambled));
  // The document itself may be an array too: the single element is `root`, and the left-out
  // `bindings` defaults to an empty list.
  auto positional = deserialize<UiDocumentV1>(json::parse(R"([{"id":"g","type":"grid","props":{"columns":3}}])"));
  ASSERT_TRUE(positional) << positional.error().detail();
  EXPECT_EQ(*positional, *from_value);
}

TEST(GenerativeUiJsonTest, WritesArtifactsWithAllFifteenKeys) {
  UiArtifactV1 artifact;
  artifact.id = "art";
  artifact.session_id = "s";
  artifact.title = "T";
  artifact.status = UiArtifactStatus::Ready;
  // This is the largest unsigned 64-bit value, 2^64 - 1. It would lose digits if writing went
  // through a double and would turn negative through a signed integer.
  artifact.sequence = 18446744073709551615ull;
  artifact.document_hash = "h";
  artifact.document.root = {"r", StackProps{}, {}};
  artifact.created_at = "c";
  artifact.updated_at = "u";
  EXPECT_EQ(to_json_text(artifact),
            R"({"id":"art","ownerUserId":null,"sessionId":"s","messageId":null,"executionId":null,)"
            R"("workflowId":null,"schemaVersion":1,"title":"T","summary":null,"status":"ready",)"
            R"("sequence":18446744073709551615,"documentHash":"h","document":{"root":{"id":"r","type":"stack",)"
            R"("props":{"direction":"vertical","gap":"medium"},"children":[]},"bindings":[]},)"
            R"("createdAt":"c","updatedAt":"u"})");
  // Enum names match by exact case, so "archived" reads and "Ready" is refused with the list of
  // accepted names.
  EXPECT_EQ(*deserialize<UiArtifactStatus>(json("archived")), UiArtifactStatus::Archived);
  EXPECT_EQ(deserialize<UiArtifactStatus>(json("Ready")).error().detail(),
            "unknown variant `Ready`, expected one of `draft`, `ready`, `failed`, `archived`");
}

// Wording for the parsed route, where messages carry no position. "invalid value" marks an integer
// outside the target's range, "invalid type" the wrong kind of JSON value. Expected names are
// joined with "or" when there are two and listed after "one of" when there are more.
TEST(GenerativeUiJsonTest, ParsedValueMessages) {
  std::string all_types = "one of `grid`, `stack`, `tabs`, `text`, `kpi`, `chart`, `table`, `filter`, "
                          "`exception_list`, `summary`, `risk_card`, `comparison`, `evidence_viewer`, "
                          "`document_preview`, `progress`, `timeline`, `step_detail`, `approval_card`, "
                          "`artifact_gallery`, `form`, `input`, `select`, `action_bar`";
  struct Case {
    std::string text, error;
  };
  // Range limits are probed at the edge: 256 is refused for u8, and for u16 65535 reads while
  // 65536 does not. 3.0 is refused for an integer field although it has no fraction. A missing key
  // is reported only after the present ones have been read, so the root without `id` still reports
  // its child's `bad`. Unknown keys on a node get no list of expected names, unlike those on the
  // document, props, bindings and actions. A binding's `sensitivity` given as {"public":{}} is
  // refused here, while null inside such a map is accepted for `gap`.
  const std::vector<Case> cases = {
      {R"({"root":{"id":"n","type":"stack","props":{},"style":"x"}})", "unknown field `style`"},
      {R"({"root":{"id":"n","type":"stack","props":{}},"x":1})", "unknown field `x`, expected `root` or `bindings`"},
      {ui_doc_with("Grid", "{}"), "unknown variant `Grid`, expected " + all_types},
      {R"({"root":{"id":"n","type":5,"props":{}}})", "invalid type: integer `5`, expected string or map"},
      {R"({"root":{"children":[]}})", "missing field `id`"},
      {R"({"root":{"id":"n","props":{}}})", "missing field `type`"},
      {R"({"root":{"id":"n","type":"kpi"}})", "missing field `props`"},
      {R"({"root":{"id":7,"type":"stack","props":{}}})", "invalid type: integer `7`, expected a string"},
      {R"({"root":[]})", "invalid type: sequence, expected struct UiNodeV1"},
      {R"({"bindings":[]})", "missing field `root`"},
      {R"({"root":{"id":"n","type":"stack","props":{},"children":null}})", "invalid type: null, expected a sequence"},
      {R"({"root":{"type":"stack","props":{},"children":[{"id":"c","type":"stack","props":{},"bad":1}]}})",
       "unknown field `bad`"},
      {ui_doc_with("grid", R"({"columns":256})"), "invalid value: integer `256`, expected u8"},
      {ui_doc_with("grid", R"({"columns":-1})"), "invalid value: integer `-1`, expected u8"},
      {ui_doc_with("grid", R"({"columns":3.0})"), "invalid type: floating point `3.0`, expected u8"},
      {ui_doc_with("grid", R"({"columns":"3"})"), "invalid type: string \"3\", expected u8"},
      {ui_doc_with("grid", R"({"width":1,"columns":1})"), "unknown field `width`, expected `columns` or `gap`"},
      {ui_doc_with("grid", R"({"gap":"medium"})"), "missing field `columns`"},
      {ui_doc_with("grid", R"({"columns":1,"gap":null})"), "invalid type: null, expected string or map"},
      {ui_doc_with("grid", R"({"columns":1,"gap":"Medium"})"),
       "unknown variant `Medium`, expected one of `small`, `medium`, `large`"},
      {ui_doc_with("grid", R"({"columns":1,"gap":{"large":null}})"), "read"},
      {ui_doc_with("grid", R"({"columns":1,"gap":{"a":null,"b":null}})"),
       "invalid value: map, expected map with a single key"},
      {ui_doc_with("grid", R"({"columns":1,"gap":{"large":1}})"), "invalid type: integer `1`, expected unit variant"},
      {ui_doc_with("stack", R"({"direction":"row"})"), "unknown variant `row`, expected `vertical` or `horizontal`"},
      {ui_doc_with("kpi", R"({"label":"L","value":12})"), "invalid type: integer `12`, expected a string"},
      {ui_doc_with("kpi", "\"x\""), "invalid type: string \"x\", expected struct KpiProps"},
      {ui_doc_with("tabs", R"({"labels":[],"defaultIndex":-1})"), "invalid value: integer `-1`, expected usize"},
      {ui_doc_with("table", R"({"bindingId":"b","columns":[],"pageSize":65536})"),
       "invalid value: integer `65536`, expected u16"},
      {ui_doc_with("table", R"({"bindingId":"b","columns":[],"pageSize":65535})"), "read"},
      {ui_doc_with("chart", "{}"), "missing field `title`"},
      {ui_doc_with("chart", R"({"title":"t","bindingId":"b","xKey":"x","series":[{"key":"k","label":"l","colour":"#fff"}]})"),
       "unknown field `colour`, expected one of `key`, `label`, `color`"},
      {ui_doc_with("input", R"({"name":"n","label":"L","inputType":"text"})"), "missing field `required`"},
      {ui_doc_with("input", R"({"name":"n","label":"L","required":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {ui_doc_with("step_detail", R"({"title":"t","detail":"d","status":"waiting-approval"})"),
       "unknown variant `waiting-approval`, expected one of `pending`, `running`, `completed`, `failed`, "
       "`waiting_approval`"},
      {ui_doc_with("action_bar", R"({"actions":[{"id":"a","label":"L","capabilityId":"c","requiresConfirmation":true,"x":1}]})"),
       "unknown field `x`, expected one of `id`, `label`, `capabilityId`, `capabilityVersion`, `schemaHash`, "
       "`style`, `requiresConfirmation`"},
      {ui_doc_with("action_bar", R"({"actions":[{"id":"a","label":"L","capabilityId":"c"}]})"),
       "missing field `requiresConfirmation`"},
      {ui_doc_with("timeline", R"({"title":"t"})"), "missing field `bindingId`"},
      {ui_doc_with("evidence_viewer", "null"), "invalid type: null, expected struct EvidenceViewerProps"},
      {R"({"root":{"id":"n","type":"stack","props":{}},"bindings":[{"id":"b","dataRef":"d"}]})",
       "missing field `sensitivity`"},
      {R"({"root":{"id":"n","type":"stack","props":{}},"bindings":[{"id":"b","sensitivity":"secret","dataRef":"d"}]})",
       "unknown variant `secret`, expected one of `public`, `private`, `restricted`"},
      {R"({"root":{"id":"n","type":"stack","props":{}},"bindings":[{"id":"b","sensitivity":"public","dataRef":"d","x":1}]})",
       "unknown field `x`, expected one of `id`, `schema`, `sensitivity`, `dataRef`"},
      {R"({"root":{"id":"n","type":"stack","props":{}},"bindings":[{"id":"b","sensitivity":{"public":{}},"dataRef":"d"}]})",
       "invalid type: map, expected unit variant"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_value_error(c.text), c.error) << c.text;
}

TEST(GenerativeUiJsonTest, ArrayFormsByWhereTheyAreRead) {
  struct Case {
    std::string text, value_error, text_error;  // text_error without its position
  };
  // The length in a "too short" message is the index of the first field that has neither a value
  // nor a default. ["n","L",null] therefore reports 4, not 3: `inputType` at index 3 is defaulted
  // and `required` at index 4 is missing. Arrays that are too long differ by place: the document
  // and its bindings say "fewer elements in array" from a parsed value and "trailing characters"
  // from text, while props arrays give the same message on both routes.
  const std::vector<Case> cases = {
      {ui_doc_with("kpi", R"(["L","V"])"), "invalid length 2, expected struct KpiProps with 4 elements",
       "invalid length 2, expected struct KpiProps with 4 elements"},
      {ui_doc_with("input", R"(["n","L",null])"), "invalid length 4, expected struct InputProps with 5 elements",
       "invalid length 4, expected struct InputProps with 5 elements"},
      {ui_doc_with("input", R"(["n","L",null,"text"])"), "invalid length 4, expected struct InputProps with 5 elements",
       "invalid length 4, expected struct InputProps with 5 elements"},
      {ui_doc_with("risk_card", R"(["t","d"])"), "invalid length 3, expected struct RiskCardProps with 4 elements",
       "invalid length 3, expected struct RiskCardProps with 4 elements"},
      {ui_doc_with("artifact_gallery", R"(["t"])"),
       "invalid length 1, expected struct ArtifactGalleryProps with 2 elements",
       "invalid length 1, expected struct ArtifactGalleryProps with 2 elements"},
      {ui_doc_with("artifact_gallery", R"(["t","b","x"])"), "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected 2 elements in sequence"},
      {ui_doc_with("action_bar", R"([[],[]])"), "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected 1 element in sequence"},
      {ui_doc_with("action_bar", R"([])"), "invalid length 0, expected struct ActionBarProps with 1 element",
       "invalid length 0, expected struct ActionBarProps with 1 element"},
      {"[]", "invalid length 0, expected struct UiDocumentV1 with 2 elements",
       "invalid length 0, expected struct UiDocumentV1 with 2 elements"},
      {R"([{"id":"n","type":"stack","props":{}},[],[]])", "invalid length 3, expected fewer elements in array",
       "trailing characters"},
      {R"([{"id":"n","type":"stack","props":{}},[["b",null,"public","d",1]]])",
       "invalid length 5, expected fewer elements in array", "trailing characters"},
      {R"([{"id":"n","type":"stack","props":{}},[["b",null,"public"]]])",
       "invalid length 3, expected struct DataBindingV1 with 4 elements",
       "invalid length 3, expected struct DataBindingV1 with 4 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui_value_error(c.text), c.value_error) << c.text;
    EXPECT_EQ(ui_unlocated(ui_text_error(c.text)), c.text_error) << c.text;
  }
}

TEST(GenerativeUiJsonTest, TextReadingKeepsOrderRepeatsAndDepth) {
  // A repeated key is refused from text, while the parsed value keeps the last.
  const std::string twice = R"({"root":{"id":"a","id":"b","type":"stack","props":{}}})";
  EXPECT_EQ(ui_unlocated(ui_text_error(twice)), "duplicate field `id`");
  // The parsed route cannot notice the repetition, because json::parse has already replaced "a"
  // with "b".
  EXPECT_EQ(deserialize<UiDocumentV1>(json::parse(twice))->root.id, "b");
  EXPECT_EQ(ui_unlocated(ui_text_error(ui_doc_with("text", R"({"text":"t","tone":"muted","tone":"muted"})"))),
            "duplicate field `tone`");
  EXPECT_EQ(ui_unlocated(ui_text_error(R"({"root":{"id":"a","type":"stack","type":"grid","props":{}}})")),
            "duplicate field `type`");

  // The first problem in input order wins: here the unknown key before the missing one.
  EXPECT_EQ(ui_unlocated(ui_text_error(ui_doc_with("grid", R"({"gapp":1})"))),
            "unknown field `gapp`, expected `columns` or `gap`");

  // Builds `depth` stack nodes, each the only child of the one before. A node adds two levels, its
  // object and its `children` array, and the document adds one, so chain(60) nests 121 levels and
  // reads while chain(64) nests 129 and is refused by the text route.
  auto chain = [](int depth) {
    std::string text = R"({"root":)";
    for (int i = 0; i < depth; ++i)
      text += R"({"id":"n)" + std::to_string(i) + R"(","type":"stack","props":{},"children":[)";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text + "}";
  };
  EXPECT_EQ(ui_unlocated(ui_text_error(chain(64))), "recursion limit exceeded");
  EXPECT_EQ(ui_text_error(chain(60)), "read");  // deep, but left to the document rules

  const std::string binding = R"({"root":{"id":"n","type":"stack","props":{}},"bindings":[{"id":"b","sensitivity":5,"dataRef":"d"}]})";
  // The routes word the same mistake differently: text reading refuses the number without
  // describing it, while the parsed value is named with its type.
  EXPECT_EQ(ui_unlocated(ui_text_error(binding)), "expected value");
  EXPECT_EQ(ui_value_error(binding), "invalid type: integer `5`, expected string or map");

  // Positions count lines and columns from 1.
  EXPECT_EQ(ui_text_error("{\"root\":\n  {\"id\":1}}"), "invalid type: integer `1`, expected a string at line 2 column 9");

  // Syntax errors are reported where the walk reaches them, after earlier problems.
  EXPECT_EQ(ui_unlocated(ui_text_error(R"({"x":1, )")), "unknown field `x`, expected `root` or `bindings`");
  // The document before the stray `x` is complete and valid, so reading must go on to the end of
  // the input instead of stopping at the closing brace.
  EXPECT_NE(ui_text_error(R"({"root":{"id":"n","type":"stack","props":{}}} x)"), "read");
  EXPECT_EQ(ui_unlocated(ui_text_error(R"({"root":{"id":"n","type":"stack","props":{}}} x)")), "trailing characters");
  // Truncated and empty input must fail, but the exact message is deliberately left open.
  EXPECT_NE(ui_text_error(R"({"root":{"id":"n","type":"stack","props":{)"), "read");
  EXPECT_NE(ui_text_error(""), "read");
}

TEST(GenerativeUiJsonTest, PatchesAndOperations) {
  // Runs the parsed route for patches, with the same "read" convention as the document helpers.
  auto patch_error = [](const std::string& text) {
    auto read = deserialize<UiArtifactPatchV1>(json::parse(text));
    return read ? std::string("read") : read.error().detail();
  };
  // `op` is pasted between the array brackets, so a comma-separated list of operations works as
  // well as a single one.
  auto with_op = [](const std::string& op) {
    return R"({"artifactId":"a","baseHash":"h","sequence":1,"operations":[)" + op + "]}";
  };
  struct Case {
    std::string text, error;
  };
  // An operation is an object tagged by `op`, or an array that starts with the tag. Array lengths
  // leave the tag out, so ["remove_node"] reports 0. Operation objects ignore unknown keys:
  // `extra` is accepted, and a misspelt `nodeId` shows up only as a missing `node_id`. Nodes and
  // bindings inside an operation stay strict about their keys. Two other results differ from
  // reading a document directly: {"public":{}} is accepted as a sensitivity, and a document array
  // that is too long reports "expected 2 elements in sequence". Operation keys are snake_case,
  // while the patch's own are camelCase.
  const std::vector<Case> cases = {
      {with_op(R"({"op":"remove_node","node_id":"n","extra":1})"), "read"},
      {R"({"artifactId":"a","baseHash":"h","sequence":-1,"operations":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"artifactId":"a","baseHash":"h","sequence":2.5,"operations":[]})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"artifactId":"a","baseHash":"h","sequence":"1","operations":[]})",
       "invalid type: string \"1\", expected u64"},
      {R"({"artifactId":"a","baseHash":"h","sequence":18446744073709551615,"operations":[]})", "read"},
      {with_op(R"(["remove_node"])"),
       "invalid length 0, expected struct variant UiPatchOperationV1::RemoveNode with 1 element"},
      {with_op(R"(["replace_node","n"])"),
       "invalid length 1, expected struct variant UiPatchOperationV1::ReplaceNode with 2 elements"},
      {with_op(R"(["remove_node","n","m"])"), "invalid length 2, expected 1 element in sequence"},
      {with_op(R"(["remove_node","n"])"), "read"},
      {with_op("[]"), "missing field `op`"},
      {with_op(R"({"node_id":"n"})"), "missing field `op`"},
      {with_op(R"("remove_node")"), "invalid type: string \"remove_node\", expected internally tagged enum "
                                    "UiPatchOperationV1"},
      {with_op(R"({"op":"remove-node","node_id":"n"})"),
       "unknown variant `remove-node`, expected one of `replace_document`, `replace_node`, `remove_node`, "
       "`append_child`, `set_binding`, `remove_binding`"},
      {with_op(R"({"op":"replace_node","nodeId":"n","node":{"id":"n","type":"stack","props":{}}})"),
       "missing field `node_id`"},
      {with_op(R"({"op":"append_child","node":{"id":"n","type":"stack","props":{}}})"), "missing field `parent_id`"},
      {with_op(R"({"op":"append_child","parent_id":"p","node":{"id":"n","type":"stack","props":{},"style":1}})"),
       "unknown field `style`"},
      {with_op(R"({"op":"set_binding","binding":{"id":"b","sensitivity":"public","dataRef":"d","x":1}})"),
       "unknown field `x`, expected one of `id`, `schema`, `sensitivity`, `dataRef`"},
      {with_op(R"({"op":"set_binding","binding":{"id":"b","sensitivity":{"public":{}},"dataRef":"d"}})"), "read"},
      {with_op(R"({"op":"replace_document","document":[{"id":"n","type":"stack","props":{}},[],[]]})"),
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"artifactId":"a","baseHash":"h","sequence":1,"operations":[],"x":1})",
       "unknown field `x`, expected one of `artifactId`, `baseHash`, `sequence`, `operations`"},
      {R"({"artifactId":"a","sequence":1,"operations":[]})", "missing field `baseHash`"},
      {R"(["a","h",1])", "invalid length 3, expected struct UiArtifactPatchV1 with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_error(c.text), c.error) << c.text;

  // The first operation puts `op` after `node`, so the reader must cope with fields that arrive
  // before the tag saying what they mean. The second uses the array form, which shows that both
  // forms can be mixed in one patch.
  auto read = deserialize_text<UiArtifactPatchV1>(with_op(
      R"({"node":{"id":"x","type":"stack","props":{}},"op":"append_child","parent_id":"root"},)"
      R"(["set_binding",{"id":"b","sensitivity":"public","dataRef":"d"}],{"op":"remove_binding","binding_id":"b"})"));
  ASSERT_TRUE(read) << read.error().detail();
  ASSERT_EQ(read->operations.size(), 3u);
  // std::get throws if another alternative is held, so these lines check the chosen operation as
  // well as its fields. The size assertion above must come first, since it guards the indexing.
  const auto& append = std::get<UiPatchOperationV1::AppendChild>(read->operations[0].operation);
  EXPECT_EQ(append.parent_id, "root");
  EXPECT_EQ(append.node.id, "x");
  EXPECT_EQ(std::get<UiPatchOperationV1::SetBinding>(read->operations[1].operation).binding.data_ref, "d");
  EXPECT_EQ(std::get<UiPatchOperationV1::RemoveBinding>(read->operations[2].operation).binding_id, "b");
  // Unknown keys are ignored in an operation, but a repeated known key is still refused when
  // reading from text.
  EXPECT_EQ(ui_unlocated(deserialize_text<UiArtifactPatchV1>(
                          with_op(R"({"op":"remove_node","node_id":"a","node_id":"b"})")).error().detail()),
            "duplicate field `node_id`");
}

}  // namespace
}  // namespace orvane::contracts::generative_ui
