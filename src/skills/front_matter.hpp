// The front matter of a "SKILL.md": an optional block between a first line
// "---" and the next line that begins with "---", whose "name" and
// "description" lines name the skill, followed by the body. Every reader of
// skill files goes through this one parser, and every writer of a name or
// description into front matter goes through quoted_text, so what one writes
// the other reads back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::skills {

struct FrontMatter {
  std::optional<std::string> name;         // non-empty when present
  std::optional<std::string> description;  // non-empty when present
  std::string body;                        // trimmed of Unicode white space
};

// Line ends CR LF are read as LF; leading U+FEFF characters are passed over
// when looking for the opening line (without front matter they stay in the
// body). A value that begins and ends with a double quote is one quoted text
// (escapes of quoted_text decoded); any other value loses every leading and
// trailing quote character of either kind.
FrontMatter read_front_matter(std::string_view text);

// The same name and description, and whether the body is non-empty, without
// building the body: what a listing of skills needs.
struct FrontMatterHeader {
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool has_body = false;
};
FrontMatterHeader read_front_matter_header(std::string_view text);

// The text between double quotes with backslash, double quote, tab, CR, LF
// and NUL escaped, and every other control, format, separator (but the
// space), private-use, unassigned or grapheme-extending character as \u{hex}.
std::string quoted_text(std::string_view text);

}  // namespace orvane::skills
