/*
 * Turns the cloud's profile and referral answers into checked records and keeps the settings' copy
 * of the confirmed display name in step with them. A profile command takes a settings snapshot,
 * sends a request with its device token, checks the answer, and only then edits the snapshot and
 * hands it to cfg.update. A failed write therefore fails the command although the cloud has
 * already answered. Reading can fall back to the cached name; updating cannot. Names typed by the
 * user and names sent by the cloud go through the same normalizer.
 */
#include "auth/profile.hpp"

#include <nlohmann/json.hpp>

#include "auth/unicode_text.hpp"
#include "auth/request.hpp"
#include "auth/sign_in.hpp"
#include "config/config_service.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace orvane::auth {

namespace {

using config::settings::AppSettings;
using nlohmann::json;
using nlohmann::ordered_json;
using util::FieldReader;

constexpr std::size_t kDisplayNameMaxChars = 40;

// An absent value becomes JSON null instead of a missing member, so the key appears in the output
// either way.
ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Control characters U+0000-001F and U+007F-009F, and U+2028/U+2029.
bool has_refused_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are C2 followed by 80 to 9F. U+0085 (C2 85) is refused here,
    // while the no-break space U+00A0 (C2 A0) is not.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The bound on i + 2 keeps a sequence
    // cut off at the end of the text from being read past its last byte.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      auto d = static_cast<unsigned char>(text[i + 2]);
      if (d == 0xA8 || d == 0xA9) return true;
    }
  }
  return false;
}

// Reads the optional text members of a record and copies them, null when absent.
Result<void> copy_optional_texts(const FieldReader& in, ordered_json& out, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    // Two layers: the outer result carries a read failure and ends the copy, while the inner
    // optional is merely empty for an absent member.
    auto v = in.optional<std::string>(key);
    if (!v) return fail(v.error());
    out[std::string(key)] = opt_json(*v);
  }
  return {};
}

// The first failed read ends the copy and leaves the output partly filled; the callers here return
// the error and drop that object.
Result<void> copy_required_texts(const FieldReader& in, ordered_json& out, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto v = in.required<std::string>(key);
    if (!v) return fail(v.error());
    out[std::string(key)] = *v;
  }
  return {};
}

// The members are copied in output order, because ordered_json keeps insertion order. Status thus
// lands after referrer_email and before the stage and time texts, which is why the optional texts
// are copied in two calls.
Result<ordered_json> read_bound_referral(const json& value) {
  auto in = FieldReader::of(value, "struct BoundReferral");
  if (!in) return fail(in.error());
  ordered_json out = ordered_json::object();
  if (auto r = copy_required_texts(*in, out, {"code", "referrer_user_id"}); !r) return fail(r.error());
  if (auto r = copy_optional_texts(*in, out, {"referrer_email"}); !r) return fail(r.error());
  if (auto r = copy_required_texts(*in, out, {"status"}); !r) return fail(r.error());
  if (auto r = copy_optional_texts(*in, out,
                                   {"success_stage", "registered_at", "logged_in_at", "first_message_at", "first_paid_at"});
      !r)
    return fail(r.error());
  return out;
}

// All four counts must be readable as signed 64-bit integers; one failure refuses the whole record
// instead of filling in a zero.
Result<ordered_json> read_referral_stats(const json& value) {
  auto in = FieldReader::of(value, "struct ReferralStats");
  if (!in) return fail(in.error());
  ordered_json out = ordered_json::object();
  for (auto key : {"total_invites", "successful_invites", "pending_invites", "paid_invites"}) {
    auto v = in->required<std::int64_t>(key);
    if (!v) return fail(v.error());
    out[key] = *v;
  }
  return out;
}

// Both profile commands answer with this when the settings hold no device token, before a request
// is sent.
ClientFaultV1 no_session_fault(std::string_view operation) {
  return command_fault(DesktopErrorCode::Auth1005, operation, "localSession");
}

}  // namespace

// Reads the members in turn and returns the first error. The text of profile_status is not checked
// here: an unknown status passes, and the callers give meaning to "complete" alone.
Result<AccountProfile> read_account_profile(const json& value) {
  auto in = FieldReader::of(value, "struct AccountProfile");
  if (!in) return fail(in.error());
  AccountProfile p;
  auto id = in->required<std::string>("id");
  if (!id) return fail(id.error());
  auto email = in->required<std::string>("email");
  if (!email) return fail(email.error());
  auto name = in->optional<std::string>("display_name");
  if (!name) return fail(name.error());
  auto confirmed = in->optional<std::string>("display_name_confirmed_at");
  if (!confirmed) return fail(confirmed.error());
  auto updated = in->optional<std::string>("display_name_updated_at");
  if (!updated) return fail(updated.error());
  auto status = in->required<std::string>("profile_status");
  if (!status) return fail(status.error());
  // Positional initialisation follows the declaration order in AccountProfile. Swapping two
  // members of the same type, such as the two time texts, would still compile.
  return AccountProfile{std::move(*id),        std::move(*email),   std::move(*name),
                        std::move(*confirmed), std::move(*updated), std::move(*status)};
}

// Boost.Describe knows only the members named here, so a field added to the struct must be added
// to this list too.
BOOST_DESCRIBE_STRUCT(AccountProfile, (),
                      (id, email, display_name, display_name_confirmed_at, display_name_updated_at, profile_status))

void to_json(ordered_json& j, const AccountProfile& p) { util::write_record(j, p, util::JsonKeys::Snake); }

Result<ordered_json> read_referral_overview(const json& value) {
  auto in = FieldReader::of(value, "struct ReferralOverview");
  if (!in) return fail(in.error());
  ordered_json out = ordered_json::object();
  if (auto r = copy_required_texts(*in, out, {"code", "link", "status"}); !r) return fail(r.error());
  auto bound = in->optional<json>("bound_referral");
  if (!bound) return fail(bound.error());
  // Setting null first covers an absent referral and also fixes the member's place between status
  // and stats; the assignment below replaces the value without moving it.
  out["bound_referral"] = nullptr;
  if (*bound) {
    auto record = read_bound_referral(**bound);
    if (!record) return fail(record.error());
    out["bound_referral"] = std::move(*record);
  }
  auto stats = in->required<json>("stats");
  if (!stats) return fail(stats.error());
  auto record = read_referral_stats(*stats);
  if (!record) return fail(record.error());
  out["stats"] = std::move(*record);
  return out;
}

std::optional<std::string> normalize_local_display_name(std::string_view text) {
  // Checked on the raw text, before white space is collapsed. A tab or line break between two
  // words therefore refuses the name instead of turning into a blank.
  if (has_refused_character(text)) return std::nullopt;
  std::string joined;
  // Joining the pieces with one blank trims and collapses in a single pass: "  Blue   Fox "
  // becomes "Blue Fox", 8 characters.
  for (auto piece : orvane::auth::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // The limit applies to the joined text, so surrounding and repeated blanks do not use it up. A
  // text of nothing but blanks ends up empty and is refused.
  if (joined.empty() || orvane::auth::scalar_count(joined) > kDisplayNameMaxChars) return std::nullopt;
  return joined;
}

// Gives the pair to be cached, or nothing unless the status is "complete" and both parts are
// usable. The name comes back normalised and the confirmation trimmed, so they can differ from the
// texts in the profile itself.
std::optional<std::pair<std::string, std::string>> confirmed_profile_fields(const AccountProfile& profile) {
  if (profile.profile_status != "complete" || !profile.display_name || !profile.display_name_confirmed_at)
    return std::nullopt;
  auto name = normalize_local_display_name(*profile.display_name);
  if (!name) return std::nullopt;
  auto confirmed = orvane::auth::trim_white_space(*profile.display_name_confirmed_at);
  if (confirmed.empty()) return std::nullopt;
  return std::pair{std::move(*name), std::string(confirmed)};
}

// Rebuilds a profile from the settings alone, for use when the cloud cannot be reached. Both the
// name and its confirmation must be non-blank, which is what justifies the fixed "complete"
// status.
std::optional<AccountProfile> cached_account_profile(const AppSettings& s) {
  if (!s.display_name || orvane::auth::is_blank(*s.display_name)) return std::nullopt;
  if (!s.display_name_confirmed_at || orvane::auth::is_blank(*s.display_name_confirmed_at)) return std::nullopt;
  // A missing id or e-mail address becomes an empty string and does not block the fallback. The
  // update time is not taken from the settings, so it stays empty.
  return AccountProfile{s.user_id.value_or(""),
                        s.user_email.value_or(""),
                        std::string(orvane::auth::trim_white_space(*s.display_name)),
                        *s.display_name_confirmed_at,
                        std::nullopt,
                        "complete"};
}

runtime::Task<std::expected<AccountProfile, ClientFaultV1>> auth_get_profile(config::ConfigService& cfg,
                                                                             orvane::bug_report::BugReporter& reporter) {
  constexpr std::string_view kOperation = "auth.profile.read";
  // This snapshot supplies the address, the token and the fallback name, and is the copy that gets
  // edited and written back after the answer, in a single try.
  AppSettings settings = cfg.get();
  if (!settings.device_token) co_return std::unexpected(no_session_fault(kOperation));
  auto url = strip_trailing_slashes(settings.orvane_proxy_url) + "/me";
  auto answer = co_await perform_authenticated_get_context(std::move(url), *settings.device_token, reporter);
  if (!answer) {
    auto kind = answer.error().kind();
    // Only a failure to reach the cloud in time may be answered from the cache. For any other
    // kind, such as a refusing status or an unreadable answer, the fault is reported even if a
    // cached name exists.
    if (kind == AuthHttpFailureKind::Network || kind == AuthHttpFailureKind::Timeout)
      if (auto cached = cached_account_profile(settings)) co_return std::move(*cached);
    co_return std::unexpected(std::move(answer.error()).into_client_fault(kOperation, DesktopErrorCode::Auth1006));
  }
  auto profile = read_account_profile(*answer);
  if (!profile) co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, kOperation, "responseSchema"));
  if (profile->profile_status == "complete") {
    // A "complete" profile must carry a usable name and confirmation. If not, the answer is
    // refused before the settings are touched, and the old cached name stays.
    auto pair = confirmed_profile_fields(*profile);
    if (!pair)
      co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, kOperation, "confirmedProfileSchema"));
    settings.display_name = std::move(pair->first);
    settings.display_name_confirmed_at = std::move(pair->second);
  } else {
    // With any other status the cached pair is dropped, so a later read without a connection
    // cannot present a name the cloud no longer reports as confirmed.
    settings.display_name.reset();
    settings.display_name_confirmed_at.reset();
  }
  auto saved = co_await cfg.update(std::move(settings));
  if (!saved) co_return std::unexpected(storage_write_fault(saved.error(), "auth.profile.cache"));
  // The caller gets the profile with the cloud's own texts; the normalised name went only into the
  // settings.
  co_return std::move(*profile);
}

runtime::Task<std::expected<AccountProfile, ClientFaultV1>> auth_update_profile(config::ConfigService& cfg,
                                                                                orvane::bug_report::BugReporter& reporter,
                                                                                std::string_view display_name) {
  constexpr std::string_view kOperation = "auth.profile.update";
  // The name is checked before the session, so a bad name is reported as a validation fault even
  // when nobody is signed in, and no request is sent for it.
  auto name = normalize_local_display_name(display_name);
  if (!name) co_return std::unexpected(command_fault(DesktopErrorCode::Core9001, kOperation, "displayNameValidation"));
  AppSettings settings = cfg.get();
  if (!settings.device_token) co_return std::unexpected(no_session_fault(kOperation));
  auto url = strip_trailing_slashes(settings.orvane_proxy_url) + "/me/profile";
  json body = {{"display_name", *name}};
  auto answer = co_await perform_authenticated_write_context("PUT", std::move(url), *settings.device_token, body, reporter);
  if (!answer)
    co_return std::unexpected(std::move(answer.error()).into_client_fault(kOperation, DesktopErrorCode::Auth1006));
  auto profile = read_account_profile(*answer);
  if (!profile) co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, kOperation, "responseSchema"));
  // Stricter than the read command: after an update a status other than "complete" is also a
  // schema fault, because a confirmed name is what was asked for.
  auto pair = confirmed_profile_fields(*profile);
  if (!pair) co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, kOperation, "confirmedProfileSchema"));
  // The name stored is the one the cloud answered with, not the one that was sent.
  settings.display_name = std::move(pair->first);
  settings.display_name_confirmed_at = std::move(pair->second);
  // The cloud has accepted the change by now. A failed write is reported as a fault but does not
  // undo the new name there.
  auto saved = co_await cfg.update(std::move(settings));
  if (!saved) co_return std::unexpected(storage_write_fault(saved.error(), "auth.profile.cache"));
  co_return std::move(*profile);
}

runtime::Task<std::expected<void, std::string>> mark_onboarding_completed(config::ConfigService& cfg) {
  AppSettings settings = cfg.get();
  // Repeated calls succeed without writing the settings again.
  if (settings.onboarding_completed) co_return std::expected<void, std::string>{};
  settings.onboarding_completed = true;
  auto saved = co_await cfg.update(std::move(settings));
  if (!saved) co_return std::unexpected(saved.error().display());
  co_return std::expected<void, std::string>{};
}

// Reads the settings for the address and token but writes nothing back. Failures are plain text
// here, not a ClientFaultV1, so each error is turned into its message on the way out.
runtime::Task<std::expected<ordered_json, std::string>> referrals_get_me(config::ConfigService& cfg,
                                                                         orvane::bug_report::BugReporter& reporter) {
  AppSettings settings = cfg.get();
  if (!settings.device_token) co_return std::unexpected(std::string("当前未登录，无法读取邀请信息"));
  auto answer = co_await perform_authenticated_get(settings.orvane_proxy_url + "/referrals/me", *settings.device_token,
                                                   reporter);
  if (!answer) co_return std::unexpected(answer.error().display());
  auto overview = read_referral_overview(*answer);
  if (!overview) co_return std::unexpected("解析邀请信息失败: " + overview.error().detail());
  co_return std::move(*overview);
}

}  // namespace orvane::auth
