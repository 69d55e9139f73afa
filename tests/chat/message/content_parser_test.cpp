// The reply parser, case by case: each input against the JSON of the blocks
// it must give (the same form the page receives).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/message/content_parser.hpp"

namespace {

using namespace orvane::chat::message;

// Comparing dumped text also checks member order, which a comparison of parsed objects could miss.
std::string parsed(std::string_view text) { return blocks_to_json(parse_assistant_content_blocks(text)).dump(); }

std::string p(std::string segments) { return R"({"type":"paragraph","segments":[)" + segments + "]}"; }
// The text is pasted in without escaping, so callers write JSON escapes themselves: "a\\rb" in a
// case stands for a carriage return in the parsed text.
std::string t(std::string text) { return R"({"type":"text","text":")" + text + R"("})"; }
std::string s(std::string text) { return R"({"type":"strong","text":")" + text + R"("})"; }
std::string c(std::string text) { return R"({"type":"code","text":")" + text + R"("})"; }
// Each item is itself a bracketed list of spans, so the caller supplies those inner brackets and
// the commas between items.
std::string list(std::string kind, std::string items) { return R"({"type":")" + kind + R"(","items":[)" + items + "]}"; }

// Shared by both tests: blocks holds the expected JSON, which in the inline test is a list of
// spans.
struct Case {
  const char* name;
  std::string input;
  std::string blocks;
};

// A paragraph or list item takes up following plain lines until a blank line or the start of
// another block. A fence, a numbered line or a table can therefore end a paragraph without a blank
// line, and a marker of the other kind starts a new list.
TEST(ContentParserTest, BlocksFromReplyText) {
  // An ordered marker needs digits, a period or bracket and some text, but no space: "2024.05.01
  // report" becomes an item "05.01 report", and "3.5 dollars" becomes "5 dollars". "12." has
  // nothing after it and stays text. Table rows keep their own cell count, so one cell and four
  // cells both stand under two headers; an escaped pipe stays inside its cell, and backslash n is
  // left as two characters.
  const Case cases[] = {
      {"empty", "", "[]"},
      {"white space only", " \t\r\n\n\u3000", "[]"},
      {"lines join with one space", "a\nb", "[" + p(t("a b")) + "]"},
      {"blank line splits paragraphs", "a\n\nb", "[" + p(t("a")) + "," + p(t("b")) + "]"},
      {"crlf as lf, trailing break adds nothing", "a\r\nb\r\n", "[" + p(t("a b")) + "]"},
      {"lone cr stays in the line", "a\rb", "[" + p(t("a\\rb")) + "]"},
      {"seven hashes are text", "#######x", "[" + p(t("#######x")) + "]"},
      {"hash glued to word", "#x", R"([{"type":"heading","level":1,"segments":[)" + t("x") + "]}]"},
      {"heading keeps closing hashes", "  ## h ##", R"([{"type":"heading","level":2,"segments":[)" + t("h ##") + "]}]"},
      {"only hashes", "###", "[" + p(t("###")) + "]"},
      {"dash item", "- x", "[" + list("unordered_list", "[" + t("x") + "]") + "]"},
      {"dash glued is text", "-x", "[" + p(t("-x")) + "]"},
      {"dash and ideographic space", "-\u3000x", "[" + list("unordered_list", "[" + t("x") + "]") + "]"},
      {"double star line is text", "**x", "[" + p(t("**x")) + "]"},
      {"date-like ordered item", "2024.05.01 report", "[" + list("ordered_list", "[" + t("05.01 report") + "]") + "]"},
      {"lone number is text", "12.", "[" + p(t("12.")) + "]"},
      {"letter before period is text", "a. x", "[" + p(t("a. x")) + "]"},
      {"plain line continues the item", "1. a\nmore\n2) b",
       "[" + list("ordered_list", "[" + t("a") + "," + t(" more") + "],[" + t("b") + "]") + "]"},
      {"other list kind starts a new block", "1. a\n- b",
       "[" + list("ordered_list", "[" + t("a") + "]") + "," + list("unordered_list", "[" + t("b") + "]") + "]"},
      {"blank line ends a list", "1. a\n\n2. b",
       "[" + list("ordered_list", "[" + t("a") + "]") + "," + list("ordered_list", "[" + t("b") + "]") + "]"},
      {"numbered line ends a paragraph", "costs\n3.5 dollars",
       "[" + p(t("costs")) + "," + list("ordered_list", "[" + t("5 dollars") + "]") + "]"},
      {"unclosed fence takes every later line", "```py\nx = 1\n  y\n\n# not a heading",
       R"([{"type":"code_block","language":"py","code":"x = 1\n  y\n\n# not a heading"}])"},
      {"closed fence, bare", "```\na\n```\nafter",
       R"([{"type":"code_block","language":null,"code":"a"},)" + p(t("after")) + "]"},
      {"fence with a word does not close", "```\n``` js\n```",
       R"([{"type":"code_block","language":null,"code":"``` js"}])"},
      {"fence on the last line", "```", R"([{"type":"code_block","language":null,"code":""}])"},
      {"paragraph stops at a fence", "a\n```\nb", "[" + p(t("a")) + R"(,{"type":"code_block","language":null,"code":"b"}])"},
      {"table with ragged rows and escapes", "| a | b |\n|:--|--:|\n| 1 |\n| x \\| y | \\\\ | \\n | z |\nafter",
       R"([{"type":"table","headers":["a","b"],"rows":[["1"],["x | y","\\","\\n","z"]]},)" + p(t("after")) + "]"},
      {"one dash separator is no table", "| a |\n| - |", "[" + p(t("| a | | - |")) + "]"},
      {"table ends a paragraph", "text\n| a |\n| -- |",
       "[" + p(t("text")) + R"(,{"type":"table","headers":["a"],"rows":[]}])"},
      {"no outer pipes is text", "a | b\n--|--", "[" + p(t("a | b --|--")) + "]"},
  };
  for (const auto& k : cases) EXPECT_EQ(parsed(k.input), k.blocks) << k.name;
  // For blank input the inferring call returns no value, where the parser itself gives an empty
  // list.
  EXPECT_FALSE(infer_assistant_content_blocks(" \n\t").has_value());
  EXPECT_TRUE(infer_assistant_content_blocks("x").has_value());
}

TEST(ContentParserTest, InlineSpans) {
  // The ordered JSON type keeps type ahead of text as the helpers write it; the sorting one would
  // put text first.
  auto inline_json = [](std::string_view text) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& span : parse_inline_text(text)) out.push_back(span);
    return out.dump();
  };
  // In "***w***" the first two stars open and the next pair found closes, which gives strong "*w"
  // and a left-over star. An unclosed marker starts a text span of its own, so "a **b" gives two
  // spans. An unmatched backtick turns the whole remainder into text, including a complete strong
  // pair after it. The empty pair in "a****b" vanishes but still separates a from b, while "****"
  // alone comes back as text.
  const Case cases[] = {
      {"plain", "word", "[" + t("word") + "]"},
      {"strong, code and text", "a **b** `c` d", "[" + t("a ") + "," + s("b") + "," + t(" ") + "," + c("c") + "," + t(" d") + "]"},
      {"four stars alone", "****", "[" + t("****") + "]"},
      {"empty strong pair dropped", "a****b", "[" + t("a") + "," + t("b") + "]"},
      {"unclosed strong", "a **b", "[" + t("a ") + "," + t("**b") + "]"},
      {"unmatched backtick hides later spans", "a `b **c**", "[" + t("a ") + "," + t("`b **c**") + "]"},
      {"triple stars", "***w***", "[" + s("*w") + "," + t("*") + "]"},
      {"stars inside code", "`**x**`", "[" + c("**x**") + "]"},
      {"backtick inside strong", "** `x` **", "[" + s(" `x` ") + "]"},
      {"empty", "", "[]"},
  };
  // The case name is printed on failure, since the inputs are hard to tell apart by eye.
  for (const auto& k : cases) EXPECT_EQ(inline_json(k.input), k.blocks) << k.name;
}

}  // namespace
