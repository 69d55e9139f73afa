// The runtime manifest's reader over JSON values: a platform's errors exact,
// its array form and its optional signature.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "python_runtime/download.hpp"

namespace {

namespace pr = orvane::python_runtime;
using nlohmann::json;

// Each platform text is placed in an otherwise valid manifest, so an error can only come from the
// platform.
TEST(PythonRuntimeManifestRecords, PlatformReadErrorsAreExact) {
  struct Case {
    std::string_view platform;
    std::string_view error;
  };
  // An object may carry unknown members and may omit the signature or set it to null. The array
  // form goes by position (executable, url, sha256, signature, size) and needs all five, so four
  // elements fail even though only the signature is left out. In the fifth case url has the wrong
  // type too, but the missing executable is what gets reported.
  const Case cases[] = {
      {R"({"executable":"bin/python3","url":"u","sha256":"s","size":1,"extra":true})", "ok"},
      {R"({"executable":"bin/python3","url":"u","sha256":"s","signature":null,"size":1})", "ok"},
      {R"(["bin/python3","u","s","g",1])", "ok"},
      {R"(["bin/python3","u","s",1])", "invalid length 4, expected struct PythonRuntimePlatform with 5 elements"},
      {R"({"url":1,"sha256":"s","size":1})", "missing field `executable`"},
      {R"({"executable":"e","url":"u","sha256":"s","signature":5,"size":1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"executable":"e","url":"u","sha256":"s","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"executable":"e","url":"u","sha256":"s"})", "missing field `size`"},
      {R"(true)", "invalid type: boolean `true`, expected struct PythonRuntimePlatform"},
  };
  for (const auto& c : cases) {
    const json manifest = {{"version", "3.12.7"},
                           {"min_app_version", "0.5.0"},
                           {"platforms", {{"linux-x86_64", json::parse(c.platform)}}}};
    pr::PythonRuntimeManifest out;
    auto read = pr::read_json(manifest, out);
    // Success is spelled "ok", which lets the table hold both outcomes in one column.
    EXPECT_EQ(read ? "ok" : read.error().detail(), c.error) << c.platform;
  }
}

// Reads both forms side by side in one manifest and checks that the values land in the right
// members.
TEST(PythonRuntimeManifestRecords, ThePlatformsMembersAreKept) {
  pr::PythonRuntimeManifest out;
  ASSERT_TRUE(pr::read_json(json::parse(R"({"version":"3","min_app_version":"0","platforms":{)"
                                        R"("a":["bin/python3","u","s","g",7],"b":{"executable":"e","url":"v",)"
                                        R"("sha256":"t","size":8}}})"),
                            out));
  const auto& a = out.platforms.at("a");
  EXPECT_EQ(a.executable, "bin/python3");
  EXPECT_EQ(a.signature, "g");
  EXPECT_EQ(a.size, 7u);
  // An omitted signature stays an empty optional here; refusing it is left to the installation.
  EXPECT_FALSE(out.platforms.at("b").signature);
  EXPECT_EQ(out.platforms.at("b").url, "v");
}

}  // namespace
