/*
 * Turns the page's sign-in arguments into typed records, posts them to the cloud and shapes what
 * comes back. Arguments are parsed through `read_record`; the `auth_` coroutines then build a JSON
 * body and mostly hand it to a shared helper: `sign_in` stores the tokens before it answers,
 * `send_code` returns a challenge for a later step, `detail_only` returns a short text. E-mail
 * verification, the OTP check and sign-out run sequences of their own. The shared state is the
 * `ConfigService`, which supplies the base URL and receives or loses the tokens. The helpers at
 * the end build URLs and convert query text.
 */
#include "auth/sign_in.hpp"

#include <nlohmann/json.hpp>

#include "auth/request.hpp"
#include "config/config_service.hpp"
#include "http/client.hpp"
#include "util/ascii.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace orvane::auth {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::FieldReader;

// Reads each listed text member into the matching field.
template <typename T>
Result<void> texts(const FieldReader& in, std::initializer_list<std::pair<std::string_view, std::string T::*>> fields,
                   T& out) {
  // Stops at the first member the reader refuses and passes its error on. Members before it are
  // already moved into `out` by then, so the caller has to drop the half-filled record, as
  // `read_record` does.
  for (auto [key, member] : fields) {
    auto v = in.required<std::string>(key);
    if (!v) return fail(v.error());
    out.*member = std::move(*v);
  }
  return {};
}

// The record as an object (unknown keys skipped) or as an array of every
// field in `order`; `more` reads what the text fields and device name leave.
template <typename T, typename More = Result<void> (*)(const FieldReader&, T&)>
Result<T> read_record(const json& arg, std::string_view name, std::initializer_list<std::string_view> order,
                      std::initializer_list<std::pair<std::string_view, std::string T::*>> required,
                      std::optional<std::string> T::*device_name = nullptr,
                      More more = [](const FieldReader&, T&) -> Result<void> { return {}; }) {
  std::string expected = "struct " + std::string(name);
  // `order` fixes the array form: a name's place in the list is its index, so for LoginRequest
  // index 0 is `email` and index 3 is `remember_session`. Reordering the list changes what an
  // array argument means, while the object form goes by key.
  auto in = FieldReader::lenient(arg, expected, std::span<const std::string_view>(order.begin(), order.size()));
  if (!in) return fail(in.error());
  T out{};
  if (auto r = texts(*in, required, out); !r) return fail(r.error());
  // A null member pointer marks a record without a device name, such as SendOtpRequest, and the
  // key is then not read at all.
  if (device_name != nullptr) {
    auto v = in->optional<std::string>("device_name");
    if (!v) return fail(v.error());
    out.*device_name = std::move(*v);
  }
  if (auto r = more(*in, out); !r) return fail(r.error());
  return out;
}

// Only an absent name gets the default; an empty string counts as given and is sent empty.
std::string device_name_of(const std::optional<std::string>& given) {
  return given ? *given : std::string(kDefaultDeviceName);
}

// Shared by password login, registration and phone login. `body` is a reference held across
// suspensions, so the caller must keep it alive until this task ends; the callers here do so by
// awaiting it while `body` sits in their own frame. The two operation names let a fault tell a
// failed request from a failed store.
runtime::Task<SignInResult> sign_in(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter, std::string url,
                                    const json& body, std::string_view request_op, std::int64_t session_end,
                                    std::string_view store_op) {
  auto answer = co_await perform_auth_request_context(cfg, reporter, std::move(url), body);
  if (!answer) co_return std::unexpected(std::move(answer.error()).into_client_fault(request_op, DesktopErrorCode::Auth1008));
  // The store comes before the result is built: `signed_in_result` expects tokens that were just
  // saved, and an answer that cannot be stored must not be reported as a sign-in.
  auto stored = co_await persist_tokens(cfg, *answer, session_end);
  if (!stored) co_return std::unexpected(login_response_fault(stored.error(), store_op));
  co_return signed_in_result(cfg, *answer);
}

// Reduces the cloud's answer to two keys, `challenge_token` and `expires_in`, so other members do
// not reach the page. Nothing is written to the settings here; the page hands the token back with
// the code in a later request.
runtime::Task<JsonAnswer> send_code(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter, std::string url,
                                    const json& body, std::string_view operation) {
  auto answer = co_await perform_auth_request_context(cfg, reporter, std::move(url), body);
  if (!answer) co_return std::unexpected(std::move(answer.error()).into_client_fault(operation, DesktopErrorCode::Auth1008));
  const json& a = *answer;
  auto token = a.is_object() ? a.find("challenge_token") : a.end();
  // The token is indispensable, because the next step sends it along, so a missing or non-text one
  // is a schema fault. This test also guards the `find` and the dereference below, which rely on
  // `a` being an object and `token` pointing at a member.
  if (!a.is_object() || token == a.end() || !token->is_string())
    co_return std::unexpected(command_fault(DesktopErrorCode::Cloud2102, operation, "responseSchema"));
  // The lifetime is optional, unlike the token: 300 stands when the member is absent, is not an
  // integer or does not fit.
  std::int64_t expires_in = 300;
  if (auto e = a.find("expires_in"); e != a.end()) {
    // The JSON library reports unsigned numbers as integers too, and its parser stores
    // non-negative ones as unsigned. This branch therefore takes negative values, passing -5 on as
    // -5, and the next one takes the rest after a range check: 600 is used, while
    // 9223372036854775808 is one above INT64_MAX and leaves 300.
    if (e->is_number_integer() && !e->is_number_unsigned()) expires_in = e->get<std::int64_t>();
    else if (e->is_number_unsigned() && e->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      expires_in = static_cast<std::int64_t>(e->get<std::uint64_t>());
  }
  ordered_json out = ordered_json::object();
  out["challenge_token"] = token->get<std::string>();
  out["expires_in"] = expires_in;
  co_return out;
}

// For requests whose success carries no data the page depends on. A successful answer without a
// usable `detail` is not an error; the caller's `fallback` text takes its place.
runtime::Task<JsonAnswer> detail_only(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter, std::string url,
                                      const json& body, std::string_view operation, std::string_view fallback) {
  auto answer = co_await perform_auth_request_context(cfg, reporter, std::move(url), body);
  if (!answer) co_return std::unexpected(std::move(answer.error()).into_client_fault(operation, DesktopErrorCode::Auth1008));
  ordered_json out = ordered_json::object();
  auto detail = answer->is_object() ? answer->find("detail") : answer->end();
  out["detail"] = answer->is_object() && detail != answer->end() && detail->is_string() ? detail->get<std::string>()
                                                                                        : std::string(fallback);
  co_return out;
}

}  // namespace

Result<LoginRequest> read_login_request(const json& arg) {
  return read_record<LoginRequest>(
      arg, "LoginRequest", {"email", "password", "device_name", "remember_session"},
      {{"email", &LoginRequest::email}, {"password", &LoginRequest::password}}, &LoginRequest::device_name,
      [](const FieldReader& in, LoginRequest& req) -> Result<void> {
        // Read here because the generic part handles only text members and the device name. An
        // absent flag means true, the same as the struct's default, so only an explicit false
        // leads to the shorter session.
        auto remember = in.optional<bool>("remember_session");
        if (!remember) return fail(remember.error());
        req.remember_session = remember->value_or(true);
        return {};
      });
}

Result<EmailRegisterRequest> read_email_register_request(const json& arg) {
  using R = EmailRegisterRequest;
  return read_record<R>(arg, "EmailRegisterRequest", {"email", "password", "device_name"},
                        {{"email", &R::email}, {"password", &R::password}}, &R::device_name);
}

// The password is read along with the code because `auth_verify_email_code` follows the code check
// with an ordinary login.
Result<EmailVerifyCodeRequest> read_email_verify_code_request(const json& arg) {
  using R = EmailVerifyCodeRequest;
  return read_record<R>(arg, "EmailVerifyCodeRequest", {"email", "password", "code", "device_name"},
                        {{"email", &R::email}, {"password", &R::password}, {"code", &R::code}}, &R::device_name);
}

Result<RegisterRequest> read_register_request(const json& arg) {
  using R = RegisterRequest;
  return read_record<R>(arg, "RegisterRequest",
                        {"email", "password", "phone", "otp_code", "challenge_token", "device_name"},
                        {{"email", &R::email},
                         {"password", &R::password},
                         {"phone", &R::phone},
                         {"otp_code", &R::otp_code},
                         {"challenge_token", &R::challenge_token}},
                        &R::device_name);
}

// Serves both `auth_send_otp` and `auth_phone_send_code`; in the same way the record of
// `read_verify_otp_request` serves `auth_verify_otp` and `auth_phone_login`. A change to either
// record touches two commands.
Result<SendOtpRequest> read_send_otp_request(const json& arg) {
  return read_record<SendOtpRequest>(arg, "SendOtpRequest", {"phone"}, {{"phone", &SendOtpRequest::phone}});
}

Result<VerifyOtpRequest> read_verify_otp_request(const json& arg) {
  using R = VerifyOtpRequest;
  return read_record<R>(arg, "VerifyOtpRequest", {"phone", "otp_code", "challenge_token"},
                        {{"phone", &R::phone}, {"otp_code", &R::otp_code}, {"challenge_token", &R::challenge_token}});
}

Result<PasswordResetRequest> read_password_reset_request(const json& arg) {
  return read_record<PasswordResetRequest>(arg, "PasswordResetRequest", {"email"},
                                           {{"email", &PasswordResetRequest::email}});
}

runtime::Task<SignInResult> auth_login(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                       LoginRequest req) {
  auto settings = cfg.get();
  // Fixed before the request goes out, so the session's length counts from the attempt and not
  // from the moment the answer arrives.
  std::int64_t session_end = login_session_expires_at(req.remember_session);
  json body = {{"email", req.email}, {"password", req.password}, {"device_name", device_name_of(req.device_name)}};
  co_return co_await sign_in(cfg, reporter, settings.orvane_proxy_url + "/auth/login", body, "auth.login", session_end,
                             "auth.login.persist");
}

runtime::Task<SignInResult> auth_register(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                          RegisterRequest req) {
  auto settings = cfg.get();
  json body = {{"email", req.email},
               {"password", req.password},
               {"phone", req.phone},
               {"otp_code", req.otp_code},
               {"challenge_token", req.challenge_token},
               {"device_name", device_name_of(req.device_name)}};
  // Registration offers no "remember" choice and takes the long session end, as do phone login and
  // e-mail verification.
  co_return co_await sign_in(cfg, reporter, settings.orvane_proxy_url + "/auth/register", body, "auth.register",
                             remembered_session_expires_at(), "auth.register.persist");
}

// Posts to the same path as `auth_register` but without phone, code and challenge, and signs
// nobody in: the answer is reduced to its `detail` and no tokens are stored. The session starts
// later, in `auth_verify_email_code`.
runtime::Task<JsonAnswer> auth_start_email_registration(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                                        EmailRegisterRequest req) {
  auto settings = cfg.get();
  json body = {{"email", req.email}, {"password", req.password}, {"device_name", device_name_of(req.device_name)}};
  co_return co_await detail_only(cfg, reporter, settings.orvane_proxy_url + "/auth/register", body,
                                 "auth.emailRegistration.start", "verification_email_sent");
}

// Two requests in a row: the code check, then a password login whose answer supplies the tokens.
// The login is sent whatever the check returned, and its success alone decides the outcome; a
// failed check matters only for choosing which error to report when the login fails as well.
runtime::Task<SignInResult> auth_verify_email_code(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                                   EmailVerifyCodeRequest req) {
  constexpr std::string_view kOperation = "auth.emailRegistration.verify";
  auto settings = cfg.get();
  json verify = {{"email", req.email}, {"code", req.code}, {"return_to", "/chat"}};
  auto verified = co_await perform_auth_request_context(cfg, reporter, settings.orvane_proxy_url + "/auth/web/verify-code",
                                                        verify);
  // Taken after the code check, so time spent on that first request does not shorten the session.
  std::int64_t session_end = remembered_session_expires_at();
  json login = {{"email", req.email}, {"password", req.password}, {"device_name", device_name_of(req.device_name)}};
  auto answer = co_await perform_auth_request_context(cfg, reporter, settings.orvane_proxy_url + "/auth/login", login);
  if (!answer) {
    // The verification's own failure says more than the login that followed it.
    auto& failure = verified ? answer.error() : verified.error();
    co_return std::unexpected(std::move(failure).into_client_fault(kOperation, DesktopErrorCode::Auth1008));
  }
  auto stored = co_await persist_tokens(cfg, *answer, session_end);
  if (!stored) co_return std::unexpected(login_response_fault(stored.error(), "auth.emailRegistration.persist"));
  co_return signed_in_result(cfg, *answer);
}

runtime::Task<JsonAnswer> auth_send_otp(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                        SendOtpRequest req) {
  auto settings = cfg.get();
  json body = {{"phone", req.phone}};
  co_return co_await send_code(cfg, reporter, settings.orvane_proxy_url + "/auth/send-otp", body, "auth.otp.send");
}

// Answers a plain yes or no: a refused request, a lost connection and an answer of the wrong shape
// all come out as false, with no fault for the page to show.
runtime::Task<bool> auth_verify_otp(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                    VerifyOtpRequest req) {
  auto settings = cfg.get();
  json body = {{"phone", req.phone}, {"otp_code", req.otp_code}, {"challenge_token", req.challenge_token}};
  auto answer = co_await perform_auth_request_context(cfg, reporter, settings.orvane_proxy_url + "/auth/verify-otp", body);
  if (!answer || !answer->is_object()) co_return false;
  auto ok = answer->find("ok");
  // Only a JSON true counts; 1 or "true" gives false. The type test must come before
  // `get<bool>()`, which throws on other types.
  co_return ok != answer->end() && ok->is_boolean() && ok->get<bool>();
}

runtime::Task<JsonAnswer> auth_phone_send_code(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                               SendOtpRequest req) {
  auto settings = cfg.get();
  json body = {{"phone", req.phone}, {"client", "desktop"}};
  co_return co_await send_code(cfg, reporter, build_phone_send_code_url(settings.orvane_proxy_url), body,
                               "auth.phone.sendCode");
}

// The record's `otp_code` travels under the key `code` here, whereas `auth_verify_otp` sends it as
// `otp_code`. Both name the fields as their own path expects, so the bodies cannot be shared.
runtime::Task<SignInResult> auth_phone_login(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                             VerifyOtpRequest req) {
  auto settings = cfg.get();
  json body = {{"phone", req.phone}, {"code", req.otp_code}, {"challenge_token", req.challenge_token}, {"client", "desktop"}};
  co_return co_await sign_in(cfg, reporter, build_phone_login_url(settings.orvane_proxy_url), body, "auth.phone.login",
                             remembered_session_expires_at(), "auth.phone.login.persist");
}

runtime::Task<JsonAnswer> auth_request_password_reset(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                                      PasswordResetRequest req) {
  auto settings = cfg.get();
  json body = {{"email", req.email}};
  co_return co_await detail_only(cfg, reporter, settings.orvane_proxy_url + "/auth/password/reset/request", body,
                                 "auth.passwordReset.request", "password_reset_email_sent");
}

// Two independent halves: an attempt to tell the cloud, made when a device token is stored, then
// the clearing of the local sign-in. A failure in the first half does not stop the second; the
// only fault returned is that of saving the settings.
runtime::Task<std::expected<void, ClientFaultV1>> auth_logout(config::ConfigService& cfg,
                                                              orvane::bug_report::BugReporter* reporter,
                                                              std::chrono::milliseconds limit) {
  auto settings = cfg.get();
  if (settings.device_token) {
    // A client of its own, so the sign-out waits at most its own short limit.
    std::optional<http::Client> client;
    // If no client can be built, the exception is swallowed and `client` stays empty. The request
    // is then skipped and control still reaches the local clearing below.
    try {
      client.emplace();
    } catch (const std::exception&) {
    }
    if (client) {
      std::string url = settings.orvane_proxy_url + "/auth/logout";
      http::Request request{.method = "POST",
                            .url = url,
                            .headers = {{"Authorization", "Bearer " + *settings.device_token}},
                            .timeout = limit,
                            .connect_timeout = limit};
      // Must be taken before the send, as `record_exchange` gets it as the start of the exchange.
      auto sent_at = std::chrono::steady_clock::now();
      auto outcome = co_await client->send(std::move(request));
      // The outcome changes nothing; it is only kept for bug reports.
      std::optional<std::uint16_t> status;
      std::optional<std::string_view> error;
      if (!outcome) error = "network_unavailable";
      else if (status = static_cast<std::uint16_t>(outcome->status); *status < 200 || *status > 299)
        error = "http_status_failure";
      record_exchange(reporter, "POST", url, sent_at, status, error);
    }
  }
  // Works on the copy fetched at the top, so it has to follow the request, which still needs the
  // token from that copy. Nothing changes in the store until `update` succeeds.
  clear_auth_settings(settings);
  auto saved = co_await cfg.update(std::move(settings));
  if (!saved) co_return std::unexpected(storage_write_fault(saved.error(), "auth.logout.persist"));
  co_return std::expected<void, ClientFaultV1>{};
}

std::string build_phone_send_code_url(std::string_view base_url) {
  return strip_trailing_slashes(base_url) + "/auth/phone/send-code";
}

std::string build_phone_login_url(std::string_view base_url) {
  return strip_trailing_slashes(base_url) + "/auth/phone/login";
}

// Removes repeated slashes too: "base//" gives "base", and a string made only of slashes gives an
// empty one.
std::string strip_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that those above 0x7F stay positive. With a signed char, `c
  // >> 4` could be negative and index outside `kHex`.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a space is 0x20 and becomes "%20", not "+", and the two bytes C3 A9 of
      // "é" become "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decode_query_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two more characters must follow the percent sign. "%41" has size 3, so 0 + 2 < 3 holds and
    // it gives "A"; "%4" fails the test and is kept as written, as is "%zz" through the digit
    // check below.
    if (c == '%' && i + 2 < text.size()) {
      int hi = util::hex_value(text[i + 1]), lo = util::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment passes the percent sign. The `continue`
        // keeps a decoded byte away from the plus rule, so "%2B" stays "+" while a bare "+" turns
        // into a space.
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  // Checked only once the whole text is decoded, because one character may be spread over several
  // escapes: in "%C3%A9" neither byte is valid UTF-8 alone.
  return util::to_valid_utf8(bytes);
}

}  // namespace orvane::auth
