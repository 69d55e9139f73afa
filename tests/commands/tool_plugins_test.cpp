// The tool plugins' readiness rows: derived from each kind of check answer,
// and through the dispatcher against an application folder with the
// stand-in runtimes and components.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/tool_plugins.hpp"
#include "office_runtime/office_capability_fixture.hpp"

namespace {

namespace tps = orvane::commands::tool_plugins;
using nlohmann::json;
using orvane::office_runtime::OfficeCapabilityState;
using orvane::office_runtime::OfficeFormatCapabilityStatus;
using orvane::python_runtime::PythonRuntimeStatusKind;

// This text is spliced into a raw JSON literal below, so it must stay free of quotes and
// backslashes.
const std::string kInstallMessage = "需要安装 Orvane 专用 Python Runtime 和 doc-ai 组件";
// The order is part of the contract: the tests index rows by number, so 0 is the runtime, 1 and 3
// are the two Office packages, 2 and 5 the other component packages, and 4, 6 and 7 the capability
// rows. Moving an id means changing those literals too.
const std::vector<std::string> kRowIds = {"python-runtime", "python-docx", "openpyxl",  "python-pptx",
                                          "pdfium",         "markitdown",  "officecli", "paddleocr"};

// Each row goes through its text form and is parsed again, so comparisons are made on JSON values
// and the order of keys inside a row does not matter.
json rows_json(const std::vector<tps::ToolPluginStatus>& rows) {
  json list = json::array();
  for (const auto& row : rows) list.push_back(json::parse(tps::to_json(row).dump()));
  return list;
}

// Fields not named here keep their default values.
orvane::python_runtime::PythonRuntimeStatus runtime_status(PythonRuntimeStatusKind kind,
                                                           std::optional<std::string> version, std::string message) {
  orvane::python_runtime::PythonRuntimeStatus status;
  status.status = kind;
  status.version = std::move(version);
  status.message = std::move(message);
  return status;
}

OfficeFormatCapabilityStatus entry(std::string format, OfficeCapabilityState state, std::string engine,
                                   std::optional<std::string> version, std::optional<std::string> code) {
  OfficeFormatCapabilityStatus status;
  status.format = std::move(format);
  status.status = state;
  status.engine = std::move(engine);
  status.version = std::move(version);
  status.error_code = std::move(code);
  return status;
}

// The component version is given and the Office package flag is true, so the runtime kind is the
// one thing holding the package rows back. A runtime that is merely Ready counts the same as one
// that still needs a download; the next test shows that ManagedReady is the kind that passes.
TEST(ToolPluginStatusRowsTest, AnUnmanagedRuntimeNeedsActionEvenWithTheComponentInstalled) {
  for (auto kind : {PythonRuntimeStatusKind::Ready, PythonRuntimeStatusKind::NeedsDownload}) {
    // With no runtime version the first row shows "-", while the package rows still show the
    // component's "2.0.0". The empty capability list gives the three capability rows their
    // fallback messages, and officecli has its own.
    auto rows = tps::status_rows(runtime_status(kind, std::nullopt, "需要下载"), "2.0.0", true, {});
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows_json(rows), json::parse(R"([
      {"id":"python-runtime","statusKind":"needsAction","version":"-","message":"需要下载"},
      {"id":"python-docx","statusKind":"needsAction","version":"2.0.0","message":")" + kInstallMessage + R"("},
      {"id":"openpyxl","statusKind":"needsAction","version":"2.0.0","message":")" + kInstallMessage + R"("},
      {"id":"python-pptx","statusKind":"needsAction","version":"2.0.0","message":")" + kInstallMessage + R"("},
      {"id":"pdfium","statusKind":"needsAction","version":"-","message":"能力状态不可用"},
      {"id":"markitdown","statusKind":"needsAction","version":"2.0.0","message":")" + kInstallMessage + R"("},
      {"id":"officecli","statusKind":"needsAction","version":"-","message":"Office runtime 不可用"},
      {"id":"paddleocr","statusKind":"needsAction","version":"-","message":"能力状态不可用"}])"));
  }
}

TEST(ToolPluginStatusRowsTest, ReadinessFollowsTheComponentPackagesAndTheCapabilityEntries) {
  // The two "pdf" entries show that the first match decides: the pdfium row must come out ready at
  // 2.1.0, not take "ignored" from the later one. The entries are also not in row order, so rows
  // have to be found by format.
  const std::vector<OfficeFormatCapabilityStatus> capabilities = {
      entry("docx", OfficeCapabilityState::Degraded, "officecli", "1.0.141", "office_skills_missing"),
      entry("pdf", OfficeCapabilityState::Ready, "pdfium", "2.1.0", std::nullopt),
      entry("pdf", OfficeCapabilityState::Unavailable, "later", std::nullopt, "ignored"),
      entry("ocr", OfficeCapabilityState::Unavailable, "paddleocr", std::nullopt, "doc_ai_ocr_missing"),
  };
  // The false flag says the Office packages are not reported, although the component itself is
  // installed at 2.1.0.
  auto rows = tps::status_rows(runtime_status(PythonRuntimeStatusKind::ManagedReady, "3.12.7", "就绪"), "2.1.0",
                               false, capabilities);
  auto list = rows_json(rows);
  ASSERT_EQ(list.size(), 8u);
  for (std::size_t i = 0; i < kRowIds.size(); ++i) EXPECT_EQ(list[i]["id"], kRowIds[i]);
  EXPECT_EQ(list[0], (json{{"id", "python-runtime"}, {"statusKind", "ready"}, {"version", "3.12.7"}, {"message", "就绪"}}));
  // Rows 1 and 3 need the Office package flag on top of a managed runtime; rows 2 and 5 follow the
  // component version alone, so they are ready in the same call.
  EXPECT_EQ(list[1]["statusKind"], "needsAction") << "the Office packages are not reported";
  EXPECT_EQ(list[3]["statusKind"], "needsAction");
  EXPECT_EQ(list[2], (json{{"id", "openpyxl"}, {"statusKind", "ready"}, {"version", "2.1.0"}, {"message", "doc-ai 组件已安装"}}));
  EXPECT_EQ(list[5]["statusKind"], "ready");
  EXPECT_EQ(list[4], (json{{"id", "pdfium"}, {"statusKind", "ready"}, {"version", "2.1.0"}, {"message", "pdfium 已就绪"}}));
  // A degraded entry keeps its version, and its error code becomes the message in place of the
  // usual ready text.
  EXPECT_EQ(list[6], (json{{"id", "officecli"}, {"statusKind", "degraded"}, {"version", "1.0.141"},
                           {"message", "office_skills_missing"}}));
  // Unavailable turns into needsAction, and a missing version is shown as "-".
  EXPECT_EQ(list[7], (json{{"id", "paddleocr"}, {"statusKind", "needsAction"}, {"version", "-"},
                           {"message", "doc_ai_ocr_missing"}}));

  // The opposite mix: the flag is true but there is no component version. python-docx is ready
  // with "-" as its version, while openpyxl needs the component record and is not.
  auto packaged = rows_json(tps::status_rows(runtime_status(PythonRuntimeStatusKind::ManagedReady, "3.12.7", "就绪"),
                                             std::nullopt, true, {}));
  EXPECT_EQ(packaged[1]["statusKind"], "ready");
  EXPECT_EQ(packaged[1]["version"], "-");
  EXPECT_EQ(packaged[2]["statusKind"], "needsAction") << "no component record";
  // Preparing appears in none of the lists above, so its mapping is checked directly on one entry.
  EXPECT_EQ(tps::capability_status("x", entry("x", OfficeCapabilityState::Preparing, "e", "1", std::nullopt)).status_kind,
            "preparing");
}

class ToolPluginStatusCommandTest : public orvane::office_runtime::testing::OfficeCapabilityFixture {
 protected:
  // The expectation does not stop the test: an unknown command is reported and gives a null value,
  // while a refused call gives its error value as JSON.
  json call(const std::string& command) {
    auto answer = harness.call(command);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "unknown command");
    return answer ? json::parse(answer->value.dump()) : json();
  }
  // The pdfium, officecli and paddleocr rows mirror the capability entries.
  void expect_capability_rows(const json& rows) {
    const std::map<std::string, std::size_t> row_of = {{"pdf", 4}, {"docx", 6}, {"ocr", 7}};
    // Three states keep their names and only "unavailable" is renamed. A state missing from this
    // map makes at() throw, so a new one has to be added here.
    const std::map<std::string, std::string> state_of = {
        {"ready", "ready"}, {"preparing", "preparing"}, {"degraded", "degraded"}, {"unavailable", "needsAction"}};
    for (const auto& e : call("office_capability_get_status")) {
      // Capability formats that have no plugin row of their own are passed over.
      auto it = row_of.find(e["format"].get<std::string>());
      if (it == row_of.end()) continue;
      const auto& row = rows[it->second];
      SCOPED_TRACE(e.dump());
      EXPECT_EQ(row["statusKind"], state_of.at(e["status"].get<std::string>()));
      EXPECT_EQ(row["version"], e["version"].is_null() ? json("-") : e["version"]);
      // The error code wins when there is one; otherwise the message is built from the engine
      // name, as in "pdfium 已就绪".
      EXPECT_EQ(row["message"], e["errorCode"].is_null() ? json(e["engine"].get<std::string>() + " 已就绪")
                                                         : e["errorCode"]);
    }
  }
};

// The three stages build on each other in one application folder: nothing installed, then the
// component alone, then everything. Their order matters, since each install stays in place for the
// next stage.
TEST_F(ToolPluginStatusCommandTest, EightRowsWhateverIsInstalled) {
  auto bare = call("tool_plugin_list_status");
  ASSERT_EQ(bare.size(), 8u);
  for (std::size_t i = 0; i < kRowIds.size(); ++i) EXPECT_EQ(bare[i]["id"], kRowIds[i]);
  // Rows 4, 6 and 7 are left out because they depend on the capability answer, which the helper
  // compares below.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u}) EXPECT_EQ(bare[i]["statusKind"], "needsAction") << kRowIds[i];
  expect_capability_rows(bare);

  // A component without its managed runtime changes the version shown but not the readiness.
  install_component("doc-ai", {}, "2.0.0");
  auto component_only = call("tool_plugin_list_status");
  for (std::size_t i : {1u, 2u, 3u, 5u}) {
    EXPECT_EQ(component_only[i]["statusKind"], "needsAction");
    EXPECT_EQ(component_only[i]["message"], kInstallMessage);
    EXPECT_EQ(component_only[i]["version"], "2.0.0");
  }

  install_everything();
  auto everything = call("tool_plugin_list_status");
  ASSERT_EQ(everything.size(), 8u);
  EXPECT_EQ(everything[0]["statusKind"], "ready");
  // The version moves from 2.0.0 to 2.1.0, so the row reports the newly installed component and
  // not the earlier one.
  EXPECT_EQ(everything[2], (json{{"id", "openpyxl"}, {"statusKind", "ready"}, {"version", "2.1.0"},
                                 {"message", "doc-ai 组件已安装"}}));
  EXPECT_EQ(everything[1]["statusKind"], "needsAction") << "this component reports no Office writers";
  expect_capability_rows(everything);
}

}  // namespace
