/*
 * Fixes the names under which tools are shown to a model and the way back from such a name to the
 * internal one. Single aliases are checked first, then names handed out against a set of taken
 * ones, then a whole map with resolution through it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tools/registry/llm_names.hpp"

namespace orvane::tools::registry {
namespace {

TEST(LlmNamesTest, AliasOfOneName) {
  struct Case {
    std::string_view name;
    std::string_view alias;
  };
  // An unfit character becomes one underscore per UTF-8 byte, then come two underscores and 16 hex
  // digits: four characters of three bytes each give twelve underscores before the separator.
  const Case cases[] = {
      {"a.b", "a_b__e61d99190466522c"},
      {"web search", "web_search__6585cd65f194d6bb"},
      {"", "tool__cbf29ce484222325"},
      {"读取文件", "______________182af9b50842cf0b"},
      {"read_file", "read_file"},
      {"mcp__files__read", "mcp__files__read"},
  };
  for (const auto& c : cases) EXPECT_EQ(llm_alias_for_internal_id(c.name), c.alias) << c.name;
}

TEST(LlmNamesTest, TakenCandidatesGetTheHashAndACounter) {
  std::unordered_set<std::string> taken{"read_file"};
  auto second = llm_function_name_for_tool("read_file", taken);
  ASSERT_EQ(second.size(), std::string("read_file__").size() + 16 + 2) << second;
  EXPECT_TRUE(second.starts_with("read_file__") && second.ends_with("_2")) << second;
  // The test never inserts the second name, so the 3 shows that the call itself records in taken
  // what it hands out.
  EXPECT_EQ(llm_function_name_for_tool("read_file", taken), second.substr(0, second.size() - 1) + "3");
  std::unordered_set<std::string> hashed{"a_b__e61d99190466522c"};
  EXPECT_EQ(llm_function_name_for_tool("a.b", hashed), "a_b__e61d99190466522c__e61d99190466522c_2");
}

// A safe name claims its own alias, so a hashed name that would produce the
// same text takes the suffixed form and both stay reachable by wire name.
TEST(LlmNamesTest, SafeNamesKeepTheirAliasInACollision) {
  std::vector<std::string> names{"a.b", "a_b__e61d99190466522c"};
  auto map = llm_tool_name_map(names);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a_b__e61d99190466522c"), "a_b__e61d99190466522c");
  EXPECT_EQ(map.at("a_b__e61d99190466522c__e61d99190466522c_2"), "a.b");
  std::unordered_map<std::string, int> tools{{"a.b", 1}, {"a_b__e61d99190466522c", 2}};
  EXPECT_EQ(resolve_tool_name("a_b__e61d99190466522c__e61d99190466522c_2", tools, map), "a.b");
  EXPECT_EQ(resolve_tool_name("a_b__e61d99190466522c", tools, map), "a_b__e61d99190466522c");
  EXPECT_EQ(resolve_tool_name("nope", tools, map), "nope");
}

}  // namespace
}  // namespace orvane::tools::registry
