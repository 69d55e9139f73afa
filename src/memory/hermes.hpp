// The Hermes memory layout: "USER.md" and "MEMORY.md" bullet lists beside a
// "skills" folder. Written lines are "- " and the stored text, newest update
// first, joined by single line feeds without a final one; read lines are
// trimmed, lose one leading "- " and are passed over when empty.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::memory {

struct HermesExportBundle {
  std::int64_t format_version = 1;
  std::string profile_id;
  std::string user_md;
  std::string memory_md;
  std::uint64_t skills_count = 0;
  std::string exported_at;
};

void to_json(nlohmann::ordered_json& j, const HermesExportBundle& bundle);

// The contents of one file, in line order; CRLF and LF line ends alike.
std::vector<std::string> hermes_lines(std::string_view text);

}  // namespace orvane::memory
