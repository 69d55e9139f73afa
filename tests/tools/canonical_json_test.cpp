#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/capability/canonical_json.hpp"
#include "util/sha256.hpp"

namespace orvane::tools::capability {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

TEST(CanonicalJsonTest, HashIsSha256OfTheSortedCompactWrapper) {
  const Json input = parse(R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})");
  const std::string expected_text =
      R"({"input":{"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"},"output":null})";
  Json wrapper = {{"input", input}, {"output", nullptr}};
  EXPECT_EQ(compact_json(canonicalize_json(wrapper)), expected_text);
  EXPECT_EQ(canonical_schema_hash(input, std::nullopt), util::sha256_hex(expected_text));
  EXPECT_EQ(canonical_schema_hash(input, Json(nullptr)), canonical_schema_hash(input, std::nullopt));
}

TEST(CanonicalJsonTest, FloatLayout) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {3.0, "3.0"},           {1e15, "1000000000000000.0"}, {1e16, "1e16"},      {0.00000015, "1.5e-7"},
      {0.00001234, "0.00001234"}, {12.34, "12.34"},         {1.234e33, "1.234e33"}, {0.000001, "1e-6"},
      {0.0, "0.0"},           {-2.5, "-2.5"},               {0.00001, "0.00001"}, {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_float(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(CanonicalJsonTest, HashDependsOnContentOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {R"({"maximum":10})", R"({"maximum":10.0})", false},
      {R"({"maximum":1e1})", R"({"maximum":10.0})", true},
      {R"({"b":1,"a":[1,2]})", R"({ "a" : [1, 2], "b" : 1 })", true},
      {R"({"required":["a","b"]})", R"({"required":["b","a"]})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonical_schema_hash(parse(c.a), std::nullopt) == canonical_schema_hash(parse(c.b), std::nullopt), c.same)
        << c.a << " vs " << c.b;
}

TEST(CanonicalJsonTest, CompactTextOrderAndEscapes) {
  struct Case {
    Json value;
    std::string_view text;
  };
  const Case cases[] = {
      {parse(R"({"a":1,"_":2,"Z":3})"), R"({"Z":3,"_":2,"a":1})"},
      {Json("é/\x7f"), "\"é/\x7f\""},
      {Json("\x1f\b\t\n\f\r\"\\"), R"("\u001f\b\t\n\f\r\"\\")"},
      {parse(R"([-1,18446744073709551615,true,null])"), "[-1,18446744073709551615,true,null]"},
      {Json("x"), R"("x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json(c.value), c.text);
  EXPECT_EQ(compact_json(canonicalize_json({{"input", "x"}, {"output", nullptr}})), R"({"input":"x","output":null})");
}

TEST(CanonicalJsonTest, HashIsLowerHexOf64Characters) {
  auto hash = canonical_schema_hash(Json(true), parse(R"({"type":"string"})"));
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CanonicalJsonTest, EqualityKeepsTheNumberKind) {
  EXPECT_FALSE(json_equal(parse("1"), parse("1.0")));
  EXPECT_TRUE(json_equal(Json(5), parse("5")));  // signed and unsigned of one value
  EXPECT_TRUE(json_equal(parse(R"({"a":[1,{"b":2.5}]})"), parse(R"({"a":[1,{"b":2.5}]})")));
  EXPECT_FALSE(json_equal(parse(R"({"a":[1]})"), parse(R"({"a":[1.0]})")));
}

}  // namespace
}  // namespace orvane::tools::capability
