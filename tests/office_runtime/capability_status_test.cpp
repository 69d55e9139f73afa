// The per-format capability answer through the dispatcher, against a real
// resource folder, the stand-in OfficeCLI and installed document components.
#include <gtest/gtest.h>

#include "office_runtime/capability_status.hpp"
#include "office_runtime/office_capability_fixture.hpp"

namespace orvane::office_runtime {
namespace {

namespace fs = std::filesystem;
using ipc::AnswerJson;
using testing::OfficeCapabilityFixture;

// Asks the dispatcher for the capability answer while files under the resource and data folders
// are installed, removed or altered, and compares the record of each format. The fixture tests
// start from install_everything, then status fetches the records and empties the process-wide
// prepared-runtime cache, so the next call examines the folders afresh. summary reduces records to
// status, error code and version for comparison. The last test uses no fixture and looks at the
// shipped resource folder. The word list below is compared with its order.
const std::vector<std::string> kOfficeWords = {
    "officecli", "create", "open",   "close",  "save",    "watch",   "unwatch", "view",    "get",     "query",
    "set",       "add",    "remove", "move",   "swap",    "refresh", "raw",     "raw-set", "add-part", "validate",
    "batch",     "dump",   "import", "merge",  "plugins", "mcp",     "skills",  "install", "help"};

class CapabilityStatusTest : public OfficeCapabilityFixture {
 protected:
  // The cache is emptied after the call, because SetUp has already emptied it before the first
  // one. Without this, a change to the OfficeCLI files between two calls could be hidden by the
  // cached preparation. No answer at all gives a null JSON value, so the caller's comparisons fail
  // rather than read an empty result.
  AnswerJson status() {
    auto answer = harness.call("office_capability_get_status");
    EXPECT_TRUE(answer && answer->ok);
    forget_prepared();
    return answer ? answer->value : AnswerJson();
  }
  void forget_prepared() { testing::forget_prepared_runtime(harness.runtime()); }
  // format → [status, errorCode or "null", version or "null"]
  static std::map<std::string, std::vector<std::string>> summary(const AnswerJson& records) {
    std::map<std::string, std::vector<std::string>> out;
    // The map sorts by format and a repeated format would overwrite the earlier entry, so the
    // number and order of records have to be checked on the raw answer, as the first test does.
    for (const auto& r : records)
      out[r["format"]] = {r["status"], r["errorCode"].is_null() ? "null" : r["errorCode"].get<std::string>(),
                          r["version"].is_null() ? "null" : r["version"].get<std::string>()};
    return out;
  }
};

TEST_F(CapabilityStatusTest, EverythingReadyGivesFiveReadyRecords) {
  install_everything();
  auto records = status();
  // This stops the test on a wrong count, since the lines below index as far as records[4].
  ASSERT_EQ(records.size(), 5u) << records.dump();
  std::vector<std::string> formats, keys;
  for (const auto& r : records) formats.push_back(r["format"]);
  for (const auto& [key, value] : records[0].items()) keys.push_back(key);
  EXPECT_EQ(formats, (std::vector<std::string>{"docx", "xlsx", "pptx", "pdf", "ocr"}));
  // The expected keys are not alphabetical, so this also holds the answer to the order in which
  // its fields are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "status", "engine", "version", "lastHealthCheckAt", "capabilities",
                                            "errorCode"}));
  const std::string checked_at = records[0]["lastHealthCheckAt"];
  EXPECT_TRUE(checked_at.ends_with("+00:00")) << checked_at;
  for (const auto& r : records) {
    EXPECT_EQ(r["status"], "ready") << r.dump();
    EXPECT_TRUE(r["errorCode"].is_null());
    // One time is taken for the whole answer: the five records must carry the identical string,
    // not merely close times.
    EXPECT_EQ(r["lastHealthCheckAt"], checked_at);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["engine"], "OfficeCLI");
    EXPECT_EQ(records[i]["version"], "1.0.27");
    EXPECT_EQ(records[i]["capabilities"].get<std::vector<std::string>>(), kOfficeWords);
  }
  // The PDF record takes its version from the doc-ai component and the OCR record from doc-ai-ocr.
  // install_everything gives them 2.1.0 and 3.0.0, so a mix-up between the two would show.
  EXPECT_EQ(records[3]["engine"], "PDFium");
  EXPECT_EQ(records[3]["version"], "2.1.0");
  EXPECT_EQ(records[3]["capabilities"], AnswerJson({"inspect", "render", "search", "annotate"}));
  EXPECT_EQ(records[4]["engine"], "PaddleOCR");
  EXPECT_EQ(records[4]["version"], "3.0.0");
  EXPECT_EQ(records[4]["capabilities"], AnswerJson({"ocr", "complex_layout"}));
}

TEST_F(CapabilityStatusTest, MissingPartsGiveTheirStatusAndCode) {
  using Summary = std::map<std::string, std::vector<std::string>>;
  // The version stays filled in because OfficeCLI itself was prepared; only the skills are
  // lacking.
  const std::vector<std::string> office_skills_missing = {"unavailable", "office_skills_missing", "1.0.27"};
  install_everything();

  // Removing the PDF skill alone makes all five formats unavailable, since the skills count as one
  // set. Each record still keeps its own engine's version.
  fs::remove(resources() / "office-skills" / "pdf" / "SKILL.md");
  EXPECT_EQ(summary(status()), (Summary{{"docx", office_skills_missing},
                                        {"xlsx", office_skills_missing},
                                        {"pptx", office_skills_missing},
                                        {"pdf", {"unavailable", "office_skills_missing", "2.1.0"}},
                                        {"ocr", {"unavailable", "office_skills_missing", "3.0.0"}}}));

  // The direct folder lacks a skill: the nested one does not complete it.
  testing::install_office_skills(resources() / "resources");
  EXPECT_EQ(summary(status())["docx"], office_skills_missing);
  fs::remove_all(resources() / "office-skills");
  EXPECT_EQ(summary(status())["docx"][0], "ready") << "the nested folder serves when there is no direct one";

  // Two faults hold at once from here: no OCR component and an incomplete nested skills folder.
  // The null version belongs to the component fault, as the skills fault would have kept 3.0.0.
  fs::remove_all(python_components::component_target_dir(data(), "doc-ai-ocr", "linux-x86_64"));
  fs::remove(resources() / "resources" / "office-skills" / "xlsx" / "SKILL.md");
  EXPECT_EQ(summary(status())["ocr"], (std::vector<std::string>{"preparing", "ocr_component_preparing", "null"}))
      << "no component wins over incomplete skills";
  // The copy does not overwrite existing files, so it needs the direct folder to be gone, as it is
  // since the removal above. The nested folder still lacks its xlsx skill, but the direct one
  // takes precedence.
  testing::install_office_skills(resources());

  // An installed but incomplete component is degraded and keeps its version, while a removed one
  // is preparing with a null version. Installing doc-ai 2.0.0 over 2.1.0 makes 2.0.0 the reported
  // version.
  install_component("doc-ai-ocr", {.models = false}, "3.0.0");
  install_component("doc-ai", {}, "2.0.0");  // an engines file without PDFium
  auto partial = summary(status());
  EXPECT_EQ(partial["ocr"], (std::vector<std::string>{"degraded", "ocr_offline_models_missing", "3.0.0"}));
  EXPECT_EQ(partial["pdf"], (std::vector<std::string>{"degraded", "pdfium_component_upgrade_required", "2.0.0"}));

  fs::remove_all(python_components::component_target_dir(data(), "doc-ai", "linux-x86_64"));
  EXPECT_EQ(summary(status())["pdf"], (std::vector<std::string>{"preparing", "pdfium_component_preparing", "null"}));
}

TEST_F(CapabilityStatusTest, OfficeCliFailuresTouchOnlyTheOfficeRecords) {
  install_everything();
  // The same length, another digest.
  auto program = resources() / "office-runtime" / "linux-x64" / "officecli";
  std::string bytes = testing::read(program);
  // The length still equals the manifest's size, so the size check passes and the digest check is
  // the one that fails. Appending a byte would give office_runtime_size_mismatch instead.
  bytes.back() = ' ';
  testing::write(program, bytes);
  auto records = status();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["status"], "unavailable");
    EXPECT_EQ(records[i]["errorCode"], "office_runtime_hash_mismatch");
    // Unlike the case of missing skills, a failed preparation yields no runtime record, so there
    // is no version to report.
    EXPECT_TRUE(records[i]["version"].is_null());
    EXPECT_TRUE(records[i]["capabilities"].empty());
  }
  EXPECT_EQ(records[3]["status"], "ready");
  EXPECT_EQ(records[4]["status"], "ready");

}

TEST(BundledOfficeSkillsTest, ShippedResourcesHoldTheFourSkills) {
  // The skills are sought in the repository's own resources folder, so deleting or renaming a
  // shipped skill there fails this test.
  orvane::testing::ScopedEnv resources{"ORVANE_RESOURCE_DIR",
                                                      (orvane::testing::tests_dir().parent_path() / "resources").string()};
  EXPECT_TRUE(bundled_office_skills_ready());
}

}  // namespace
}  // namespace orvane::office_runtime
