// An application as the Office commands see it: a resource folder with the
// stand-in OfficeCLI and the shipped skills, a data folder with the managed
// Python stand-in and the two document components built from the stand-in
// package, and the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include "fakes/minisign_signer.hpp"
#include "ipc/dispatch_harness.hpp"
#include "office_runtime/office_resources.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "python_components/components.hpp"
#include "python_components/doc_ai_fixture.hpp"
#include "python_runtime/managed_python.hpp"
#include "python_runtime/python_stand_ins.hpp"
#include "support/binary_runner.hpp"
#include "support/scoped_env.hpp"
#include "util/base64.hpp"

namespace orvane::office_runtime::testing {

// schemaVersion 1 carries PDFium alone; the Office writers came with 2.
inline const std::string kPdfiumEngines = R"({"schemaVersion":1,"pdf":"pdfium","pymupdfIncluded":false})";
// The two adjacent literals join into one JSON object; the comma that ends the first belongs
// between pymupdfIncluded and officeWriters.
inline const std::string kCurrentEngines =
    R"({"schemaVersion":2,"pdf":"pdfium","pymupdfIncluded":false,)"
    R"("officeWriters":{"docx":"python-docx","xlsx":"openpyxl","pptx":"python-pptx"}})";

// Derived tests install the parts they need and then call the dispatcher through harness. The
// members depend on their declaration order: dir_ comes first, signer_ keeps its keys inside it,
// the two variables are set from both, and harness is built last, when the environment is already
// in place.
class OfficeCapabilityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.shell.data_dir = data();
    // The cache outlives a single test, so a record left by an earlier one could name a program in
    // a folder that has since been deleted.
    forget_prepared_runtime(harness.runtime());
  }
  void TearDown() override {
    forget_prepared_runtime(harness.runtime());
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path resources() const { return dir_ / "resources"; }
  std::filesystem::path data() const { return dir_ / "data"; }

  void install_office() {
    install_office_runtime(resources());
    install_office_skills(resources());
  }
  void install_python() {
    auto path = python_runtime::python_installations_dir(data()) / "python-3.12.7-linux-x86_64" / "bin" / "python3";
    python_runtime::testing::write_executable(path, python_runtime::testing::stand_in_script({}));
    write(python_runtime::python_runtime_dir(data()) / "current.json",
          python_runtime::pointer_text({"python-3.12.7-linux-x86_64", "bin/python3"}));
  }
  void install_component(const std::string& component, const python_components::testing::ComponentFiles& files,
                         const std::string& version = "1.0.0") {
    namespace tb = platform_node_runtime::testing;
    // The digest, signature and size are all computed from these same bytes, and key_ has
    // published the matching public key. The archive is handed over directly, so the URL in the
    // platform record is only a filler.
    const auto archive = tb::tar_gz(python_components::testing::component_entries(files));
    python_components::ComponentPlatform platform{"http://127.0.0.1:9/x", util::sha256_hex(archive),
                                                  util::base64_encode(signer_.sign(archive)), "python",
                                                  "orvane_doc_ai", archive.size()};
    auto installed =
        python_components::install_component_archive(data(), component, version, "linux-x86_64", platform, archive);
    // A fatal assertion leaves only this helper, so the calling test records the failure but
    // carries on.
    ASSERT_TRUE(installed.has_value()) << installed.error().display();
  }
  // Everything the five formats need: PDFium and the OCR models.
  void install_everything() {
    install_office();
    install_python();
    // The two components get different versions, which lets a test tell whose version a record
    // shows.
    install_component("doc-ai", {.engines = kPdfiumEngines}, "2.1.0");
    install_component("doc-ai-ocr", {}, "3.0.0");
  }

  std::filesystem::path dir_ = orvane::testing::unique_temp_dir("office-capability");
  orvane::testing::MinisignSigner signer_{dir_ / "keys"};
  orvane::testing::ScopedEnv key_{"ORVANE_PYTHON_SIGNING_KEY", signer_.public_key_base64()};
  orvane::testing::ScopedEnv resource_env_{"ORVANE_RESOURCE_DIR", resources().string()};
  orvane::testing::DispatchHarness harness;
};

}  // namespace orvane::office_runtime::testing
