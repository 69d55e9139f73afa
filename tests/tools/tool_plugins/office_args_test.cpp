// The Office tools' pure parts: the officecli argument vector, the batch
// operations check and its depth, the engine route and the validation count.
#include <gtest/gtest.h>

#include "tools/tool_plugins/office_args.hpp"
#include "tools/tool_plugins/office_tools.hpp"

namespace {

namespace tp = orvane::tools::tool_plugins;
using nlohmann::json;
using Args = std::vector<std::string>;

// Success is turned into a plain word, so arguments that are wrongly accepted show up as a text
// mismatch instead of a read of an error that is not there.
std::string officecli_error(const json& arguments) {
  auto args = tp::officecli_args(arguments);
  return args ? "success" : args.error().display();
}

TEST(OfficeCliArgsTest, CommandTextsSplitAsAShellWouldWithoutExpanding) {
  struct Case {
    std::string command;
    Args args;
  };
  // The rules behind the rows: a backslash is literal in single quotes; in double quotes it
  // escapes a quote but stays before an ordinary letter such as q; outside quotes it escapes a
  // space and stays before x or at the end. Adjacent quoted and bare parts join into one argument,
  // and "" gives an empty one. A first word whose last path part is officecli, in any case and
  // with or without .exe, is dropped once.
  const std::vector<Case> cases = {
      {R"(officecli view "My File.docx" --json)", {"view", "My File.docx", "--json"}},
      {"/opt/x/OFFICECLI.EXE view a.docx", {"view", "a.docx"}},
      {"  OfficeCli   view\ta.docx  ", {"view", "a.docx"}},
      {R"(view 'a\b')", {"view", R"(a\b)"}},
      {R"(view "a\"b")", {"view", "a\"b"}},
      {R"(view "a\qb")", {"view", R"(a\qb)"}},
      {R"(view "")", {"view", ""}},
      {R"(view My\ File.docx)", {"view", "My File.docx"}},
      {R"(view a"b c"'d')", {"view", "ab cd"}},
      {R"(view a\)", {"view", R"(a\)"}},
      {R"(view a\x)", {"view", R"(a\x)"}},
      {"view $HOME *.docx # not a comment", {"view", "$HOME", "*.docx", "#", "not", "a", "comment"}},
      {"view\u3000報告.docx", {"view", "報告.docx"}},
      {"officecli officecli view", {"officecli", "view"}},
      {"officecli-x view", {"officecli-x", "view"}},
      {"/opt/officecli/ view", {"view"}},
  };
  for (const auto& c : cases) {
    auto args = tp::parse_officecli_command(c.command);
    // An ASSERT and not an EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(args) << c.command << ": " << args.error().display();
    EXPECT_EQ(*args, c.args) << c.command;
  }
  EXPECT_EQ(tp::parse_officecli_command(R"(view "x)").error().display(),
            "非法输入: office_runtime_command_unterminated_quote");
  EXPECT_EQ(tp::parse_officecli_command("view 'x").error().display(),
            "非法输入: office_runtime_command_unterminated_quote");
  // The program name is dropped and nothing is left, which is an error and not an empty argument
  // vector.
  EXPECT_EQ(tp::parse_officecli_command("officecli").error().display(), "非法输入: office_runtime_command_empty");
}

TEST(OfficeCliArgsTest, ANonEmptyArgvWinsAndIsTakenAsItStands) {
  // Items of argv are neither trimmed nor split, so " view " and the empty item survive; just the
  // leading program name is dropped. The command beside it is ignored.
  EXPECT_EQ(tp::officecli_args({{"argv", {"officecli", " view ", ""}}, {"command", "validate x"}}).value(),
            (Args{" view ", ""}));
  // An empty array and a null both count as no argv, so command is used. An argv with a wrong
  // type, or with an item that is not a string, is an error.
  EXPECT_EQ(tp::officecli_args({{"argv", json::array()}, {"command", "validate x"}}).value(), (Args{"validate", "x"}));
  EXPECT_EQ(tp::officecli_args({{"argv", nullptr}, {"command", "validate x"}}).value(), (Args{"validate", "x"}));
  EXPECT_EQ(officecli_error({{"argv", {1}}}), "非法输入: office_runtime_argv_must_be_string_array");
  EXPECT_EQ(officecli_error({{"argv", "view"}}), "非法输入: office_runtime_argv_must_be_string_array");
  EXPECT_EQ(officecli_error({{"argv", {"OFFICECLI"}}}), "非法输入: office_runtime_command_empty");
  // The ideographic space U+3000 counts as white space, so this command is blank and reported as
  // missing, the same as no command at all.
  EXPECT_EQ(officecli_error({{"command", " \u3000 "}}), "非法输入: 缺少 command");
  EXPECT_EQ(officecli_error(json::object()), "非法输入: 缺少 command");
}

TEST(OfficeOperationsTest, CountCommandMembersAndDepthAreCheckedInOrder) {
  auto check = [](const json& operations) {
    // get_ref throws when the value is not an array, so each case below has to pass one.
    auto checked = tp::validate_office_operations(operations.get_ref<const json::array_t&>());
    return checked ? std::string("ok") : checked.error().display();
  };
  // The members from and to hold a number and a boolean here: known member names are accepted
  // without being limited to strings.
  const json set = {{"command", "set"}, {"path", "/p[1]"}, {"from", 3}, {"to", true}};
  // Both ends of the count are tested: 1 to 500 operations are allowed, so 501 and an empty list
  // fail with the same code.
  EXPECT_EQ(check(json(std::vector<json>(500, set))), "ok");
  EXPECT_EQ(check(json(std::vector<json>(501, set))), "非法输入: office_operations_count_invalid");
  EXPECT_EQ(check(json::array()), "非法输入: office_operations_count_invalid");
  EXPECT_EQ(check({set, "x"}), "非法输入: office_operation_must_be_object");
  EXPECT_EQ(check({{{"command", "Set"}}}), "非法输入: office_operation_command_invalid");
  EXPECT_EQ(check({{{"path", "/"}}}), "非法输入: office_operation_command_invalid");
  EXPECT_EQ(check({{{"command", "add"}, {"style", "x"}}}), "非法输入: office_operation_field_invalid");
  // Both operations are wrong, and the first one's field error is reported. Operations are checked
  // one after another, each completely, and not all commands before all fields.
  EXPECT_EQ(check({{{"command", "add"}, {"style", "x"}}, {{"command", "Set"}}}),
            "非法输入: office_operation_field_invalid");

  // Wraps the value once per level, in an object on even rounds and an array on odd ones, so both
  // kinds of container must be counted. Two levels, for example, give [{"k":"leaf"}].
  auto nested = [](int levels, json value = "leaf") {
    for (int i = 0; i < levels; ++i) value = i % 2 ? json::array({value}) : json{{"k", value}};
    return value;
  };
  // Depth is the number of steps from the outer value to the deepest one, added to the start depth
  // passed in. A bare string is 0 and {"a":{}} is 1, so an empty container counts no more than a
  // leaf.
  EXPECT_EQ(tp::serialized_depth(nested(16), 0), 16u);
  EXPECT_EQ(tp::serialized_depth(json{{"a", json::object()}}, 0), 1u);
  EXPECT_EQ(tp::serialized_depth("x", 0), 0u);
  // A props value 16 levels deep is the last one accepted; 17 is refused.
  EXPECT_EQ(check({{{"command", "add"}, {"props", nested(16)}}}), "ok");
  EXPECT_EQ(check({{{"command", "add"}, {"props", nested(17)}}}), "非法输入: office_operation_too_deep");
  EXPECT_EQ(tp::serialized_depth(nested(16, json::object()), 0), 16u);
  // Ending in an empty array instead of a string does not push the same 16 levels over the limit.
  EXPECT_EQ(check({{{"command", "add"}, {"props", nested(16, json::array())}}}), "ok");
}

TEST(OfficeRouteTest, TheFirstMatchingRowDecides) {
  auto route = [](const json& args, bool ready = true) { return tp::office_engine_route(args, ready, "1.0.141"); };
  // Meets each condition of the Python writer's row, with itemCount exactly at its minimum of 20.
  // The cases below change one member at a time to show that every one is needed.
  const json bulk = {{"format", "docx"}, {"operation", "bulk_template"}, {"hasTemplate", true}, {"itemCount", 20}};
  EXPECT_EQ(route(bulk).value(),
            json::parse(R"({"engine":"managed_python_office","finalValidationTool":"orvane.office.officecli",
              "mustNotInstallDependenciesDuringTask":true,"officecliVersion":"1.0.141","pythonOfficeReady":true,
              "reason":"High-volume template expansion is the only default Python Office writer path.",
              "tool":"managed_python"})"));
  const std::string office_default =
      "OfficeCLI is the default writer, editor, inspector, renderer, and validator for user-facing Office files.";
  // 19 is one below the minimum. The other three have the wrong type: 20.0 is a floating-point
  // number, "20" and "true" are strings. None is converted, and none is an error; the request
  // falls to the OfficeCLI default.
  for (const json& variant : {json{{"itemCount", 19}}, json{{"itemCount", 20.0}}, json{{"itemCount", "20"}},
                              json{{"hasTemplate", "true"}}}) {
    json args = bulk;
    args.update(variant);
    auto row = route(args).value();
    EXPECT_EQ(row["tool"], "orvane.office.officecli") << variant.dump();
    EXPECT_EQ(row["reason"], office_default);
  }
  // The same request without a ready Python runtime goes to OfficeCLI, so the route never names an
  // engine that was reported as not ready.
  EXPECT_EQ(route(bulk, false).value()["pythonOfficeReady"], false);
  EXPECT_EQ(route(bulk, false).value()["engine"], "officecli");
  // data_transform has its own reader for xlsx only; for pptx the default row answers.
  EXPECT_EQ(route({{"format", "xlsx"}, {"operation", "data_transform"}}).value()["tool"], "orvane.doc_ai.xlsx_read");
  EXPECT_EQ(route({{"format", "pptx"}, {"operation", "data_transform"}}).value()["tool"], "orvane.office.officecli");
  EXPECT_EQ(route({{"format", " docx "}, {"operation", "edit"}}).value()["engine"], "officecli");
  // All other bulk conditions still hold, but a PDF never reaches the Python writer: the format
  // decides before the operation does.
  json pdf_bulk = bulk;
  pdf_bulk["format"] = "pdf";
  EXPECT_EQ(route(pdf_bulk).value()["reason"], "OfficeCLI owns PDF rendering and final delivery validation.");
  EXPECT_EQ(route({{"format", "pdf"}, {"operation", "ocr"}}).value()["tool"], "orvane.doc_ai.pdf_smart_read");
  EXPECT_EQ(route({{"format", "pdf"}, {"operation", "inspect"}}).value()["reason"],
            "PDF text extraction is read-only and uses the prepared PDFium/OCR pipeline.");
  // The format is trimmed, as " docx " shows above, but its case is not folded, so DOCX is
  // refused.
  EXPECT_EQ(route({{"format", "DOCX"}, {"operation", "edit"}}).error().display(),
            "非法输入: unsupported Office routing request");
  // Both members are missing here and format is the one reported, so it is checked first.
  EXPECT_EQ(route(json::object()).error().display(), "非法输入: 缺少 format");
  EXPECT_EQ(route({{"format", "docx"}}).error().display(), "非法输入: 缺少 operation");
}

TEST(OfficeValidationCountTest, ErrorsThenErrorCountThenData) {
  // An errors array wins by its length, so [1,2] gives 2 despite an errorCount of 9. Otherwise
  // errorCount counts if it is a non-negative integer; 2.0, -1 and "3" do not qualify. Last comes
  // data, searched by the same rules at any depth shown here, so "3" beside data with errorCount 4
  // gives 4. Nothing usable gives 0.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {R"({"data":{"errorCount":2}})", 2},       {R"({"errors":"x","errorCount":5})", 5},
      {R"({"errors":[1,2],"errorCount":9})", 2}, {R"({"errorCount":2.0})", 0},
      {R"({"errorCount":-1})", 0},               {R"("plain")", 0},
      {R"({"data":{"data":{"errors":[1]}}})", 1}, {R"({"errorCount":"3","data":{"errorCount":4}})", 4},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(tp::validation_error_count(json::parse(text)), count) << text;
}

TEST(OfficeToolSchemaTest, EachShortNameHasItsSchemaAndOthersThePathOnlyOne) {
  EXPECT_EQ(tp::office_tool_schema("route")["required"], json::array({"format", "operation"}));
  EXPECT_EQ(tp::office_tool_schema("batch_edit")["required"], json::array({"inputPath", "outputPath", "operations"}));
  // The same 500 that the operations check enforces; the two limits have to change together.
  EXPECT_EQ(tp::office_tool_schema("batch_edit")["properties"]["operations"]["maxItems"], 500);
  EXPECT_EQ(tp::office_tool_schema("render")["properties"]["format"]["enum"], json::array({"html", "svg"}));
  // No member is required because either argv or command will do, which the argument parser checks
  // itself.
  EXPECT_FALSE(tp::office_tool_schema("officecli").contains("required"));
  EXPECT_EQ(tp::office_tool_schema("officecli")["properties"]["timeoutSeconds"]["minimum"], 1);
  // Names match by exact case, so "Route" is unknown and gets the schema with just a path, the
  // same one validate uses.
  EXPECT_EQ(tp::office_tool_schema("Route"), tp::office_tool_schema("validate"));
  EXPECT_EQ(tp::office_tool_schema("validate")["additionalProperties"], false);
}

}  // namespace
