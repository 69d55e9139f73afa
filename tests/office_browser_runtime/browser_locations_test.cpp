// The helper program lookups: the installed-browser search, the two recorded
// values and which program may serve as OfficeCLI's PDF exporter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "office_browser_runtime/browser_locations.hpp"
#include "office_pdf_exporter.hpp"
#include "support/binary_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orvane::office_browser_runtime {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ScopedEnv;

// The recorded browser values are kept outside the fixture, so TearDown clears them; otherwise one
// test's values would reach the next.
class BrowserLocationsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = orvane::testing::unique_temp_dir("office-browser"); }
  void TearDown() override {
    clear_active_browser();
    fs::remove_all(dir_);
  }
  // Creates the parent folders too. The file gets no execute permission, so the lookups that find
  // it go by its existence.
  fs::path file(const std::string& relative) {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }
  fs::path dir_;
};

TEST_F(BrowserLocationsTest, SearchOrder) {
  fs::path chromium = file("first/chromium");
  file("second/google-chrome");
  fs::path named = file("not-a-browser.txt");
  // The folder order comes before the order of names: first holds just chromium and second holds
  // google-chrome, yet the search must stop in first.
  ScopedEnv path("PATH", (dir_ / "first").string() + ":" + (dir_ / "second").string());
  {
    ScopedEnv browser("ORVANE_OFFICE_BROWSER_BIN", named.string());
    EXPECT_EQ(find_system_chromium(), named) << "any existing file named by the variable";
  }
  {
    ScopedEnv browser("ORVANE_OFFICE_BROWSER_BIN", "");
    EXPECT_EQ(find_system_chromium(), chromium) << "empty: the PATH search, folder by folder";
  }
  {
    // A named file that does not exist is passed over and the PATH search takes its place, unlike
    // the exporter's variable, which ends its lookup.
    ScopedEnv browser("ORVANE_OFFICE_BROWSER_BIN", (dir_ / "missing").string());
    file("first/google-chrome-stable");
    EXPECT_EQ(find_system_chromium(), dir_ / "first" / "google-chrome-stable") << "names in order within a folder";
  }
}

TEST_F(BrowserLocationsTest, InstalledLocationsAfterPath) {
  ScopedEnv browser("ORVANE_OFFICE_BROWSER_BIN", std::nullopt);
  // This folder is never created, so the PATH search finds nothing and just the fixed install
  // locations remain.
  ScopedEnv path("PATH", (dir_ / "empty").string());
  // Debian's Chromium is installed on every machine that runs these tests.
  EXPECT_EQ(find_system_chromium(), fs::path("/usr/bin/chromium"));
}

TEST_F(BrowserLocationsTest, RecordedValuesAndClear) {
  // The paths are recorded as given and need not exist. One clear call resets both values.
  set_active_browser_executable(fs::path("/opt/browser/chrome"));
  set_managed_browser_bin_dir(fs::path("/opt/browser"));
  EXPECT_EQ(active_browser_executable(), fs::path("/opt/browser/chrome"));
  EXPECT_EQ(managed_browser_bin_dir(), fs::path("/opt/browser"));
  clear_active_browser();
  EXPECT_EQ(active_browser_executable(), std::nullopt);
  EXPECT_EQ(managed_browser_bin_dir(), std::nullopt);
}

TEST_F(BrowserLocationsTest, ExporterProgram) {
  {
    ScopedEnv exporter("ORVANE_OFFICE_PDF_EXPORTER_BIN", (dir_ / "missing" / "orvane").string());
    EXPECT_EQ(office_pdf_exporter::exporter_executable(), std::nullopt)
        << "a named file that is missing hides every other candidate";
  }
  {
    ScopedEnv exporter("ORVANE_OFFICE_PDF_EXPORTER_BIN", orvane::testing::binary_path().string());
    EXPECT_EQ(office_pdf_exporter::exporter_executable(), orvane::testing::binary_path());
  }
  {
    ScopedEnv exporter("ORVANE_OFFICE_PDF_EXPORTER_BIN", std::nullopt);
    EXPECT_EQ(office_pdf_exporter::exporter_executable(), std::nullopt) << "the test binary is no exporter";
  }
  // Each of these files exists, so the name alone decides. Upper and lower case are treated alike
  // and an exe ending is allowed, but the rest must match whole: a longer name that contains
  // orvane does not qualify.
  struct Case {
    std::string name;
    bool qualifies;
  } cases[] = {{"orvane", true},    {"ORVANE", true},      {"Orvane.exe", true},
               {"orvane2", false},  {"orvane-dev", false}, {"my-orvane", false}};
  for (const auto& c : cases)
    EXPECT_EQ(office_pdf_exporter::is_exporter_program(file("exporters/" + c.name)), c.qualifies) << c.name;
  EXPECT_TRUE(office_pdf_exporter::is_exporter_program(orvane::testing::binary_path()));
  // The name would fit, but the file is missing, so both conditions are needed.
  EXPECT_FALSE(office_pdf_exporter::is_exporter_program(dir_ / "exporters" / "missing" / "orvane"));
}

}  // namespace
}  // namespace orvane::office_browser_runtime
