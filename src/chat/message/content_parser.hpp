// Turns the plain text of an assistant reply into content blocks. The grammar
// is line based and small: headings, ordered and unordered lists, fenced
// code, pipe tables and paragraphs, with strong and code spans inline. Every
// input parses; what the grammar does not know becomes paragraph text. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message/content_block.hpp"

namespace orvane::chat::message {

// Absent when the text yields no block (empty or only white space).
std::optional<ContentBlocks> infer_assistant_content_blocks(std::string_view text);
ContentBlocks parse_assistant_content_blocks(std::string_view text);
Segments parse_inline_text(std::string_view text);

struct TableMatch {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::size_t next = 0;  // first line after the table
};
std::optional<TableMatch> parse_table_block(const std::vector<std::string_view>& lines, std::size_t start);
std::vector<std::string> split_table_cells(std::string_view line);

struct HeadingMatch {
  std::uint8_t level = 1;
  std::string_view text;
};
std::optional<HeadingMatch> parse_heading_line(std::string_view trimmed);
std::optional<std::string_view> parse_ordered_list_item(std::string_view trimmed);
std::optional<std::string_view> parse_unordered_list_item(std::string_view trimmed);

}  // namespace orvane::chat::message
