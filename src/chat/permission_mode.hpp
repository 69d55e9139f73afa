// The agent's permission mode: a closed set of four values, written and read
// as their exact names.
#pragma once

#include <cstdint>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::chat {

enum class ChatPermissionMode : std::uint8_t { Default, AutoReview, FullAccess, Custom };

std::string_view as_str(ChatPermissionMode mode);

// Any text but the four names fails with the JSON reader's unknown-variant error.
Result<ChatPermissionMode> parse_permission_mode(std::string_view text);

}  // namespace orvane::chat
