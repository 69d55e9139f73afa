/*
 * Decides over plain account records which platforms may be paired, which accounts may run and
 * what phase to show. The functions keep no state: the allow-list test feeds both the runnable
 * test and the phase. The user id check refuses what would change the meaning of the
 * comma-separated list that the allow-list test splits.
 */
#include "im_runtime/manager/accounts.hpp"

#include <algorithm>
#include <vector>

#include "util/utf8.hpp"

namespace orvane::im_runtime::manager {

namespace {

struct CodePoint {
  char32_t value;
  std::size_t begin, end;  // byte offsets
};

// Decodes UTF-8 that is known to be well formed.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow, each adding six bits. E7 A4 BE has
    // two: 0x7, then 0x24, then 0x3E give U+793E.
    std::size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back({cp, i, std::min(text.size(), i + extra + 1)});
    i += extra + 1;
  }
  return out;
}

}  // namespace

Result<void> require_stable_platform(ImPlatform platform) {
  if (platform == ImPlatform::WeChat || platform == ImPlatform::Lark) return {};
  return fail(OrvaneError::invalid_input("im_platform_not_enabled_in_v1"));
}

Result<ImPlatform> parse_platform(std::string_view text) {
  for (auto platform : {ImPlatform::WeChat, ImPlatform::Lark, ImPlatform::Telegram, ImPlatform::WhatsApp})
    if (types::stored_name(platform) == text) return platform;
  return fail(OrvaneError::internal("im_platform_projection_invalid"));
}

std::string cc_account_id(ImPlatform platform) { return "cc-connect-" + std::string(types::stored_name(platform)); }

std::string credential_ref(ImPlatform platform) { return "account:" + cc_account_id(platform); }

// Needs one non-blank entry and no "*": "a, ,b" is true, "," is false, and "a,*" is false because
// the wildcard voids the whole list.
bool account_has_allow_from(const ImAccountSummary& account) {
  if (!account.config.is_object()) return false;
  auto it = account.config.find("allow_from");
  if (it == account.config.end() || !it->is_string()) return false;
  std::string_view rest = it->get_ref<const std::string&>();
  bool any = false;
  while (true) {
    auto comma = rest.find(',');
    auto piece = util::trim_white_space(rest.substr(0, comma));
    if (piece == "*") return false;
    if (!piece.empty()) any = true;
    // Must leave before the next line: npos + 1 wraps to 0, which would cut nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return any;
}

// `authorizing` lets one platform run without an allow-list, but not without being connected and
// configured.
bool account_is_runnable(const ImAccountSummary& account, std::optional<ImPlatform> authorizing) {
  if (account.provider != kProvider || account.status != "connected" || !account.configured) return false;
  return account_has_allow_from(account) || (authorizing && *authorizing == account.platform);
}

Result<std::string> validate_allow_from_user_id(std::string_view text) {
  auto invalid = [] { return fail(OrvaneError::invalid_input("im_runtime_allow_from_invalid")); };
  // Comes first because code_points relies on well-formed input.
  if (!util::is_valid_utf8(text)) return invalid();
  std::string_view id = util::trim_white_space(text);
  // The limit is 256 bytes after trimming, not characters.
  if (id.empty() || id.size() > 256 || id == "*" || id.find(',') != std::string_view::npos) return invalid();
  for (const auto& point : code_points(id)) {
    const char32_t cp = point.value;
    if (util::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == U'"' || cp == U'\'') return invalid();
  }
  return std::string(id);
}

// Status is judged before configuration, and that before the allow-list, so the earliest obstacle
// is shown. An account that passes them all but is not served counts as Failed.
ImConnectionPhase projected_connection_phase(const ImAccountSummary* account, bool served) {
  if (account == nullptr) return ImConnectionPhase::Disconnected;
  if (account->status == "error") return ImConnectionPhase::Failed;
  if (account->status == "needs_reconnect") return ImConnectionPhase::NeedsReconnect;
  if (account->status != "connected") return ImConnectionPhase::Disconnected;
  if (!account->configured) return ImConnectionPhase::NeedsReconnect;
  if (!account_has_allow_from(*account)) return ImConnectionPhase::NeedsAuthorization;
  return served ? ImConnectionPhase::Connected : ImConnectionPhase::Failed;
}

}  // namespace orvane::im_runtime::manager
