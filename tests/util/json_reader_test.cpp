/*
 * Pins down the strict JSON parser and the field reader that sits on top of it. Text first passes
 * through parse_strict, which refuses malformed input and repeated keys; the parsed object then
 * goes to a FieldReader, which hands out typed values by field name, or an error. Failures come
 * back as Serialization errors in a Result, and the tables below compare the detail text exactly,
 * so rewording a message breaks them. kModes is the one name table shared by the enum checks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace orvane::util {
namespace {

using nlohmann::json;

// A plain nlohmann parse silently keeps one of two repeated keys, so the refusal has to come from
// parse_strict itself. Keys are compared within one object only: the "a" inside "b" does not clash
// with the outer "a", while the two "y" keys inside "x" do.
TEST(JsonReaderTest, ParseRefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nullopt: parses
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", std::nullopt},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"y":1,"z":2,"y":3}})", "duplicate field `y`"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
      {R"({"o":{"k":1},"k":2})", std::nullopt},  // same name in different objects
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    if (!c.error) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().display();
      continue;
    }
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), OrvaneError::Kind::Serialization);
    EXPECT_EQ(parsed.error().detail(), *c.error) << c.text;
  }

  // Besides plain syntax errors, this covers text left over after a complete value and a 0xff
  // byte, which cannot occur in UTF-8.
  for (std::string bad : {"", "{", "{\"a\":1} x", "{'a':1}", "\"\xff\""}) {
    auto parsed = parse_strict(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), OrvaneError::Kind::Serialization);
    // nlohmann exception messages start with this prefix, so the parser must not pass them on
    // unchanged.
    EXPECT_FALSE(parsed.error().detail().starts_with("[json.exception")) << parsed.error().detail();
  }
}

enum class Mode { Default, AutoReview, FullAccess };
// Matching is case-sensitive, as "Default" is refused further down, and the order here is the
// order in which the unknown variant error lists the names.
constexpr EnumName<Mode> kModes[] = {
    {"default", Mode::Default}, {"auto_review", Mode::AutoReview}, {"full_access", Mode::FullAccess}};

TEST(JsonReaderTest, FieldsReadByName) {
  auto doc = parse_strict(R"({"locale":"zh-CN","count":7,"ratio":1,"on":true,"tags":["a","b"],
    "env":{"K":"V"},"none":null,"mode":"auto_review","any":{"x":[1]}})");
  ASSERT_TRUE(doc);
  auto reader = FieldReader::of(*doc, "struct Settings");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->required<std::string>("locale").value(), "zh-CN");
  EXPECT_EQ(reader->required<std::uint32_t>("count").value(), 7u);
  EXPECT_EQ(reader->required<std::int64_t>("count").value(), 7);
  // The ratio is written as the integer 1, which a double field accepts; the reverse, 1.5 for an
  // integer field, is an error.
  EXPECT_EQ(reader->required<double>("ratio").value(), 1.0);
  EXPECT_TRUE(reader->required<bool>("on").value());
  EXPECT_EQ(reader->required<std::vector<std::string>>("tags").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((reader->required<std::map<std::string, std::string>>("env").value()),
            (std::map<std::string, std::string>{{"K", "V"}}));
  EXPECT_EQ(reader->required<json>("any").value(), json::parse(R"({"x":[1]})"));
  // For an optional, null and an absent key give the same empty result, while a required field
  // tells them apart in its error.
  EXPECT_EQ(reader->optional<std::string>("none").value(), std::nullopt);
  EXPECT_EQ(reader->optional<std::string>("absent").value(), std::nullopt);
  EXPECT_EQ(reader->optional<std::string>("locale").value(), "zh-CN");
  EXPECT_EQ(reader->required_enum("mode", kModes).value(), Mode::AutoReview);
  EXPECT_EQ(reader->optional_enum("absent", kModes).value(), std::nullopt);
  EXPECT_EQ(read_enum("full_access", kModes).value(), Mode::FullAccess);
}

TEST(JsonReaderTest, IntegersBuiltInCodeReadLikeParsedOnes) {
  // Values built in code hold non-negative numbers signed; parsed ones unsigned.
  json built = {{"n", 3}, {"neg", -3}, {"big", std::int64_t{5000000000}}};
  auto r = FieldReader::of(built, "struct Counts").value();
  EXPECT_EQ(r.required<std::uint32_t>("n").value(), 3u);
  EXPECT_EQ(r.required<std::int32_t>("neg").value(), -3);
  // -3 must be refused, not wrapped round to 4294967293.
  EXPECT_FALSE(r.required<std::uint32_t>("neg"));
  EXPECT_FALSE(r.required<std::int32_t>("big"));
  EXPECT_EQ(r.required<std::int64_t>("big").value(), 5000000000);
}

TEST(JsonReaderTest, ErrorTexts) {
  auto doc = parse_strict(R"({"s":"x","neg":-1,"big":5000000000,"f":1.5,"b":true,"n":null,
    "arr":[1],"obj":{},"mode":"Default","tags":["a",2],"env":{"K":1}})");
  ASSERT_TRUE(doc);
  auto r = FieldReader::of(*doc, "struct Settings").value();
  struct Case {
    std::string name;
    Result<void> outcome;
    std::string text;
  };
  // The reads return Results of different types; this drops the value and keeps the error, so that
  // one table can hold them all.
  auto drop = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  // The wording tells two kinds of failure apart: "invalid type" when the JSON kind is wrong,
  // "invalid value" when an integer is of the right kind but out of range. So -1 for u32 is a bad
  // value, and 1.5 for i64 is a bad type.
  const std::vector<Case> cases = {
      {"missing", drop(r.required<std::string>("locale")), "missing field `locale`"},
      {"null is not absent", drop(r.required<std::string>("n")), "invalid type: null, expected a string"},
      {"string for u32", drop(r.required<std::uint32_t>("s")), "invalid type: string \"x\", expected u32"},
      {"negative for u32", drop(r.required<std::uint32_t>("neg")), "invalid value: integer `-1`, expected u32"},
      {"too big for u32", drop(r.required<std::uint32_t>("big")), "invalid value: integer `5000000000`, expected u32"},
      {"too big for i32", drop(r.required<std::int32_t>("big")), "invalid value: integer `5000000000`, expected i32"},
      {"float for i64", drop(r.required<std::int64_t>("f")), "invalid type: floating point `1.5`, expected i64"},
      {"bool for string", drop(r.required<std::string>("b")), "invalid type: boolean `true`, expected a string"},
      {"array for bool", drop(r.required<bool>("arr")), "invalid type: sequence, expected a boolean"},
      {"object for f64", drop(r.required<double>("obj")), "invalid type: map, expected f64"},
      {"optional wrong type", drop(r.optional<std::string>("b")), "invalid type: boolean `true`, expected a string"},
      {"bad element", drop(r.required<std::vector<std::string>>("tags")), "invalid type: integer `2`, expected a string"},
      {"bad map value", drop(r.required<std::map<std::string, std::string>>("env")),
       "invalid type: integer `1`, expected a string"},
      {"unknown variant", drop(r.required_enum("mode", kModes)),
       "unknown variant `Default`, expected one of `default`, `auto_review`, `full_access`"},
      {"enum missing", drop(r.required_enum("absent", kModes)), "missing field `absent`"},
      {"not an object", drop(FieldReader::of(json::array(), "struct Usage")), "invalid type: sequence, expected struct Usage"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(c.outcome.error().kind(), OrvaneError::Kind::Serialization) << c.name;
    EXPECT_EQ(c.outcome.error().detail(), c.text) << c.name;
  }
  constexpr std::string_view one[] = {"stdio"};
  EXPECT_EQ(unknown_variant("x", one).detail(), "unknown variant `x`, expected `stdio`");
}

TEST(JsonReaderTest, StrictRecordsRefuseUnknownFieldsAndReadArrays) {
  // The order matters: in the array form position 0 is id, 1 is count and 2 is note.
  constexpr std::string_view fields[] = {"id", "count", "note"};
  struct Case {
    std::string name;
    json value;
    std::string error;  // empty: reads id "a", count 2
  };
  // Only the trailing optional may be missing from an array, so two or three elements read and one
  // or four fail, yet the text gives the full count of 3 both times.
  const std::vector<Case> cases = {
      {"object", json{{"id", "a"}, {"count", 2}}, ""},
      {"array", json::array({"a", 2}), ""},
      {"array with the optional", json::array({"a", 2, "n"}), ""},
      {"unknown key", json{{"id", "a"}, {"count", 2}, {"extra", 1}},
       "unknown field `extra`, expected one of `id`, `count`, `note`"},
      {"short array", json::array({"a"}), "invalid length 1, expected struct Row with 3 elements"},
      {"long array", json::array({"a", 2, "n", 4}), "invalid length 4, expected struct Row with 3 elements"},
      {"scalar", json(1), "invalid type: integer `1`, expected struct Row"},
  };
  for (const auto& c : cases) {
    // Runs at once and returns the first error. The strict check comes first, so an unknown key or
    // a bad length is reported before a field is read.
    auto read = [&]() -> Result<std::pair<std::string, std::int32_t>> {
      auto r = FieldReader::strict(c.value, "struct Row", fields);
      if (!r) return fail(r.error());
      auto id = r->required<std::string>("id");
      if (!id) return fail(id.error());
      auto count = r->required<std::int32_t>("count");
      if (!count) return fail(count.error());
      if (auto note = r->optional<std::string>("note"); !note) return fail(note.error());
      return std::pair{*id, *count};
    }();
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().detail();
      EXPECT_EQ(read->first, "a") << c.name;
      EXPECT_EQ(read->second, 2) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().detail(), c.error) << c.name;
    }
  }
  constexpr std::string_view one[] = {"id"};
  EXPECT_EQ(FieldReader::unknown_field("x", one).detail(), "unknown field `x`, expected `id`");
  EXPECT_EQ(FieldReader::unknown_field("x", {}).detail(), "unknown field `x`, there are no fields");
}

}  // namespace
}  // namespace orvane::util
