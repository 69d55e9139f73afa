// A data directory with the managed Python stand-in installed, and the
// "doc-ai" / "doc-ai-ocr" component archives built at test time from the
// stand-in package tests/fakes/orvane_doc_ai, signed by a fresh minisign
// key and served by a loopback update host.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "fakes/fake_update_host.hpp"
#include "fakes/minisign_signer.hpp"
#include "ipc/dispatch_harness.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "python_components/components.hpp"
#include "python_runtime/download.hpp"
#include "python_runtime/managed_python.hpp"
#include "python_runtime/python_stand_ins.hpp"
#include "storage/storage_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace orvane::python_components::testing {

namespace tb = orvane::platform_node_runtime::testing;

// The defaults describe a complete archive. Setting packages or models to false leaves out that
// whole group of entries, and engines is written as given, so a test can put malformed or older
// text in its place.
struct ComponentFiles {
  std::string engines = R"({"schemaVersion":2,"officeWriters":{"docx":"python-docx","xlsx":"openpyxl","pptx":"python-pptx"}})";
  bool packages = true;
  bool models = true;
};

inline std::vector<tb::TarEntry> component_entries(const ComponentFiles& f) {
  const auto package = orvane::testing::tests_dir() / "fakes" / "orvane_doc_ai";
  std::vector<tb::TarEntry> entries = {
      tb::dir("python/"), tb::dir("python/orvane_doc_ai/"),
      tb::file("python/orvane_doc_ai/__init__.py", tb::read_text(package / "__init__.py")),
      tb::file("python/orvane_doc_ai/__main__.py", tb::read_text(package / "__main__.py")),
      tb::file("python/orvane-doc-ai-engines.json", f.engines)};
  // These are empty folders under the import names, which differ from the distribution names in
  // the engines text: python-docx is imported as docx and python-pptx as pptx.
  if (f.packages)
    for (const char* name : {"python/docx/", "python/openpyxl/", "python/pptx/"}) entries.push_back(tb::dir(name));
  // No folder entries are written for python/models, so whatever unpacks the archive has to create
  // the parents from the file paths.
  if (f.models)
    for (const char* name : {"python/models/docling/m.bin", "python/models/paddleocr/m.bin"})
      entries.push_back(tb::file(name, "model"));
  return entries;
}

class DocAiFixture : public ::testing::Test {
 protected:
  // The request timeout is not held by the fixture, so the two-second value would leak into later
  // tests if TearDown did not set it back to 30 seconds.
  void SetUp() override {
    harness.shell.data_dir = data;
    python_runtime::set_request_timeout_for_tests(std::chrono::milliseconds(2000));
  }
  void TearDown() override { python_runtime::set_request_timeout_for_tests(std::chrono::seconds(30)); }

  // The managed interpreter stand-in, current through "current.json".
  std::filesystem::path install_python(const python_runtime::testing::StandIn& stand_in = {}) {
    // The folder name and bin/python3 here must match the two strings given to pointer_text below,
    // or the pointer would name an interpreter that is not there.
    auto path = python_runtime::python_installations_dir(data) / "python-3.12.7-linux-x86_64" / "bin" / "python3";
    python_runtime::testing::write_executable(path, python_runtime::testing::stand_in_script(stand_in));
    std::filesystem::create_directories(python_runtime::python_runtime_dir(data));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller can read it.
    std::ofstream(python_runtime::python_runtime_dir(data) / "current.json")
        << python_runtime::pointer_text({"python-3.12.7-linux-x86_64", "bin/python3"});
    return path;
  }
  // Hash, signature and size are taken from the same bytes that are served, so the entry agrees
  // with the download. A test that needs a mismatch can change the returned JSON before publishing
  // it.
  nlohmann::json platform(const std::string& archive, const std::string& path) {
    primary.serve(path, archive);
    return {{"url", primary.base() + path},
            {"sha256", util::sha256_hex(archive)},
            {"signature", util::base64_encode(signer.sign(archive))},
            {"size", archive.size()}};
  }
  // Publishes a manifest with these components (name → platform entry).
  void publish(const std::map<std::string, nlohmann::json>& platforms, const std::string& version = "1.0.0") {
    // Starting from an object makes an empty map publish {} rather than null.
    nlohmann::json components = nlohmann::json::object();
    for (const auto& [name, entry] : platforms)
      components[name] = {{"version", version},
                          {"min_app_version", std::string(app::version())},
                          {"platforms", {{"linux-x86_64", entry}}}};
    primary.serve("/components.json", nlohmann::json{{"components", components}}.dump());
  }
  // The arguments are evaluated before publish runs, so both archives are being served by the time
  // the manifest names them.
  void publish_both(const ComponentFiles& doc_ai = {}, const ComponentFiles& ocr = {}) {
    publish({{"doc-ai", platform(tb::tar_gz(component_entries(doc_ai)), "/doc-ai.tar.gz")},
             {"doc-ai-ocr", platform(tb::tar_gz(component_entries(ocr)), "/doc-ai-ocr.tar.gz")}});
  }
  // The target has to be the platform key that publish writes.
  std::filesystem::path component_dir(const std::string& component) {
    return component_target_dir(data, component, "linux-x86_64");
  }

  // Members are built from top to bottom and later ones use earlier ones: data and signer need
  // dir, primary needs the harness's executor, and the environment values need signer and primary.
  // Reordering them would read members that are not yet built.
  orvane::storage::testing::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  orvane::testing::DispatchHarness harness;
  orvane::testing::MinisignSigner signer{dir.path() / "keys"};
  fakes::FakeUpdateHost primary{harness.runtime().executor()};
  orvane::testing::ScopedEnv key{"ORVANE_PYTHON_SIGNING_KEY", signer.public_key_base64()};
  orvane::testing::ScopedEnv manifest_url{"ORVANE_PYTHON_COMPONENT_MANIFEST", primary.base() + "/components.json"};
  orvane::testing::ScopedEnv no_proxy{"http_proxy", std::nullopt};
};

}  // namespace orvane::python_components::testing
