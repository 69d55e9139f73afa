// Reading a tool call's arguments: the members a model fills in may be of any
// type, so each reader says what it makes of a member that is not there, not
// text, or only blanks.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "auth/unicode_text.hpp"

namespace orvane::tools {

// The string member trimmed, or nothing when it is absent, not a string or
// blank.
inline std::optional<std::string_view> non_blank_text(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  auto text = auth::trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace orvane::tools
