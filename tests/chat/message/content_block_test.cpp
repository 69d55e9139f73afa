// The JSON form of content blocks: what is written, and which stored texts
// read back (member order, extra members, the positional form) or fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/message/content_block.hpp"

namespace {

using namespace orvane::chat::message;

TEST(ContentBlockTest, WritesTypeFirstAndEveryField) {
  ContentBlocks blocks = {Heading{2, {{InlineText::Kind::Strong, "h"}}}, CodeBlock{std::nullopt, "x"},
                          Table{{"a"}, {{"1", "2"}, {}}}};
  EXPECT_EQ(blocks_to_json(blocks).dump(),
            R"([{"type":"heading","level":2,"segments":[{"type":"strong","text":"h"}]},)"
            R"({"type":"code_block","language":null,"code":"x"},)"
            R"({"type":"table","headers":["a"],"rows":[["1","2"],[]]}])");
  auto back = read_content_blocks_text(blocks_to_json(blocks).dump());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, blocks);
}

TEST(ContentBlockTest, ReadsLenientFormsAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {R"([{"code":"x","type":"code_block"}])", true},                         // type after the fields, no language
      {R"([{"type":"paragraph","segments":[],"extra":1}])", true},             // extra member dropped
      {R"([["heading",300,[]]])", false},                                      // level out of range
      {R"([["heading",3,[["text","x"]]]])", true},                             // positional form
      {R"([["paragraph"]])", false},                                           // wrong field count
      {R"([{"type":"heading","segments":[]}])", false},                        // no level
      {R"([{"type":"table","headers":["a"]}])", false},                        // no rows
      {R"([{"type":"paragraph","segments":[{"type":"text"}]}])", false},       // span without text
      {R"([{"type":"quote","segments":[]}])", false},                          // unknown tag
      {R"([{"type":"paragraph","segments":[]},{"type":"nope"}])", false},      // one bad element
      {R"([{"type":"paragraph","type":"paragraph","segments":[]}])", false},   // repeated key
      {R"([{"type":"code_block","language":7,"code":"x"}])", false},           // mistyped field
      {"null", false},
      {"[]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_content_blocks_text(c.text).has_value(), c.reads) << c.text;
  auto code = read_content_blocks_text(R"([{"code":"x","type":"code_block","language":null}])");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ((*code)[0], AssistantContentBlock(CodeBlock{std::nullopt, "x"}));
}

}  // namespace
