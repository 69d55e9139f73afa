/*
 * Maps permission modes to their stored names and back. Every reader here ends in one table
 * lookup, whether it starts from JSON text, a parsed value or a bare name, so a new accepted name
 * needs only a table row and its enum value.
 */
#include "chat/permission_mode.hpp"

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace orvane::chat {

namespace {

// Rows stand in the order of the enum's values, since as_str uses the value as an index: Custom is
// 3 and must stay the fourth row.
constexpr util::EnumName<ChatPermissionMode> kModes[] = {
    {"default", ChatPermissionMode::Default},
    {"auto_review", ChatPermissionMode::AutoReview},
    {"full_access", ChatPermissionMode::FullAccess},
    {"custom", ChatPermissionMode::Custom},
};

}  // namespace

std::string_view as_str(ChatPermissionMode mode) { return kModes[static_cast<std::size_t>(mode)].name; }

Result<ChatPermissionMode> parse_permission_mode(std::string_view text) { return util::read_enum(text, kModes); }

Result<ChatPermissionMode> read_permission_mode(const nlohmann::json& value) {
  if (value.is_string()) return parse_permission_mode(value.get_ref<const std::string&>());
  // Takes {"custom": null} as "custom"; {"custom": 1} or an object with two members falls to the
  // map error below.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return parse_permission_mode(value.begin().key());
  if (value.is_object())
    return fail(OrvaneError::serialization("invalid type: map, expected enum ChatPermissionMode"));
  // The reader's own text for the JSON type that arrived.
  auto as_text = util::read_as<std::string>(value);
  // Keeps what stands before the last ", expected" and names this enum instead.
  return fail(OrvaneError::serialization(
      as_text ? std::string("invalid type, expected enum ChatPermissionMode")
              : as_text.error().detail().substr(0, as_text.error().detail().rfind(", expected")) +
                    ", expected enum ChatPermissionMode"));
}

Result<void> read_json(const nlohmann::json& value, ChatPermissionMode& out) {
  return util::store(read_permission_mode(value), out);
}

Result<ChatPermissionMode> read_permission_mode_json(std::string_view text) {
  auto value = util::parse_strict(text);
  if (!value) return fail(value.error());
  return read_permission_mode(*value);
}

}  // namespace orvane::chat
