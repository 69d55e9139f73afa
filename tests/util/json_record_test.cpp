#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_record.hpp"

namespace orvane::util::record_test {

struct Part {
  std::string part_name;
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(Part, (), (part_name, count))

void to_json(nlohmann::ordered_json& j, const Part& part) { write_record(j, part); }
Result<void> read_json(const nlohmann::json& value, Part& out) {
  return read_record(value, {.expected = "struct Part"}, out);
}

struct Sample {
  std::string zeta_name;
  std::optional<std::string> alpha_note;
  std::uint32_t size = 0;
  bool enabled = true;
  std::vector<std::string> tags;
  std::vector<Part> parts;
  std::optional<Part> main_part;
  std::string level = "brief";
};
BOOST_DESCRIBE_STRUCT(Sample, (), (zeta_name, alpha_note, size, enabled, tags, parts, main_part, level))

constexpr std::string_view kLevel[] = {"level"};

TEST(JsonRecordTest, ReadsTheFieldsTodaysReadersRead) {
  struct Case {
    JsonForm form;
    std::string text;
    std::optional<std::string> error;  // nullopt: reads
  };
  const std::string all = R"("zetaName":"z","alphaNote":null,"size":1,"enabled":false,"tags":[],"parts":[])";
  const std::vector<Case> cases = {
      {JsonForm::Object, "{" + all + "}", std::nullopt},
      {JsonForm::Object, "{" + all + R"(,"extra":1})", std::nullopt},
      {JsonForm::Closed, "{" + all + R"(,"extra":1})",
       "unknown field `extra`, expected one of `zetaName`, `alphaNote`, `size`, `enabled`, `tags`, `parts`, "
       "`mainPart`, `level`"},
      {JsonForm::Object, "{" + all + R"(,"size":2})", "duplicate field `size`"},
      {JsonForm::Object, R"({"alphaNote":"a","size":1,"enabled":false,"tags":[],"parts":[]})",
       "missing field `zetaName`"},
      {JsonForm::Object, R"({"zetaName":5,"size":-1})", "invalid type: integer `5`, expected a string"},
      {JsonForm::Object, R"({"zetaName":"z","size":-1})", "invalid value: integer `-1`, expected u32"},
      {JsonForm::Object, "{" + all + R"(,"mainPart":{"partName":1}})", "invalid type: integer `1`, expected a string"},
      {JsonForm::Object, "{" + all + R"(,"level":5})", "invalid type: integer `5`, expected a string"},
      {JsonForm::Object, R"({"zetaName":"z","size":1,"enabled":true,"tags":[],"parts":{}})",
       "invalid type: expected a sequence for `parts`"},
      {JsonForm::Object, "[]", "invalid type: sequence, expected struct Sample"},
      {JsonForm::ObjectOrArray, R"(["z"])", "invalid length 1, expected struct Sample with 8 elements"},
      {JsonForm::ObjectOrArray, R"(["z",null,1,true,[],[]])", std::nullopt},
      {JsonForm::ObjectOrArray, R"(["z",null,1,true,[],[],null,"full"])", std::nullopt},
      {JsonForm::ObjectOrArray, R"(["z",null,1,true,[],[],null,"full",1])",
       "invalid length 9, expected struct Sample with 8 elements"},
      {JsonForm::ObjectOrFullArray, "{" + all + R"(,"extra":1})", std::nullopt},
      {JsonForm::ObjectOrFullArray, R"(["z",null,1,true,[],[]])",
       "invalid length 6, expected struct Sample with 8 elements"},
      {JsonForm::ObjectOrFullArray, R"(["z",null,1,true,[],[],null,"full"])", std::nullopt},
      {JsonForm::ObjectOrFullArray, R"(["z",null,-1,true,[],[],null,"full"])",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    Result<Sample> read = parsed ? read_record<Sample>(*parsed, {.expected = "struct Sample", .form = c.form,
                                                                 .defaulted = kLevel})
                                 : fail(parsed.error());
    if (!c.error) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().display();
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), OrvaneError::Kind::Serialization) << c.text;
    EXPECT_EQ(read.error().detail(), *c.error) << c.text;
  }
}

TEST(JsonRecordTest, AbsentAndNullOptionalsAndDefaultsReadEmptyAndWriteInDeclaredOrder) {
  for (const char* text : {R"({"zetaName":"z","size":3,"enabled":true,"tags":["t"],"parts":[]})",
                           R"({"zetaName":"z","alphaNote":null,"size":3,"enabled":true,"tags":["t"],"parts":[],
                               "mainPart":null,"level":null})"}) {
    auto read = read_record<Sample>(*parse_strict(text), {.expected = "struct Sample", .defaulted = kLevel});
    ASSERT_TRUE(read) << text << ": " << read.error().display();
    EXPECT_FALSE(read->alpha_note);
    EXPECT_FALSE(read->main_part);
    EXPECT_EQ(read->level, "brief");
  }

  Sample sample;
  sample.zeta_name = "z";
  sample.size = 2;
  sample.tags = {"a"};
  sample.parts = {{"p", 4}};
  sample.main_part = Part{"m", 1};
  nlohmann::ordered_json written;
  to_json(written, Part{});
  EXPECT_EQ(written.dump(), R"({"partName":"","count":0})");
  write_record(written, sample);
  EXPECT_EQ(written.dump(),
            R"({"zetaName":"z","alphaNote":null,"size":2,"enabled":true,"tags":["a"],)"
            R"("parts":[{"partName":"p","count":4}],"mainPart":{"partName":"m","count":1},"level":"brief"})");
  write_record(written, Part{"s", 1}, JsonKeys::Snake);
  EXPECT_EQ(written.dump(), R"({"part_name":"s","count":1})");

  auto back = read_record<Sample>(nlohmann::json::parse(written.dump()), {.expected = "struct Sample"});
  EXPECT_FALSE(back);  // snake keys are not the record's camel keys
  write_record(written, sample);
  back = read_record<Sample>(nlohmann::json::parse(written.dump()), {.expected = "struct Sample"});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->parts.at(0).part_name, "p");
  EXPECT_EQ(back->main_part->count, 1);
}

// Nested records with no writer of their own, and a list that may be absent.
struct Leaf {
  std::string leaf_name;
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (leaf_name))
Result<void> read_json(const nlohmann::json& value, Leaf& out) {
  return read_record(value, {.expected = "struct Leaf"}, out);
}

struct Tree {
  std::optional<std::vector<Part>> branches;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::optional<Leaf> spare;
};
BOOST_DESCRIBE_STRUCT(Tree, (), (branches, leaf, leaves, spare))

TEST(JsonRecordTest, NestedRecordsAndOptionalListsReadAndWrite) {
  struct Case {
    std::string text;
    std::optional<std::size_t> branches;  // nullopt: no list
    std::optional<std::string> error;
    JsonLists lists = JsonLists::Lenient;
  };
  const std::string leaf = R"("leaf":{"leafName":"l"},"leaves":[])";
  const std::vector<Case> cases = {
      {"{" + leaf + "}", std::nullopt, std::nullopt},
      {R"({"branches":null,)" + leaf + "}", std::nullopt, std::nullopt},
      {R"({"branches":[],)" + leaf + "}", 0, std::nullopt},
      {R"({"branches":[{"partName":"p","count":1}],)" + leaf + "}", 1, std::nullopt},
      {R"({"branches":{},)" + leaf + "}", std::nullopt, "invalid type: expected a sequence for `branches`"},
      {R"({"branches":[{"partName":1}],)" + leaf + "}", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"leaf":{"leafName":2},"leaves":[]})", std::nullopt, "invalid type: integer `2`, expected a string"},
      {R"({"leaves":[]})", std::nullopt, "missing field `leaf`"},
      {R"({"leaf":{"leafName":"l"},"leaves":null})", std::nullopt, std::nullopt},
      {R"({"leaf":{"leafName":"l"},"leaves":null})", std::nullopt, "invalid type: null, expected a sequence",
       JsonLists::Typed},
      {R"({"leaf":{"leafName":"l"},"leaves":{}})", std::nullopt, "invalid type: map, expected a sequence",
       JsonLists::Typed},
      {R"({"leaf":{"leafName":"l"}})", std::nullopt, "missing field `leaves`", JsonLists::Typed},
      {R"({"leaf":{"leafName":"l"},"leaves":[{"leafName":3}]})", std::nullopt,
       "invalid type: integer `3`, expected a string", JsonLists::Typed},
      {R"({"leaf":{"leafName":4},"leaves":{}})", std::nullopt, "invalid type: integer `4`, expected a string",
       JsonLists::Typed},
      {R"({"branches":[],"leaf":{"leafName":"l"},"leaves":[{"leafName":"a"}]})", 0, std::nullopt,
       JsonLists::Typed},
  };
  for (const auto& c : cases) {
    auto read = read_record<Tree>(*parse_strict(c.text), {.expected = "struct Tree", .lists = c.lists});
    if (c.error) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().detail(), *c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().display();
    EXPECT_EQ(read->branches.has_value(), c.branches.has_value()) << c.text;
    if (c.branches) {
      EXPECT_EQ(read->branches->size(), *c.branches) << c.text;
    }
  }

  Tree tree{.branches = std::nullopt, .leaf = {"l"}, .leaves = {{"a"}, {"b"}}, .spare = Leaf{"s"}};
  EXPECT_EQ(record_json(tree).dump(),
            R"({"branches":null,"leaf":{"leafName":"l"},"leaves":[{"leafName":"a"},{"leafName":"b"}],)"
            R"("spare":{"leafName":"s"}})");
  tree.branches = std::vector<Part>{{"p", 2}};
  tree.spare.reset();
  EXPECT_EQ(record_json(tree, JsonKeys::Snake).dump(),
            R"({"branches":[{"partName":"p","count":2}],"leaf":{"leaf_name":"l"},)"
            R"("leaves":[{"leaf_name":"a"},{"leaf_name":"b"}],"spare":null})");
}

// Members the writer turns into text itself, and a value kept as it was read.
struct Stamp {
  std::string label;
};
nlohmann::ordered_json to_json(const Stamp& stamp) { return "stamp " + stamp.label; }

struct Event {
  TimePoint at;
  std::optional<TimePoint> seen_at;
  Stamp stamp;
  nlohmann::ordered_json payload;
};
BOOST_DESCRIBE_STRUCT(Event, (), (at, seen_at, stamp, payload))

TEST(JsonRecordTest, TimesOwnWritersAndFreeValuesWrite) {
  Event event{.at = TimePoint(std::chrono::milliseconds(1714550950123)), .seen_at = std::nullopt,
              .stamp = {"s"}, .payload = nlohmann::ordered_json{{"b", 1}, {"a", 2}}};
  EXPECT_EQ(record_json(event).dump(),
            R"({"at":"2024-05-01T08:09:10.123Z","seenAt":null,"stamp":"stamp s","payload":{"b":1,"a":2}})");
  nlohmann::json sorted;
  write_record(sorted, event, JsonKeys::Snake);
  EXPECT_EQ(sorted.dump(),
            R"({"at":"2024-05-01T08:09:10.123Z","payload":{"a":2,"b":1},"seen_at":null,"stamp":"stamp s"})");

  nlohmann::ordered_json read;
  ASSERT_TRUE(read_into(*parse_strict(R"({"z":[1,{"y":2,"x":3}],"a":null})"), read));
  EXPECT_EQ(read.dump(), R"({"a":null,"z":[1,{"x":3,"y":2}]})");
}

}  // namespace orvane::util::record_test
