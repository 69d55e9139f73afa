/*
 * Tests the record layer that reads and writes described structs as JSON. BOOST_DESCRIBE_STRUCT
 * lists a struct's members, ORVANE_JSON_FIELDS adds options for single members or the whole
 * struct, and read_record, write_record and record_json work from both. Reading goes from text
 * through parse_strict to read_record, whose options choose the accepted form, the defaulted
 * members and the list rules; nested records are read through their read_json. Keys are camelCase
 * unless a field option or snake case says otherwise. Errors are compared word for word, and the
 * first failing member in declared order decides which one is seen.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "util/json_record.hpp"

namespace orvane::util::record_test {

struct Part {
  std::string part_name;
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(Part, (), (part_name, count))

void to_json(nlohmann::ordered_json& j, const Part& part) { write_record(j, part); }
// Nested reads of a Part come through here, so a bad inner value gives the inner error text alone,
// without naming the outer field.
Result<void> read_json(const nlohmann::json& value, Part& out) {
  return read_record(value, {.expected = "struct Part"}, out);
}

// zeta_name stands before alpha_note, so output in declared order differs from sorted output. The
// last two members may be missing from the input, main_part as an optional and level when it is
// named as defaulted, which is what makes a six-element array acceptable.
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
  // Holds a value for each member that has to be present, plus alphaNote, without braces so that a
  // case can append one more key.
  const std::string all = R"("zetaName":"z","alphaNote":null,"size":1,"enabled":false,"tags":[],"parts":[])";
  // The first failure ends the read: with zetaName 5 and size -1 only the string error is seen,
  // and the missing enabled in the next case is never reached. ObjectOrArray accepts six elements
  // as well as all eight, while ObjectOrFullArray insists on eight. Object ignores an unknown key;
  // Closed refuses it.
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
    // A parse error is carried on as the read's result, which lets the repeated size key, refused
    // by parse_strict, sit in the same table as the record errors.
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
    // The second text gives level as null, and a defaulted member then keeps the struct's initial
    // value, "brief", just as when the key is absent.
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
  // write_record replaces what the target held: no Part key from the lines above is left in the
  // output.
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
  // Without a to_json, Leaf is written by the record writer in the outer record's key style:
  // leafName normally, leaf_name under Snake.
  std::string leaf_name;
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (leaf_name))
Result<void> read_json(const nlohmann::json& value, Leaf& out) {
  return read_record(value, {.expected = "struct Leaf"}, out);
}

struct Tree {
  // Absent and null both give no list, while [] gives a list of size 0; the two stay distinct.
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
    // Lenient accepts null for a plain list and names the field when an object stands in its
    // place; Typed refuses null and reports the JSON kind it found.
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
  // The two key styles meet here: leaf_name follows the Snake request, while partName comes from
  // Part's own to_json, which takes no key style.
  EXPECT_EQ(record_json(tree, JsonKeys::Snake).dump(),
            R"({"branches":[{"partName":"p","count":2}],"leaf":{"leaf_name":"l"},)"
            R"("leaves":[{"leaf_name":"a"},{"leaf_name":"b"}],"spare":null})");
}

// Members the writer turns into text itself, and a value kept as it was read.
struct Stamp {
  std::string label;
};
// Returns a bare string, so a Stamp becomes JSON text rather than an object, also inside lists and
// under either key style.
nlohmann::ordered_json to_json(const Stamp& stamp) { return "stamp " + stamp.label; }

struct Event {
  TimePoint at;
  std::optional<TimePoint> seen_at;
  Stamp stamp;
  // Being ordered_json, it keeps its keys as inserted, "b" before "a", until it is copied into a
  // sorted json.
  nlohmann::ordered_json payload;
};
BOOST_DESCRIBE_STRUCT(Event, (), (at, seen_at, stamp, payload))

TEST(JsonRecordTest, TimesOwnWritersAndFreeValuesWrite) {
  // The milliseconds past the whole second, 123 of 1714550950123, show up as .123 in the UTC text.
  Event event{.at = TimePoint(std::chrono::milliseconds(1714550950123)), .seen_at = std::nullopt,
              .stamp = {"s"}, .payload = nlohmann::ordered_json{{"b", 1}, {"a", 2}}};
  EXPECT_EQ(record_json(event).dump(),
            R"({"at":"2024-05-01T08:09:10.123Z","seenAt":null,"stamp":"stamp s","payload":{"b":1,"a":2}})");
  // nlohmann::json sorts object keys, so the declared order is lost here and payload moves ahead
  // of seen_at; the keys inside the payload are sorted as well.
  nlohmann::json sorted;
  write_record(sorted, event, JsonKeys::Snake);
  EXPECT_EQ(sorted.dump(),
            R"({"at":"2024-05-01T08:09:10.123Z","payload":{"a":2,"b":1},"seen_at":null,"stamp":"stamp s"})");

  nlohmann::ordered_json read;
  // parse_strict yields a sorted json, so the order of the text is gone before read_into copies
  // the value: "a" comes before "z", and "x" before "y".
  ASSERT_TRUE(read_into(*parse_strict(R"({"z":[1,{"y":2,"x":3}],"a":null})"), read));
  EXPECT_EQ(read.dump(), R"({"a":null,"z":[1,{"x":3,"y":2}]})");
}

// Field options: a JSON name of its own, a member left out when absent, a
// defaulted member that refuses a present null, and numbers that are not finite.
struct Draft {
  std::string payload;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> tags;
  // Listed in kDraftDefaults, so an absent key leaves 7, but null_refused turns a present null
  // into an error instead of the default.
  std::int64_t index = 7;
  // null_refused does not reject null here, since null is itself a valid value for a json member.
  nlohmann::json answers;
};
BOOST_DESCRIBE_STRUCT(Draft, (), (payload, note, tags, index, answers))
ORVANE_JSON_FIELDS(Draft, {.member = "payload", .key = "payloadJson"}, {.member = "tags", .omitted = true},
                   {.member = "index", .null_refused = true}, {.member = "answers", .null_refused = true})

struct Counts {
  // The option names no member and so covers all three; a Counts with nothing set is written as
  // {}.
  std::optional<std::int64_t> first;
  std::optional<Part> part;
  std::optional<std::int64_t> last;
};
BOOST_DESCRIBE_STRUCT(Counts, (), (first, part, last))
ORVANE_JSON_FIELDS(Counts, {.omitted = true})

// Written only.
struct Shape {
  std::optional<double> score;
  std::array<double, 2> box{};
  float scale = 1;
};
BOOST_DESCRIBE_STRUCT(Shape, (), (score, box, scale))

// Written only: lists left out when empty, and a list of values with their own writer.
struct Listing {
  std::vector<std::string> names;
  std::vector<Stamp> stamps;
  std::vector<std::string> kept;
};
BOOST_DESCRIBE_STRUCT(Listing, (), (names, stamps, kept))
ORVANE_JSON_FIELDS(Listing, {.member = "names", .empty_omitted = true}, {.member = "stamps", .empty_omitted = true})

constexpr std::string_view kDraftDefaults[] = {"index", "answers"};

TEST(JsonRecordTest, FieldOptionsRenameOmitAndRefuseNull) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nullopt: reads
    std::int64_t index = 7;
    JsonForm form = JsonForm::Object;
  };
  // Renaming replaces the member name entirely: "payload" is no longer accepted, and error texts
  // list "payloadJson". In the array case keys play no part, and the fourth element, 2, lands in
  // index.
  const std::vector<Case> cases = {
      {R"({"payloadJson":"p"})", std::nullopt},
      {R"({"payloadJson":"p","index":3})", std::nullopt, 3},
      {R"({"payloadJson":"p","index":null})", "invalid type: null, expected i64"},
      {R"({"payloadJson":"p","answers":null})", std::nullopt},
      {R"({"payload":"p"})", "missing field `payloadJson`"},
      {R"({"payloadJson":"p","extra":1})",
       "unknown field `extra`, expected one of `payloadJson`, `note`, `tags`, `index`, `answers`",
       7, JsonForm::Closed},
      {R"(["p",null,null,2,null])", std::nullopt, 2, JsonForm::ObjectOrFullArray},
      {R"(5)", "invalid type: integer `5`, expected struct Draft"},
  };
  for (const auto& c : cases) {
    auto read = read_record<Draft>(*parse_strict(c.text),
                                   {.expected = "struct Draft", .form = c.form, .defaulted = kDraftDefaults});
    if (c.error) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().detail(), *c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().display();
    EXPECT_EQ(read->payload, "p") << c.text;
    EXPECT_EQ(read->index, c.index) << c.text;
  }

  const auto draft = [](std::optional<std::vector<std::string>> tags) {
    Draft d;
    d.payload = "p";
    d.tags = std::move(tags);
    return d;
  };
  // An absent list and an empty one differ: the first drops the tags key, the second writes [].
  EXPECT_EQ(record_json(draft(std::nullopt)).dump(), R"({"payloadJson":"p","note":null,"index":7,"answers":null})");
  EXPECT_EQ(record_json(draft(std::vector<std::string>{})).dump(),
            R"({"payloadJson":"p","note":null,"tags":[],"index":7,"answers":null})");
  EXPECT_EQ(record_json(draft(std::vector<std::string>{"t"})).dump(),
            R"({"payloadJson":"p","note":null,"tags":["t"],"index":7,"answers":null})");

  const double inf = std::numeric_limits<double>::infinity();
  struct ShapeCase {
    std::optional<double> score;
    std::array<double, 2> box;
    float scale;
    std::string json;
  };
  // JSON has no infinity or NaN, so such a number becomes null, one element at a time: {1.5, inf}
  // gives [1.5,null].
  const std::vector<ShapeCase> shapes = {
      {std::nullopt, {0, 0}, 1, R"({"score":null,"box":[0.0,0.0],"scale":1.0})"},
      {0.5, {1.5, inf}, -std::numeric_limits<float>::infinity(), R"({"score":0.5,"box":[1.5,null],"scale":null})"},
      {std::nan(""), {-inf, 2}, std::nanf(""), R"({"score":null,"box":[null,2.0],"scale":null})"},
  };
  for (const auto& c : shapes) {
    Shape shape;
    shape.score = c.score;
    shape.box = c.box;
    shape.scale = c.scale;
    const auto written = record_json(shape);
    EXPECT_EQ(written.dump(), c.json);
    // dump() itself prints non-finite numbers as null, so the text alone proves nothing; this
    // looks at the stored value, which must be null or finite.
    EXPECT_TRUE(written["score"].is_null() || std::isfinite(written["score"].get<double>()));
    EXPECT_TRUE(written["scale"].is_null() || std::isfinite(written["scale"].get<double>()));
  }

  const std::vector<std::pair<Counts, std::string>> counts = {
      {Counts{std::nullopt, std::nullopt, std::nullopt}, "{}"},
      {Counts{std::nullopt, std::nullopt, 3}, R"({"last":3})"},
      {Counts{1, Part{"p", 2}, std::nullopt}, R"({"first":1,"part":{"count":2,"part_name":"p"}})"},
  };
  for (const auto& [record, json] : counts) {
    nlohmann::json sorted;
    // Part's to_json takes only ordered_json, so with a plain json target the record writer
    // handles the nested Part and its key becomes part_name; sorting puts count first.
    write_record(sorted, record, JsonKeys::Snake);
    EXPECT_EQ(sorted.dump(), json);
  }

  const std::vector<std::pair<Listing, std::string>> listings = {
      {Listing{}, R"({"kept":[]})"},
      {Listing{{"a"}, {}, {"k"}}, R"({"names":["a"],"kept":["k"]})"},
      {Listing{{}, {{"s"}, {"t"}}, {}}, R"({"stamps":["stamp s","stamp t"],"kept":[]})"},
  };
  for (const auto& [record, json] : listings) EXPECT_EQ(record_json(record).dump(), json);
}

TEST(JsonRecordTest, AValueThatIsNotAnObjectMayHaveItsOwnText) {
  // The custom text covers a scalar, an array and null alike. {} is an object, so it passes that
  // check and fails at its first member instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "invalid type: expected struct"},
      {"[1]", "invalid type: expected struct"},
      {"null", "invalid type: expected struct"},
      {"{}", "missing field `partName`"},
  };
  for (const auto& [text, error] : cases) {
    auto read = read_record<Part>(*parse_strict(text),
                                  {.expected = "struct Part", .not_an_object = "invalid type: expected struct"});
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().detail(), error) << text;
  }
}

// An optional the array form must hold, and a typed list that is defaulted.
struct Held {
  std::string id;
  // As nullable, it must have a place in the array form, even if only a null, but may still be
  // absent from an object. So ["a"] is too short, while ["a","n"] is enough because leaves is
  // defaulted.
  std::optional<std::string> note;
  std::vector<Leaf> leaves;
};
BOOST_DESCRIBE_STRUCT(Held, (), (id, note, leaves))
ORVANE_JSON_FIELDS(Held, {.nullable = true})

constexpr std::string_view kHeldDefaults[] = {"leaves"};

TEST(JsonRecordTest, NullableOptionalsAndDefaultedTypedLists) {
  struct Case {
    std::string text;
    std::string outcome;  // "note/leaf count", or the error text
  };
  // A defaulted list under Typed may be absent but not null, unlike the null level that kept its
  // default in Sample. Closed refuses unknown keys but still takes arrays.
  const std::vector<Case> cases = {
      {R"({"id":"a"})", "-/0"},
      {R"({"id":"a","note":null,"leaves":[{"leafName":"x"}]})", "-/1"},
      {R"(["a","n"])", "n/0"},
      {R"(["a",null,[]])", "-/0"},
      {R"(["a"])", "invalid length 1, expected struct Held with 3 elements"},
      {R"({"id":"a","leaves":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","leaves":[1]})", "invalid type: integer `1`, expected struct Leaf"},
      {R"({"id":"a","other":1})", "unknown field `other`, expected one of `id`, `note`, `leaves`"},
  };
  for (const auto& c : cases) {
    auto read = read_record<Held>(*parse_strict(c.text), {.expected = "struct Held",
                                                          .form = JsonForm::Closed,
                                                          .defaulted = kHeldDefaults,
                                                          .lists = JsonLists::Typed});
    // Folds success and failure into one string: a note "n" with no leaves gives "n/0", an absent
    // note shows as "-", and a failed read gives its error text.
    const std::string outcome =
        read ? read->note.value_or("-") + "/" + std::to_string(read->leaves.size()) : read.error().detail();
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

}  // namespace orvane::util::record_test
