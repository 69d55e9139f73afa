/*
 * Carries the sign-in between the cloud's token answers, the stored settings and the page. An
 * answer is first checked as a whole, then applied to a settings snapshot, then stored through
 * cfg.update. A session end passed along marks a fresh sign-in, which is written in one try;
 * without it the answer is a refresh, which is retried on fresh snapshots as long as the same
 * refresh token is still stored. The status check reads the same fields, clears them once the
 * session has ended, and also records onboarding as done for a signed-in user.
 */
#include "auth/session_state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "auth/base64url.hpp"
#include "auth/unicode_text.hpp"
#include "config/config_service.hpp"
#include "logging/logger.hpp"
#include "util/json_record.hpp"

namespace orvane::auth {

namespace {

using config::settings::AppSettings;
using nlohmann::json;

// In seconds, added to the Unix time at sign-in: 7 x 86400 = 604800, seven days.
constexpr std::int64_t kRememberedSession = 604800;
// 12 x 3600 = 43200, twelve hours.
constexpr std::int64_t kShortSession = 43200;
// A refresh that loses a revision race is stored again on a fresh copy; the
// bound only guards against a writer that never lets go.
constexpr int kRefreshStoreAttempts = 8;

// Decodes the middle part of a three-part token as JSON. The other two parts are counted but not
// looked at, so a result says nothing about the signature.
std::optional<json> token_payload(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = token.find('.', start);
    // The last part, which has no dot after it, is pushed before the loop ends: "a.b.c" gives
    // three parts, "a.b" two, and a text without dots one.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto bytes = orvane::auth::base64url_decode(parts[1]);
  if (!bytes) return std::nullopt;
  json payload = json::parse(*bytes, nullptr, false);
  if (payload.is_discarded()) return std::nullopt;
  return payload;
}

// The pointer refers into the given value and is good only while that value lives unchanged. A
// value that is not an object gives null, so a lookup in an answer of unexpected shape does not
// throw.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* path(const json& value, std::string_view outer, std::string_view inner) {
  const json* o = member(value, outer);
  return o ? member(*o, inner) : nullptr;
}

// Accepts null so that the lookups above can be passed straight in. A number or other non-text
// value counts as absent and is not converted.
std::optional<std::string> text_at(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A token inside "tokens" wins over one of the same name at the top level; the latter is used if
// the nested one is absent or not text.
std::optional<std::string> answer_token(const json& answer, std::string_view name) {
  if (auto nested = text_at(path(answer, "tokens", name))) return nested;
  return text_at(member(answer, name));
}

// The display name trimmed and its confirmation as sent, both or neither.
std::optional<std::pair<std::string, std::string>> display_name_pair(const json& answer) {
  auto name = text_at(path(answer, "user", "display_name"));
  auto confirmed = text_at(path(answer, "user", "display_name_confirmed_at"));
  if (!name || !confirmed || orvane::auth::is_blank(*name) || orvane::auth::is_blank(*confirmed)) return std::nullopt;
  return std::pair{std::string(orvane::auth::trim_white_space(*name)), *confirmed};
}

// Holds what has passed the checks, so that apply_answer cannot fail halfway and leave a snapshot
// with half of an answer.
struct CheckedAnswer {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
  std::optional<std::string> user_id;
};

Result<CheckedAnswer> check_answer(const json& answer, bool sign_in) {
  CheckedAnswer checked;
  auto access = answer_token(answer, "access_token");
  if (!access) return fail(OrvaneError::cloud_api("响应缺少 access_token"));
  auto refresh = answer_token(answer, "refresh_token");
  if (!refresh) return fail(OrvaneError::cloud_api("响应缺少 refresh_token"));
  // The expiry is taken from the access token's own claim. A token without a readable one is
  // refused, because the stored expiry would otherwise be unknown.
  auto exp = extract_exp(*access);
  if (!exp) return fail(OrvaneError::cloud_api("无法解析 access_token exp 字段"));
  checked.user_id = text_at(path(answer, "user", "id"));
  // The id in the user record is preferred; the token's "sub" claim is only the substitute when
  // that record has none.
  if (!checked.user_id) checked.user_id = extract_string_claim(*access, "sub");
  // Only a fresh sign-in insists on a non-empty id. A refresh may come without one, and the id
  // already stored then stays.
  if (sign_in && (!checked.user_id || checked.user_id->empty()))
    return fail(OrvaneError::cloud_api("登录响应缺少用户 ID，已拒绝写入本地登录状态"));
  checked.access_token = std::move(*access);
  checked.refresh_token = std::move(*refresh);
  checked.expires_at = *exp;
  return checked;
}

// The session end doubles as the mark of a fresh sign-in: when it is empty, the stored session end
// and display name are kept.
void apply_answer(AppSettings& s, const json& answer, const CheckedAnswer& checked,
                  std::optional<std::int64_t> session_end) {
  s.device_token = checked.access_token;
  s.refresh_token = checked.refresh_token;
  s.access_token_expires_at = checked.expires_at;
  if (session_end) s.auth_session_expires_at = *session_end;
  if (auto email = text_at(path(answer, "user", "email"))) s.user_email = std::move(*email);
  if (checked.user_id) s.user_id = checked.user_id;
  // A fresh sign-in may belong to another account, so the old name goes first. The pair in the
  // answer, if there is one, is then applied; this order must stay.
  if (session_end) {
    s.display_name.reset();
    s.display_name_confirmed_at.reset();
  }
  if (auto pair = display_name_pair(answer)) {
    s.display_name = std::move(pair->first);
    s.display_name_confirmed_at = std::move(pair->second);
  }
}

// Both the kind and the exact detail text must match. Other validation failures are not races and
// end the retries.
bool is_revision_conflict(const OrvaneError& e) {
  return e.kind() == OrvaneError::Kind::Validation && e.detail() == "settings_revision_conflict";
}

// Tokens the cloud has just issued for the stored sign-in are never dropped
// because some other setting was saved meanwhile: each try applies them to a
// fresh copy. The revision check still makes "same sign-in?" and the write one
// step, so a sign-out or another sign-in that lands first is never undone.
runtime::Task<Result<void>> store_refresh(config::ConfigService& cfg, const json& answer,
                                          const CheckedAnswer& checked, std::optional<std::string> spent) {
  for (int attempt = 0; attempt < kRefreshStoreAttempts; ++attempt) {
    AppSettings current = cfg.get();
    // The ids are compared only when both are known, so a refresh answer without an id is not
    // refused for that.
    if (current.user_id && checked.user_id && *current.user_id != *checked.user_id)
      co_return fail(OrvaneError::cloud_api("刷新后的用户 ID 与当前登录用户不一致"));
    // Signed out or signed in afresh since the refresh token was read.
    if (current.refresh_token != spent) co_return fail(OrvaneError::validation("settings_revision_conflict"));
    // Passing no session end means a refresh renews the tokens without prolonging the sign-in
    // itself.
    apply_answer(current, answer, checked, std::nullopt);
    auto saved = co_await cfg.update(std::move(current));
    if (saved) co_return Result<void>{};
    if (!is_revision_conflict(saved.error())) co_return fail(saved.error());
  }
  // After eight lost races the conflict itself is returned, the same error as for a sign-in that
  // changed meanwhile.
  co_return fail(OrvaneError::validation("settings_revision_conflict"));
}

std::string profile_status_of(const std::optional<std::string>& name, const std::optional<std::string>& confirmed) {
  return name && confirmed ? "complete" : "needs_display_name";
}

}  // namespace

BOOST_DESCRIBE_STRUCT(AuthResult, (),
                      (user_id, user_email, access_token_expires_at, display_name, display_name_confirmed_at,
                       profile_status, display_name_suggestion, session_persisted))
BOOST_DESCRIBE_STRUCT(AuthStatus, (),
                      (is_authenticated, onboarding_completed, post_signup_onboarding_required,
                       post_signup_onboarding_completed, user_email, user_id, display_name, display_name_confirmed_at,
                       profile_status))

void to_json(nlohmann::ordered_json& j, const AuthResult& r) { util::write_record(j, r, util::JsonKeys::Snake); }
void to_json(nlohmann::ordered_json& j, const AuthStatus& s) { util::write_record(j, s, util::JsonKeys::Snake); }

std::optional<std::int64_t> extract_i64_claim(std::string_view token, std::string_view claim) {
  auto payload = token_payload(token);
  if (!payload) return std::nullopt;
  const json* value = member(*payload, claim);
  if (value == nullptr) return std::nullopt;
  // The JSON library holds non-negative integers as unsigned, so an ordinary expiry takes this
  // branch. A value above INT64_MAX, such as 9223372036854775808, gives nothing and is not wrapped
  // to a negative time.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // Reached by negative integers. Fractions, numbers written as 1.0 and texts fall through and
  // give nothing.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> extract_exp(std::string_view token) { return extract_i64_claim(token, "exp"); }

std::optional<std::string> extract_string_claim(std::string_view token, std::string_view claim) {
  auto payload = token_payload(token);
  if (!payload) return std::nullopt;
  return text_at(member(*payload, claim));
}

// Uses the system clock, because the result is compared with token expiries and session ends in
// Unix time.
std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// For example, at time 1000000 a remembered sign-in ends at 1604800 and a short one at 1043200.
std::int64_t login_session_expires_at(bool remember) {
  return now_unix_seconds() + (remember ? kRememberedSession : kShortSession);
}

std::int64_t remembered_session_expires_at() { return now_unix_seconds() + kRememberedSession; }

runtime::Task<Result<void>> persist_tokens(config::ConfigService& cfg, const json& answer,
                                           std::optional<std::int64_t> session_end) {
  // Having a session end makes this a sign-in, for which check_answer also demands a user id.
  auto checked = check_answer(answer, session_end.has_value());
  if (!checked) co_return fail(checked.error());
  // The refresh token stored right now stands in for the spent one, so only changes from here on
  // are noticed. A caller that knows which token it sent should use persist_refreshed_tokens.
  if (!session_end) co_return co_await store_refresh(cfg, answer, *checked, cfg.get().refresh_token);
  AppSettings current = cfg.get();
  apply_answer(current, answer, *checked, session_end);
  // A sign-in is not retried: a failed update, a revision conflict included, goes back to the
  // caller.
  auto saved = co_await cfg.update(std::move(current));
  if (!saved) co_return fail(saved.error());
  co_return Result<void>{};
}

runtime::Task<Result<void>> persist_refreshed_tokens(config::ConfigService& cfg, const json& answer,
                                                     std::optional<std::string> spent_refresh_token) {
  auto checked = check_answer(answer, false);
  if (!checked) co_return fail(checked.error());
  co_return co_await store_refresh(cfg, answer, *checked, std::move(spent_refresh_token));
}

AuthResult signed_in_result(const config::ConfigService& cfg, const json& answer) {
  AuthResult r = auth_result_from_response(answer);
  // Comes from the config service, not the answer, so the tokens have to be stored before this is
  // called.
  r.session_persisted = cfg.tokens_persisted();
  return r;
}

// Does not fail: missing texts become empty and a missing expiry becomes 0. Refusing an incomplete
// answer is the job of check_answer.
AuthResult auth_result_from_response(const json& answer) {
  AuthResult r;
  if (auto pair = display_name_pair(answer)) {
    r.display_name = std::move(pair->first);
    r.display_name_confirmed_at = std::move(pair->second);
  }
  auto access = text_at(path(answer, "tokens", "access_token"));
  if (auto id = text_at(path(answer, "user", "id"))) r.user_id = std::move(*id);
  else if (access) r.user_id = extract_string_claim(*access, "sub").value_or("");
  r.user_email = text_at(path(answer, "user", "email")).value_or("");
  r.access_token_expires_at = access ? extract_exp(*access).value_or(0) : 0;
  r.profile_status = profile_status_of(r.display_name, r.display_name_confirmed_at);
  // A suggestion is only an offer to the user and leaves profile_status as it is; a blank one is
  // left out.
  if (auto suggestion = text_at(path(answer, "user", "display_name_suggestion")); suggestion && !orvane::auth::is_blank(*suggestion))
    r.display_name_suggestion = std::string(orvane::auth::trim_white_space(*suggestion));
  return r;
}

// Covers the same fields that apply_answer fills. A field added there must be reset here too, or
// it outlives the sign-out; the onboarding marks are deliberately not part of it.
void clear_auth_settings(AppSettings& s) {
  s.device_token.reset();
  s.refresh_token.reset();
  s.access_token_expires_at.reset();
  s.auth_session_expires_at.reset();
  s.user_email.reset();
  s.user_id.reset();
  s.display_name.reset();
  s.display_name_confirmed_at.reset();
}

runtime::Task<std::expected<AuthStatus, ClientFaultV1>> check_auth_status(config::ConfigService& cfg) {
  AppSettings settings = cfg.get();
  std::int64_t now = now_unix_seconds();
  AuthStatus status;
  status.post_signup_onboarding_required = settings.post_signup_onboarding_required;
  status.post_signup_onboarding_completed = settings.post_signup_onboarding_completed;

  // A session ending exactly now counts as ended. This comes before the token checks, so a
  // remaining refresh token cannot keep an ended session alive.
  if (settings.auth_session_expires_at && *settings.auth_session_expires_at <= now) {
    AppSettings cleared = settings;
    clear_auth_settings(cleared);
    auto saved = co_await cfg.update(std::move(cleared));
    if (!saved) co_return std::unexpected(storage_write_fault(saved.error(), "auth.status.clearExpired"));
    // Clearing leaves the onboarding mark alone, so its stored value is still right to report.
    status.onboarding_completed = settings.onboarding_completed;
    status.profile_status = "needs_display_name";
    co_return status;
  }

  // With a refresh token the user counts as signed in even if the access token has run out.
  // Without one, the access token decides, with 60 seconds of grace: an expiry of 1000 still
  // counts at 1059 but not at 1060. An unknown expiry counts as signed out.
  if (!settings.device_token) status.is_authenticated = false;
  else if (settings.refresh_token) status.is_authenticated = true;
  else status.is_authenticated = settings.access_token_expires_at && *settings.access_token_expires_at > now - 60;

  // Being signed in implies that onboarding is done. The mark is written only while it is missing,
  // so later checks do not write for it.
  if (!settings.onboarding_completed && status.is_authenticated) {
    AppSettings marked = settings;
    marked.onboarding_completed = true;
    auto saved = co_await cfg.update(std::move(marked));
    if (!saved) co_return std::unexpected(storage_write_fault(saved.error(), "auth.status.persistOnboarding"));
  }
  // The snapshot still holds the old mark, so the sign-in is added in to report what has just been
  // stored.
  status.onboarding_completed = settings.onboarding_completed || status.is_authenticated;

  // Account details are filled in only for a signed-in user. Otherwise the name stays unset and
  // the status below becomes "needs_display_name", even if the settings still hold a name.
  if (status.is_authenticated) {
    status.user_email = settings.user_email;
    status.user_id = settings.user_id;
    status.display_name = settings.display_name;
    status.display_name_confirmed_at = settings.display_name_confirmed_at;
  }
  status.profile_status = profile_status_of(status.display_name, status.display_name_confirmed_at);
  co_return status;
}

}  // namespace orvane::auth
