// The start-up warm-up through the built executable: the stand-in OfficeCLI
// in a resource folder, the managed Python stand-in and both components
// installed beforehand (signed by a key the executable is told through
// ORVANE_PYTHON_SIGNING_KEY), and what the diagnostics log then holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "fakes/minisign_signer.hpp"
#include "office_runtime/manifest.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "python_components/components.hpp"
#include "python_components/doc_ai_fixture.hpp"
#include "python_runtime/managed_python.hpp"
#include "python_runtime/python_stand_ins.hpp"
#include "storage/storage_test_support.hpp"
#include "support/binary_runner.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = orvane::python_components;
namespace tb = orvane::platform_node_runtime::testing;
using nlohmann::json;

class PythonWarmupBinaryTest : public ::testing::Test {
 protected:
  fs::path data() const { return orvane::testing::headless_data_dir(dir_); }
  // The managed interpreter logs its arguments here. If the file does not exist, that interpreter
  // was not started.
  fs::path args_log() const { return dir_ / "python-args.log"; }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Lays out a resource folder whose manifest agrees with the files beside it. The hashes and the
  // size are computed from the same strings that are written, so a change to the fake script needs
  // no change here.
  void install_office() {
    const fs::path root = dir_ / "resources" / "office-runtime";
    const std::string license = "Apache License\nVersion 2.0, January 2004\n";
    const std::string exe = tb::read_text(orvane::testing::tests_dir() / "fakes" / "fake_officecli.sh");
    write(root / "linux-x64" / "officecli", exe);
    // The file was written as plain text and needs the execute bit before it can be started as a
    // program.
    fs::permissions(root / "linux-x64" / "officecli", fs::perms::owner_all);
    write(root / "LICENSE.OfficeCLI", license);
    const std::string repository(orvane::office_runtime::kSourceRepository);
    // The licence path is relative to the linux-x64 folder that holds the manifest, so "../" leads
    // to the licence written one level up.
    json manifest = {{"schemaVersion", 1},       {"runtimeVersion", "1.0.27"},
                     {"target", "linux-x64"},    {"executable", "officecli"},
                     {"sha256", orvane::util::sha256_hex(exe)}, {"size", exe.size()},
                     {"sourceUrl", repository + "/releases/tag/v1.0.27"}, {"sourceRepository", repository},
                     {"license", "Apache-2.0"},  {"licenseFile", "../LICENSE.OfficeCLI"},
                     {"licenseSha256", orvane::util::sha256_hex(license)}, {"autoUpdate", false}};
    write(root / "linux-x64" / "office-runtime.json", manifest.dump());
  }

  void install_python_and_components() {
    orvane::python_runtime::testing::StandIn stand_in;
    stand_in.args_log = args_log().string();
    // The folder name and "bin/python3" must agree with the pointer written to current.json below,
    // which is how the installation is found.
    const auto interpreter = orvane::python_runtime::python_installations_dir(data()) /
                             "python-3.12.7-linux-x86_64" / "bin" / "python3";
    orvane::python_runtime::testing::write_executable(interpreter,
                                                      orvane::python_runtime::testing::stand_in_script(stand_in));
    write(orvane::python_runtime::python_runtime_dir(data()) / "current.json",
          orvane::python_runtime::pointer_text({"python-3.12.7-linux-x86_64", "bin/python3"}));
    // The archives are installed by this test process, so it needs the public key as well. The
    // variable lasts until the function returns; run_until hands the key to the executable
    // separately.
    orvane::testing::ScopedEnv key{"ORVANE_PYTHON_SIGNING_KEY", signer.public_key_base64()};
    for (const char* component : {"doc-ai", "doc-ai-ocr"}) {
      const auto archive = tb::tar_gz(pc::testing::component_entries({}));
      // The archive bytes are passed straight to the installer, so no server has to answer at this
      // address. The hash, signature and size are taken from those same bytes.
      pc::ComponentPlatform platform{"http://127.0.0.1:9/x", orvane::util::sha256_hex(archive),
                                     orvane::util::base64_encode(signer.sign(archive)), "python", "orvane_doc_ai",
                                     archive.size()};
      auto installed = pc::install_component_archive(data(), component, "1.0.0", "linux-x86_64", platform, archive);
      // A fatal failure leaves this helper only; the calling test goes on to its next line.
      ASSERT_TRUE(installed.has_value()) << installed.error().display();
    }
  }

  // The installed package's folder. The tests read runs.log there and place health.exit there to
  // steer the health run.
  fs::path package(const std::string& component) const {
    return pc::component_target_dir(data(), component, "linux-x86_64") / "python" / "orvane_doc_ai";
  }

  // Collects the log entries whose message is exactly this text. An entry without a message counts
  // as an empty one and is passed over.
  std::vector<json> with(const std::string& message) const {
    std::vector<json> out;
    for (auto& e : orvane::testing::headless_log_entries(dir_))
      if (e["fields"].value("message", "") == message) out.push_back(e);
    return out;
  }
  // Runs the executable until `done` holds (or 20 s pass), then a little more.
  void run_until(const std::function<bool()>& done) {
    auto env = orvane::testing::headless_env(dir_);
    env["ORVANE_RESOURCE_DIR"] = (dir_ / "resources").string();
    env["ORVANE_PYTHON_SIGNING_KEY"] = signer.public_key_base64();
    // Both manifest addresses are on the loopback interface, so looking them up does not leave
    // this machine.
    env["ORVANE_PYTHON_COMPONENT_MANIFEST"] = "http://127.0.0.1:9/components.json";
    env["ORVANE_PYTHON_RUNTIME_MANIFEST"] = "http://127.0.0.1:9/latest.json";
    orvane::testing::BinaryRun run(dir_, {}, env);
    (void)orvane::testing::eventually(done);
    // The pause gives a second event or an unwanted further run time to appear; without it the
    // checks for exactly one entry would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.terminate();
    // The output is collected after the process has ended, so lines printed while it shuts down
    // are included.
    run.wait();
    console_ = run.out() + run.err();
  }
  // The console line of the one warning (the diagnostics file redacts its error).
  std::string warning_line() const {
    // Cuts one line out of the console text, from just after the line break before the match up to
    // the next one. In "a\nb WARN c\n" with WARN sought, the match is at 4, the line begins at 2
    // and the break is at 10, giving the 8 characters "b WARN c". Without a closing break the
    // length is larger than what remains, and substr stops at the end.
    const auto at = console_.find("默认 Python 能力后台准备失败");
    if (at == std::string::npos) return "";
    const auto newline = console_.rfind('\n', at);
    const auto begin = newline == std::string::npos ? 0 : newline + 1;
    return console_.substr(begin, console_.find('\n', at) - begin);
  }
  // A package that was not run has no log, which reads as the empty string.
  std::string runs(const std::string& component) const {
    return fs::exists(package(component) / "runs.log") ? tb::read_text(package(component) / "runs.log") : "";
  }

  // The order of these members matters: dir_ is taken from tmp_, and the signer is built on the
  // folder of keys_, so each must come after what it uses.
  orvane::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  std::string console_;
  orvane::storage::testing::TempDir keys_;
  orvane::testing::MinisignSigner signer{keys_.path()};
};

TEST_F(PythonWarmupBinaryTest, EverythingInstalledAndHealthyGivesOneOfficeEventAndTwoHealthRuns) {
  install_office();
  install_python_and_components();
  // The OCR component's health run comes after the other one, as the next test shows, so waiting
  // for it covers both.
  run_until([&] { return runs("doc-ai-ocr") == "health\n"; });
  auto office = with("OfficeCLI 已通过环境检测");
  ASSERT_EQ(office.size(), 1u) << orvane::testing::headless_diagnostics(dir_);
  EXPECT_EQ(office[0]["fields"]["version"], "1.0.27");
  EXPECT_EQ(office[0]["fields"]["target"], "linux-x64");
  EXPECT_EQ(runs("doc-ai"), "health\n");
  EXPECT_EQ(runs("doc-ai-ocr"), "health\n");
  // Both components were in place beforehand, so neither message about having prepared them
  // appears, nor does the warning.
  EXPECT_TRUE(with("默认 Python 文档能力已准备").empty());
  EXPECT_TRUE(with("默认 OCR 和复杂版面能力已准备").empty());
  EXPECT_TRUE(with("默认 Python 能力后台准备失败").empty());
}

TEST_F(PythonWarmupBinaryTest, AFailedOfficeHealthRunEndsThePreparationWithOneWarning) {
  install_office();
  install_python_and_components();
  // Makes the health run of doc-ai exit with 1. The preparation then stops before doc-ai-ocr is
  // run, which the empty log at the end shows.
  write(package("doc-ai") / "health.exit", "1");
  run_until([&] { return !with("默认 Python 能力后台准备失败").empty(); });
  auto warnings = with("默认 Python 能力后台准备失败");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warning_line().find("Python Office 包健康检查失败"), std::string::npos) << console_;
  EXPECT_EQ(runs("doc-ai-ocr"), "");
}

TEST_F(PythonWarmupBinaryTest, WithoutOfficeCliNoInterpreterIsStarted) {
  // Python and both components are usable here and OfficeCLI alone is absent, so the missing
  // argument log shows that its check comes before any use of Python.
  install_python_and_components();
  run_until([&] { return !with("默认 Python 能力后台准备失败").empty(); });
  auto warnings = with("默认 Python 能力后台准备失败");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warning_line().find("office_runtime_manifest_missing"), std::string::npos) << console_;
  EXPECT_FALSE(fs::exists(args_log()));
  EXPECT_EQ(runs("doc-ai"), "");
}

}  // namespace
