#include "skills/front_matter.hpp"

#include <fmt/format.h>

#include "chat/text.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace orvane::skills {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string normalize_line_ends(std::string_view text) {
  // Copied in runs between the "\r\n" pairs.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const auto pair = text.find("\r\n", at);
    if (pair == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, pair - at));
    at = pair + 1;
  }
}

// "\u{hex}" at the start of `text` (after the backslash and "u"): the code
// point and the bytes used, or nothing when it is not a scalar value.
std::optional<std::pair<char32_t, std::size_t>> braced_code_point(std::string_view text) {
  if (text.empty() || text[0] != '{') return std::nullopt;
  auto close = text.find('}');
  if (close == std::string_view::npos || close < 2 || close > 7) return std::nullopt;
  char32_t cp = 0;
  for (char c : text.substr(1, close - 1)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    cp = cp * 16 + static_cast<char32_t>(digit);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, close + 1};
}

std::string decode_quoted(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      out += inner[i];
      continue;
    }
    char next = inner[i + 1];
    switch (next) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'u':
        if (auto point = braced_code_point(inner.substr(i + 2))) {
          util::append_utf8(out, point->first);
          i += 1 + point->second;
          continue;
        }
        [[fallthrough]];
      default:
        // Not one of our escapes: kept as written.
        out += '\\';
        out += next;
    }
    ++i;
  }
  return out;
}

std::string value_of(std::string_view raw) {
  std::string_view value = chat::trim(raw);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return decode_quoted(value.substr(1, value.size() - 2));
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return std::string(value);
}

void read_block(std::string_view block, std::optional<std::string>& name, std::optional<std::string>& description) {
  while (true) {
    auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view key = chat::trim(line.substr(0, colon));
      if (key == "name" || key == "description") {
        std::string value = value_of(line.substr(colon + 1));
        if (!value.empty()) (key == "name" ? name : description) = std::move(value);
      }
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
}

// The front matter's block with its line ends read as LF, and the raw text
// after its closing "---"; without front matter, no block and the whole text.
// Only the block is normalised: the body, often most of the file, is not
// copied for it.
struct Split {
  std::optional<std::string> block;
  std::string_view rest;
};

Split split_front_matter(std::string_view raw) {
  std::string_view view = raw;
  while (view.starts_with(kByteOrderMark)) view.remove_prefix(kByteOrderMark.size());
  const std::size_t open = view.starts_with("---\n") ? 4 : view.starts_with("---\r\n") ? 5 : 0;
  if (open != 0) {
    std::string_view rest = view.substr(open);
    // Normalising only drops the CR of a CR LF, so the first LF "---" of the
    // raw text is the first one of the normalised text.
    if (auto close = rest.find("\n---"); close != std::string_view::npos) {
      std::string block = normalize_line_ends(rest.substr(0, close + 1));
      block.pop_back();  // the LF that begins the closing line
      return {std::move(block), rest.substr(close + 4)};
    }
  }
  return {std::nullopt, raw};
}

}  // namespace

FrontMatter read_front_matter(std::string_view raw) {
  Split split = split_front_matter(raw);
  FrontMatter out;
  if (split.block) read_block(*split.block, out.name, out.description);
  // CR and LF are white space: trimming before normalising gives the same body.
  out.body = normalize_line_ends(chat::trim(split.rest));
  return out;
}

FrontMatterHeader read_front_matter_header(std::string_view raw) {
  Split split = split_front_matter(raw);
  FrontMatterHeader out;
  if (split.block) read_block(*split.block, out.name, out.description);
  out.has_body = !chat::trim_start(split.rest).empty();
  return out;
}

std::string quoted_text(std::string_view text) {
  static const auto escaped = util::Regex::compile(
      R"((?! )[\p{Cc}\p{Cf}\p{Z}\p{Co}\p{Cn}\p{Grapheme_Extend}])");
  std::string out = "\"";
  auto plain = [&out](std::string_view piece) {
    for (char c : piece) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  };
  std::size_t at = 0;
  while (escaped && at < text.size()) {
    auto found = escaped->find(text, at);
    if (!found || !*found) break;
    plain(text.substr(at, (*found)->begin() - at));
    std::string_view ch = text.substr((*found)->begin(), (*found)->end() - (*found)->begin());
    switch (ch.front()) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: {
        std::size_t length = 0;
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(chat::decode_first(ch, length)));
      }
    }
    at = (*found)->end();
  }
  plain(text.substr(at));
  out += '"';
  return out;
}

}  // namespace orvane::skills
