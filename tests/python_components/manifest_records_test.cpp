// The component manifest's reader over JSON values, its errors exact, and the
// update status as the page reads it, in member order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "python_components/components.hpp"

namespace {

namespace pc = orvane::python_components;
using nlohmann::json;

// The manifest with one component whose one platform is `platform`.
std::string manifest_error(const json& platform) {
  // The platform is wrapped in an otherwise valid entry, so an error can come from the platform
  // alone. Success is returned as "ok", which lets accepted and refused input share one table.
  const json manifest = {
      {"components",
       {{"doc-ai", {{"version", "1.0.0"}, {"min_app_version", "0.1.0"}, {"platforms", {{"linux", platform}}}}}}}};
  pc::ComponentManifest out;
  auto read = pc::read_json(manifest, out);
  return read ? "ok" : read.error().detail();
}

// A platform may be an object, matched by name, or an array, matched by position as url, sha256,
// signature, python_path, module, size. An unknown object member is ignored, but an array needs
// its full length: four elements fail even though python_path and module may be absent from an
// object.
TEST(PythonComponentManifest, PlatformReadErrorsAreExact) {
  const json full = {{"url", "u"}, {"sha256", "s"}, {"signature", "g"}, {"size", 3}};
  struct Case {
    json platform;
    std::string_view error;
  };
  // Absent and null differ: leaving python_path out is fine, while null is a type error. Where two
  // members are wrong, one error comes back, so module 7 with size -1 reports the 7. The size is
  // unsigned, which makes -1 an invalid value rather than an invalid type.
  const std::vector<Case> cases = {
      {full, "ok"},
      {json::parse(R"({"url":"u","sha256":"s","signature":"g","size":3,"other":1})"), "ok"},
      {json::parse(R"(["u","s","g","p","m",3])"), "ok"},
      {json::parse(R"(["u","s","g",3])"), "invalid length 4, expected struct ComponentPlatform with 6 elements"},
      {json::parse(R"({"sha256":"s","signature":"g","size":3})"), "missing field `url`"},
      {json::parse(R"({"url":"u","sha256":"s","signature":"g"})"), "missing field `size`"},
      {json::parse(R"({"url":"u","sha256":"s","signature":"g","python_path":null,"size":3})"),
       "invalid type: null, expected a string"},
      {json::parse(R"({"url":"u","sha256":"s","signature":"g","module":7,"size":-1})"),
       "invalid type: integer `7`, expected a string"},
      {json::parse(R"({"url":"u","sha256":"s","signature":"g","size":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {json::parse(R"({"url":"u","sha256":2,"size":"x"})"), "invalid type: integer `2`, expected a string"},
      {json("u"), "invalid type: string \"u\", expected struct ComponentPlatform"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_error(c.platform), c.error) << c.platform.dump();
}

// The level above the platforms follows the same object and array forms, but its three members
// have no defaults, so each one left out of an object is an error.
TEST(PythonComponentManifest, EntryHeadReadErrorsAreExact) {
  struct Case {
    std::string_view entry;
    std::string_view error;
  };
  // An empty platforms map is accepted. With version 1 and no platforms, the wrong type is
  // reported and not the missing field. The array given for platforms yields a message that does
  // not name the type found.
  const Case cases[] = {
      {R"({"version":"1","min_app_version":"0","platforms":{},"x":1})", "ok"},
      {R"(["1","0",{}])", "ok"},
      {R"(["1","0"])", "invalid length 2, expected struct ComponentEntry with 3 elements"},
      {R"({"version":"1","platforms":{}})", "missing field `min_app_version`"},
      {R"({"version":1,"min_app_version":"0"})", "invalid type: integer `1`, expected a string"},
      {R"({"version":"1","min_app_version":"0"})", "missing field `platforms`"},
      {R"({"version":"1","min_app_version":"0","platforms":[]})", "invalid type, expected a map"},
      {R"(null)", "invalid type: null, expected struct ComponentEntry"},
  };
  for (const auto& c : cases) {
    pc::ComponentManifest out;
    // In nlohmann's brace lists, a list of pairs that start with a string becomes an object, hence
    // the doubled braces around each name.
    auto read = pc::read_json(json{{"components", {{"doc-ai", json::parse(c.entry)}}}}, out);
    EXPECT_EQ(read ? "ok" : read.error().detail(), c.error) << c.entry;
  }
}

// Platform "a" leaves both optional members out and "b" sets both, which shows that a default does
// not replace a given value.
TEST(PythonComponentManifest, AbsentPathAndModuleTakeTheDefaults) {
  const json manifest = json::parse(
      R"({"components":{"doc-ai":{"version":"1","min_app_version":"0","platforms":{)"
      R"("a":{"url":"u","sha256":"s","signature":"g","size":3},)"
      R"("b":{"url":"u","sha256":"s","signature":"g","python_path":"py","module":"m","size":4}}}}})");
  pc::ComponentManifest out;
  ASSERT_TRUE(pc::read_json(manifest, out));
  const auto& platforms = out.components.at("doc-ai").platforms;
  // The expected values come from the library's own functions, so this checks that the defaults
  // are applied, not what their text is.
  EXPECT_EQ(platforms.at("a").python_path, pc::default_python_path());
  EXPECT_EQ(platforms.at("a").module, pc::default_doc_ai_module());
  EXPECT_EQ(platforms.at("b").python_path, "py");
  EXPECT_EQ(platforms.at("b").module, "m");
  EXPECT_EQ(platforms.at("b").size, 4u);
}

// The comparison is on dumped text because order is the point: a plain nlohmann::json object would
// sort its keys and put installed before target and version.
TEST(PythonComponentManifest, UpdateStatusIsWrittenInMemberOrder) {
  EXPECT_EQ(pc::to_json(pc::PythonComponentUpdateStatus{"doc-ai", "1.0.0", "linux-x86_64", true}).dump(),
            R"({"component":"doc-ai","version":"1.0.0","target":"linux-x86_64","installed":true})");
}

}  // namespace
