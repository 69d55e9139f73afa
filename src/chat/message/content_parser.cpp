/*
 * Turns the Markdown-like text of a reply into content blocks, line by line.
 * parse_assistant_content_blocks splits the text into views, tests the line at index i and hands
 * it to the code for that kind of block, which appends the block and gives the index of the first
 * line it did not use. Paragraphs and lists ask starts_block where to stop, so its tests must
 * match those of the main loop. Text outside code and tables goes through parse_inline_text for
 * its spans.
 */
#include "chat/message/content_parser.hpp"

#include "chat/text.hpp"

namespace orvane::chat::message {

namespace {

using Lines = std::vector<std::string_view>;

// CR LF counts as LF; a final LF ends the last line rather than opening one.
Lines split_lines(std::string_view text, std::string& storage) {
  // The returned views point into `storage`, so the caller must keep it alive and unchanged while
  // it uses them. "a\r\nb\n" is stored as "a\nb\n" and gives "a" and "b"; a CR without an LF after
  // it is kept.
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage.push_back(text[i]);
  }
  Lines lines;
  std::string_view rest(storage);
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

bool is_fence(std::string_view t) { return t.starts_with("```"); }

// The length test refuses "|" and "||", which have no room for a cell.
bool is_pipe_row(std::string_view t) { return t.size() >= 3 && t.front() == '|' && t.back() == '|'; }

// One colon may stand at each end, and at least two dashes must remain: ":--:" leaves "--" and
// passes, ":-:" leaves "-" and fails.
bool is_separator_cell(std::string_view cell) {
  if (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
  if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
  if (cell.size() < 2) return false;
  return cell.find_first_not_of('-') == std::string_view::npos;
}

// Tells a paragraph or list that line i belongs to another block. A block form known to the main
// loop but not tested here would be swallowed as continuation text.
bool starts_block(const Lines& lines, std::size_t i) {
  auto t = trim(lines[i]);
  if (t.empty()) return false;
  return is_fence(t) || parse_heading_line(t) || parse_ordered_list_item(t) || parse_unordered_list_item(t) ||
         parse_table_block(lines, i);
}

// Expects lines[i] to be a fence, so dropping three characters leaves the language, as "cpp" from
// "```cpp". Code lines are kept untrimmed to preserve indentation. Without a closing fence the
// block runs to the end of the text.
std::size_t code_block(const Lines& lines, std::size_t i, ContentBlocks& out) {
  std::optional<std::string> language_text;
  std::string code;
  auto language = trim(trim(lines[i]).substr(3));
  if (!language.empty()) language_text = std::string(language);
  std::size_t j = i + 1;
  bool first = true;
  for (; j < lines.size(); ++j) {
    if (trim(lines[j]) == "```") {
      ++j;
      break;
    }
    // `first` is used instead of testing for empty code, which would lose a leading blank line:
    // the lines "" and "a" must give "\na".
    if (!first) code.push_back('\n');
    code.append(lines[j]);
    first = false;
  }
  out.emplace_back(std::in_place_type<CodeBlock>, std::move(language_text), std::move(code));
  return j;
}

// lines[i] must already satisfy `match`, since its result is dereferenced unchecked. `match` is
// tried before starts_block, which would otherwise end the list at its own next item. Other text
// continues the last item as extra spans: "- a" then "b" gives "a" and " b". A blank line is
// consumed and ends the list, so items after it form a new one.
template <typename List, typename Match>
std::size_t list_block(const Lines& lines, std::size_t i, Match match, ContentBlocks& out) {
  List list;
  list.items.push_back(parse_inline_text(*match(trim(lines[i]))));
  std::size_t j = i + 1;
  for (; j < lines.size(); ++j) {
    auto t = trim(lines[j]);
    if (auto item = match(t)) {
      list.items.push_back(parse_inline_text(*item));
      continue;
    }
    if (t.empty()) {
      ++j;
      break;
    }
    if (starts_block(lines, j)) break;
    auto more = parse_inline_text(" " + std::string(t));
    auto& last = list.items.back();
    last.insert(last.end(), more.begin(), more.end());
  }
  out.push_back(std::move(list));
  return j;
}

// The caller has ruled out other blocks for lines[i], so it is taken untested and the index always
// advances. Lines are joined before the inline parse, so a marker may close on a later line: "**a"
// and "b**" become one strong span "a b".
std::size_t paragraph(const Lines& lines, std::size_t i, ContentBlocks& out) {
  std::string text(trim(lines[i]));
  std::size_t j = i + 1;
  for (; j < lines.size(); ++j) {
    auto t = trim(lines[j]);
    if (t.empty() || starts_block(lines, j)) break;
    text.push_back(' ');
    text.append(t);
  }
  out.push_back(Paragraph{parse_inline_text(text)});
  return j;
}

}  // namespace

// Empty or blank text gives nullopt, so a caller can tell "no blocks" without looking inside a
// list.
std::optional<ContentBlocks> infer_assistant_content_blocks(std::string_view text) {
  auto blocks = parse_assistant_content_blocks(text);
  if (blocks.empty()) return std::nullopt;
  return blocks;
}

ContentBlocks parse_assistant_content_blocks(std::string_view text) {
  std::string storage;
  Lines lines = split_lines(text, storage);
  ContentBlocks out;
  std::size_t i = 0;
  while (i < lines.size()) {
    auto t = trim(lines[i]);
    if (t.empty()) {
      ++i;
    } else if (is_fence(t)) {
      i = code_block(lines, i, out);
    } else if (auto table = parse_table_block(lines, i)) {
      out.emplace_back(std::in_place_type<Table>, std::move(table->headers), std::move(table->rows));
      i = table->next;
    } else if (auto heading = parse_heading_line(t)) {
      out.push_back(Heading{heading->level, parse_inline_text(heading->text)});
      ++i;
    } else if (parse_ordered_list_item(t)) {
      i = list_block<OrderedList>(lines, i, parse_ordered_list_item, out);
    } else if (parse_unordered_list_item(t)) {
      i = list_block<UnorderedList>(lines, i, parse_unordered_list_item, out);
    } else {
      i = paragraph(lines, i, out);
    }
  }
  return out;
}

// Splits at the earliest marker and repeats on what follows the closing one: "a **b** `c`" gives
// text "a ", strong "b", text " " and code "c". Spans do not nest, so a backtick inside strong
// text stays a plain character.
Segments parse_inline_text(std::string_view text) {
  Segments out;
  if (text.empty()) return out;
  std::string_view rest = text;
  while (true) {
    auto strong_at = rest.find("**");
    auto code_at = rest.find('`');
    if (strong_at == std::string_view::npos && code_at == std::string_view::npos) {
      if (!rest.empty()) out.push_back({InlineText::Kind::Text, std::string(rest)});
      break;
    }
    // npos is the largest value, so a marker that was not found loses this comparison.
    bool strong = strong_at < code_at;
    std::string_view marker = strong ? "**" : "`";
    std::size_t at = strong ? strong_at : code_at;
    if (at > 0) out.push_back({InlineText::Kind::Text, std::string(rest.substr(0, at))});
    auto close = rest.find(marker, at + marker.size());
    // With no closing marker the rest becomes plain text, marker included: "a **b" gives "a " and
    // "**b".
    if (close == std::string_view::npos) {
      out.push_back({InlineText::Kind::Text, std::string(rest.substr(at))});
      break;
    }
    auto inner = rest.substr(at + marker.size(), close - at - marker.size());
    if (!inner.empty()) out.push_back({strong ? InlineText::Kind::Strong : InlineText::Kind::Code, std::string(inner)});
    rest.remove_prefix(close + marker.size());
  }
  // Empty spans are dropped, so "****" leaves nothing; the source text is then kept as it stands.
  if (out.empty()) out.push_back({InlineText::Kind::Text, std::string(text)});
  return out;
}

// A table needs a pipe row with a separator row directly below it, such as "| a | b |" over
// "|---|:--:|". Rows are taken until the first line that is not a pipe row, and `next` ends on
// that line. No rows at all still makes a table.
std::optional<TableMatch> parse_table_block(const Lines& lines, std::size_t start) {
  if (start + 1 >= lines.size()) return std::nullopt;
  auto header = trim(lines[start]);
  auto separator = trim(lines[start + 1]);
  if (!is_pipe_row(header) || !is_pipe_row(separator)) return std::nullopt;
  for (const auto& cell : split_table_cells(separator))
    if (!is_separator_cell(cell)) return std::nullopt;
  TableMatch table{split_table_cells(header), {}, start + 2};
  while (table.next < lines.size()) {
    auto row = trim(lines[table.next]);
    if (!is_pipe_row(row)) break;
    table.rows.push_back(split_table_cells(row));
    ++table.next;
  }
  return table;
}

// Gives trimmed cells without the outer pipes: "| a | b\|c |" yields "a" and "b|c".
std::vector<std::string> split_table_cells(std::string_view line) {
  while (!line.empty() && line.front() == '|') line.remove_prefix(1);
  while (!line.empty() && line.back() == '|') line.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Only an escaped pipe or backslash loses its backslash; before another character the
    // backslash is kept.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '|' || line[i + 1] == '\\')) {
      cell.push_back(line[++i]);
    } else if (c == '|') {
      cells.emplace_back(trim(cell));
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  // The outer pipes are gone, so the last cell has no pipe to end it and is added here. The result
  // therefore has at least one cell.
  cells.emplace_back(trim(cell));
  return cells;
}

// One to six hashes give the level, and a space after them is optional: "##Title" is level 2 with
// "Title". Hashes without text are no heading. The text is a view into `t`.
std::optional<HeadingMatch> parse_heading_line(std::string_view t) {
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return std::nullopt;
  auto text = trim_start(t.substr(hashes));
  if (text.empty()) return std::nullopt;
  return HeadingMatch{static_cast<std::uint8_t>(hashes), text};
}

// The first '.' or ')' must follow digits only: "12) x" gives "x", while "a. x" and ". x" are
// refused. The number itself is not kept.
std::optional<std::string_view> parse_ordered_list_item(std::string_view t) {
  auto mark = t.find_first_of(".)");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  for (std::size_t i = 0; i < mark; ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  auto text = trim_start(t.substr(mark + 1));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string_view> parse_unordered_list_item(std::string_view t) {
  if (t.empty() || (t[0] != '-' && t[0] != '*' && t[0] != '+')) return std::nullopt;
  std::size_t len = 0;
  // White space must follow the bullet, so "**bold**" and "-5" remain paragraph text. The next
  // character is decoded from UTF-8 before the test.
  if (t.size() < 2 || !is_white_space(decode_first(t.substr(1), len))) return std::nullopt;
  auto text = trim_start(t.substr(1));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace orvane::chat::message
