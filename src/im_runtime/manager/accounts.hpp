// The rules over IM account records: which platforms may be paired, the
// account id of a platform, when an account is allow-listed and runnable,
// the user ids an allow-list may hold, and the phase a platform shows when no
// pairing step is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "im_runtime/types.hpp"

namespace orvane::im_runtime::manager {

using types::ImAccountSummary;
using types::ImConnectionPhase;
using types::ImPlatform;

inline constexpr std::string_view kProvider = "cc-connect";

// WeChat and Lark pass; the others are "im_platform_not_enabled_in_v1".
Result<void> require_stable_platform(ImPlatform platform);
// A stored platform name; any other text is "im_platform_projection_invalid".
Result<ImPlatform> parse_platform(std::string_view text);
// "cc-connect-" + the stored name.
std::string cc_account_id(ImPlatform platform);
// "account:" + the account id.
std::string credential_ref(ImPlatform platform);

bool account_has_allow_from(const ImAccountSummary& account);
bool account_is_runnable(const ImAccountSummary& account, std::optional<ImPlatform> authorizing);
// The trimmed id, or "im_runtime_allow_from_invalid".
Result<std::string> validate_allow_from_user_id(std::string_view text);

ImConnectionPhase projected_connection_phase(const ImAccountSummary* account, bool served);

}  // namespace orvane::im_runtime::manager
