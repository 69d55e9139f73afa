#include "chat/permission_mode.hpp"

#include "util/json_reader.hpp"

namespace orvane::chat {

namespace {

constexpr util::EnumName<ChatPermissionMode> kModes[] = {
    {"default", ChatPermissionMode::Default},
    {"auto_review", ChatPermissionMode::AutoReview},
    {"full_access", ChatPermissionMode::FullAccess},
    {"custom", ChatPermissionMode::Custom},
};

}  // namespace

std::string_view as_str(ChatPermissionMode mode) { return kModes[static_cast<std::size_t>(mode)].name; }

Result<ChatPermissionMode> parse_permission_mode(std::string_view text) { return util::read_enum(text, kModes); }

}  // namespace orvane::chat
