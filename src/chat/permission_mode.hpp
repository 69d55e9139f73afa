// The agent's permission mode: a closed set of four values, written as their
// exact names and read from the name or from the tagged form {"name": null}.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"

namespace orvane::chat {

enum class ChatPermissionMode : std::uint8_t { Default, AutoReview, FullAccess, Custom };

std::string_view as_str(ChatPermissionMode mode);

// Any text but the four names fails with the JSON reader's unknown-variant error.
Result<ChatPermissionMode> parse_permission_mode(std::string_view text);

// A JSON string holding a name, or an object with exactly one member whose
// name is a mode and whose value is null; any other JSON type is a type error.
Result<ChatPermissionMode> read_permission_mode(const nlohmann::json& value);
// The same, for record readers.
Result<void> read_json(const nlohmann::json& value, ChatPermissionMode& out);
// The same from JSON text.
Result<ChatPermissionMode> read_permission_mode_json(std::string_view text);

}  // namespace orvane::chat
