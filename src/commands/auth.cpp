/*
 * Connects the page's account commands to the operations of orvane::auth. A handler reads its
 * request record first, if it has one, then fetches its services, awaits the operation and turns
 * the outcome into an Answer, so a malformed request is answered before a service is looked up.
 * The run template does this for the sign-in style commands, and answer_of does the last step
 * where success is one JSON value and failure a ready fault. The remembered-password commands work
 * on a credential store instead of the settings service. The table at the end binds names to
 * handlers.
 */
#include "commands/auth.hpp"

#include <array>

#include "auth/google_sign_in.hpp"
#include "auth/profile.hpp"
#include "auth/remembered_password.hpp"
#include "auth/session_state.hpp"
#include "auth/sign_in.hpp"
#include "auth/wechat_sign_in.hpp"
#include "bug_report/reporter.hpp"
#include "commands/command_names.hpp"
#include "config/auth_token_store.hpp"
#include "config/config_service.hpp"
#include "io/redaction.hpp"
#include "ipc/fault_answer.hpp"
#include "logging/logger.hpp"
#include "util/json_reader.hpp"

namespace orvane::commands::auth {

namespace {

using namespace orvane::auth;
using config::ConfigService;
using ipc::Json;

// T only has to convert to AnswerJson; the fault is already in the page's form and is passed on
// without mapping or logging.
template <typename T>
Answer answer_of(std::expected<T, ClientFaultV1> result) {
  if (!result) return ipc::fault_answer(result.error());
  AnswerJson value = *result;
  return Answer::resolve(std::move(value));
}

// Holds shared ownership because the operations take plain references: the handler's copy keeps
// both objects alive until the awaited operation is done.
struct Services {
  std::shared_ptr<ConfigService> cfg;
  std::shared_ptr<orvane::bug_report::BugReporter> reporter;
};

// The error side is already a complete Answer, so callers return it as it is. cfg and reporter are
// references into the tuple, which the moves leave empty.
std::expected<Services, Answer> cfg_and_reporter(const Invocation& inv) {
  auto s = inv.services<ConfigService, orvane::bug_report::BugReporter>("cfg", "reporter");
  if (!s) return std::unexpected(std::move(s.error()));
  auto& [cfg, reporter] = *s;
  return Services{std::move(cfg), std::move(reporter)};
}

// A sign-in style command: record, then the settings service and reporter.
template <typename Req, typename Out>
runtime::Task<Answer> run(Invocation inv, Result<Req> (*read)(const Json&),
                          runtime::Task<Out> (*body)(ConfigService&, orvane::bug_report::BugReporter&, Req)) {
  // Req appears in both function pointers, so a reader paired with an operation that takes another
  // record does not compile.
  auto req = inv.record_arg("req", read);
  if (!req) co_return std::move(req.error());
  auto s = cfg_and_reporter(inv);
  if (!s) co_return std::move(s.error());
  auto result = co_await body(*s->cfg, *s->reporter, std::move(*req));
  // An operation that yields a plain bool has no fault to report: false is resolved as a value,
  // not rejected. The test must be if constexpr, because answer_of does not accept a bool.
  if constexpr (std::is_same_v<Out, bool>) co_return Answer::resolve(result);
  else co_return answer_of(std::move(result));
}

runtime::Task<Answer> check_auth_status_command(Invocation inv) {
  auto cfg = inv.service<ConfigService>("cfg");
  if (!cfg) co_return std::move(cfg.error());
  co_return answer_of(co_await check_auth_status(**cfg));
}

runtime::Task<Answer> auth_login_command(Invocation inv) { return run(std::move(inv), &read_login_request, &auth_login); }
runtime::Task<Answer> auth_register_command(Invocation inv) {
  return run(std::move(inv), &read_register_request, &auth_register);
}
runtime::Task<Answer> auth_start_email_registration_command(Invocation inv) {
  return run(std::move(inv), &read_email_register_request, &auth_start_email_registration);
}
runtime::Task<Answer> auth_verify_email_code_command(Invocation inv) {
  return run(std::move(inv), &read_email_verify_code_request, &auth_verify_email_code);
}
runtime::Task<Answer> auth_send_otp_command(Invocation inv) {
  return run(std::move(inv), &read_send_otp_request, &auth_send_otp);
}
runtime::Task<Answer> auth_verify_otp_command(Invocation inv) {
  return run(std::move(inv), &read_verify_otp_request, &auth_verify_otp);
}
// Shares its reader with auth_send_otp, so a change to that record reaches both commands;
// auth_phone_login and auth_verify_otp are tied in the same way.
runtime::Task<Answer> auth_phone_send_code_command(Invocation inv) {
  return run(std::move(inv), &read_send_otp_request, &auth_phone_send_code);
}
runtime::Task<Answer> auth_phone_login_command(Invocation inv) {
  return run(std::move(inv), &read_verify_otp_request, &auth_phone_login);
}
runtime::Task<Answer> auth_request_password_reset_command(Invocation inv) {
  return run(std::move(inv), &read_password_reset_request, &auth_request_password_reset);
}

// auth_logout gets a raw pointer that is null when no reporter is in the state. The shared pointer
// behind it is a temporary that lasts until the full expression ends, the co_await included;
// fetching the raw pointer in a statement of its own would lose that hold.
runtime::Task<Answer> auth_logout_command(Invocation inv) {
  auto cfg = inv.service<ConfigService>("cfg");
  if (!cfg) co_return std::move(cfg.error());
  // Not a declared service of this command: the result is kept when a
  // reporter is there.
  auto done = co_await auth_logout(**cfg, inv.state().get<orvane::bug_report::BugReporter>().get());
  if (!done) co_return ipc::fault_answer(done.error());
  co_return Answer::resolve();
}

runtime::Task<Answer> auth_get_profile_command(Invocation inv) {
  auto s = cfg_and_reporter(inv);
  if (!s) co_return std::move(s.error());
  co_return answer_of(co_await auth_get_profile(*s->cfg, *s->reporter));
}

// A failed field read is returned as it is, so record_arg sees one error whether the record or its
// only field was at fault.
Result<std::string> read_display_name_request(const Json& arg) {
  static constexpr std::string_view kFields[] = {"display_name"};
  auto in = util::FieldReader::lenient(arg, "struct UpdateDisplayNameRequest", kFields);
  if (!in) return fail(in.error());
  return in->required<std::string>("display_name");
}

runtime::Task<Answer> auth_update_profile_command(Invocation inv) {
  auto name = inv.record_arg("req", &read_display_name_request);
  if (!name) co_return std::move(name.error());
  auto s = cfg_and_reporter(inv);
  if (!s) co_return std::move(s.error());
  co_return answer_of(co_await auth_update_profile(*s->cfg, *s->reporter, *name));
}

// Answers a failure with Answer::reject on the operation's own error, not through fault_answer;
// referrals_get_me_command does the same.
runtime::Task<Answer> mark_onboarding_completed_command(Invocation inv) {
  auto cfg = inv.service<ConfigService>("cfg");
  if (!cfg) co_return std::move(cfg.error());
  auto done = co_await mark_onboarding_completed(**cfg);
  if (!done) co_return Answer::reject(done.error());
  co_return Answer::resolve();
}

runtime::Task<Answer> referrals_get_me_command(Invocation inv) {
  auto s = cfg_and_reporter(inv);
  if (!s) co_return std::move(s.error());
  auto overview = co_await referrals_get_me(*s->cfg, *s->reporter);
  if (!overview) co_return Answer::reject(overview.error());
  co_return Answer::resolve(std::move(*overview));
}

// Written out instead of using answer_of because success may carry no value, which the page
// receives as null. Both arms of the conditional are built as AnswerJson so that they share a
// type.
runtime::Task<Answer> auth_google_login_command(Invocation inv) {
  auto s = cfg_and_reporter(inv);
  if (!s) co_return std::move(s.error());
  auto result = co_await auth_google_login(inv.app(), *s->cfg, *s->reporter);
  if (!result) co_return ipc::fault_answer(result.error());
  co_return Answer::resolve(*result ? AnswerJson(**result) : AnswerJson(nullptr));
}

runtime::Task<Answer> auth_wechat_login_command(Invocation inv) {
  auto s = cfg_and_reporter(inv);
  if (!s) co_return std::move(s.error());
  co_return answer_of(co_await auth_wechat_login(inv.app(), *s->cfg, *s->reporter));
}

// The credential store of the process; tests place their own in the state.
std::shared_ptr<config::token_store::AuthTokenStore> password_store(const Invocation& inv) {
  // A store placed in the state wins over the default. Callers dereference the returned pointer
  // inside the call that uses it, and the temporary keeps its hold on the store for that long.
  if (auto placed = inv.state().get<config::token_store::AuthTokenStore>()) return placed;
  return config::default_token_store();
}

// Used for both reading and clearing a remembered password, as these need the email alone.
Result<std::string> read_remembered_request(const Json& arg) {
  static constexpr std::string_view kFields[] = {"email"};
  auto in = util::FieldReader::lenient(arg, "struct RememberedLoginPasswordRequest", kFields);
  if (!in) return fail(in.error());
  return in->required<std::string>("email");
}

// email is checked before password, so a record lacking both fails on email. The pair keeps that
// order: first is the email, second the password.
Result<std::pair<std::string, std::string>> read_save_remembered_request(const Json& arg) {
  static constexpr std::string_view kFields[] = {"email", "password"};
  auto in = util::FieldReader::lenient(arg, "struct SaveRememberedLoginPasswordRequest", kFields);
  if (!in) return fail(in.error());
  auto email = in->required<std::string>("email");
  if (!email) return fail(email.error());
  auto password = in->required<std::string>("password");
  if (!password) return fail(password.error());
  return std::pair{std::move(*email), std::move(*password)};
}

// Finding nothing is not a failure: the answer is then {"password": null}, with the key present in
// both cases.
runtime::Task<Answer> auth_get_remembered_login_password_command(Invocation inv) {
  auto email = inv.record_arg("req", &read_remembered_request);
  if (!email) co_return std::move(email.error());
  auto password = get_remembered_login_password(*password_store(inv), *email);
  AnswerJson value = AnswerJson::object();
  value["password"] = password ? AnswerJson(*password) : AnswerJson(nullptr);
  co_return Answer::resolve(std::move(value));
}

runtime::Task<Answer> auth_save_remembered_login_password_command(Invocation inv) {
  auto req = inv.record_arg("req", &read_save_remembered_request);
  if (!req) co_return std::move(req.error());
  auto saved = save_remembered_login_password(*password_store(inv), req->first, req->second);
  if (!saved) {
    // The credential store's own words (no Secret Service, a locked keyring)
    // go to the log; the page gets the fault that says the keyring is unusable.
    logging::warn("orvane::commands::auth", "记住的登录密码未能保存",
                  {{"error", io::redaction::redact_sensitive_text(saved.error())}});
    co_return ipc::fault_answer(ClientFaultV1::for_operation(contracts::desktop_fault::DesktopErrorCode::Storage4104,
                                                             "auth.rememberedPassword.save", "credentialStore",
                                                             std::nullopt, std::nullopt));
  }
  co_return Answer::resolve();
}

// There is no failure branch after the request is read: the command resolves without a value once
// the call has returned.
runtime::Task<Answer> auth_clear_remembered_login_password_command(Invocation inv) {
  auto email = inv.record_arg("req", &read_remembered_request);
  if (!email) co_return std::move(email.error());
  clear_remembered_login_password(*password_store(inv), *email);
  co_return Answer::resolve();
}

// The names in parentheses are the keys the handlers pass to inv.service and inv.services; a
// renamed key has to change in both places.
constexpr std::string_view kCfg = "ConfigService(cfg)";
constexpr std::string_view kCfgReporter = "ConfigService(cfg),BugReporter(reporter)";

// Rows are sorted by command name. The last flag is true for the two commands whose handlers use
// inv.app(), the Google and WeChat sign-ins. auth_logout lists only its settings service although
// it looks for a reporter, and the remembered-password rows list none because their store comes
// from the state or the default.
constexpr std::array kEntries = {
    ipc::task_command("auth_clear_remembered_login_password", &auth_clear_remembered_login_password_command, "req", "", false),
    ipc::task_command("auth_get_profile", &auth_get_profile_command, "", kCfgReporter, false),
    ipc::task_command("auth_get_remembered_login_password", &auth_get_remembered_login_password_command, "req", "", false),
    ipc::task_command("auth_google_login", &auth_google_login_command, "", kCfgReporter, true),
    ipc::task_command("auth_login", &auth_login_command, "req", kCfgReporter, false),
    ipc::task_command("auth_logout", &auth_logout_command, "", kCfg, false),
    ipc::task_command("auth_phone_login", &auth_phone_login_command, "req", kCfgReporter, false),
    ipc::task_command("auth_phone_send_code", &auth_phone_send_code_command, "req", kCfgReporter, false),
    ipc::task_command("auth_register", &auth_register_command, "req", kCfgReporter, false),
    ipc::task_command("auth_request_password_reset", &auth_request_password_reset_command, "req", kCfgReporter, false),
    ipc::task_command("auth_save_remembered_login_password", &auth_save_remembered_login_password_command, "req", "", false),
    ipc::task_command("auth_send_otp", &auth_send_otp_command, "req", kCfgReporter, false),
    ipc::task_command("auth_start_email_registration", &auth_start_email_registration_command, "req", kCfgReporter, false),
    ipc::task_command("auth_update_profile", &auth_update_profile_command, "req", kCfgReporter, false),
    ipc::task_command("auth_verify_email_code", &auth_verify_email_code_command, "req", kCfgReporter, false),
    ipc::task_command("auth_verify_otp", &auth_verify_otp_command, "req", kCfgReporter, false),
    ipc::task_command("auth_wechat_login", &auth_wechat_login_command, "", kCfgReporter, true),
    ipc::task_command("check_auth_status", &check_auth_status_command, "", kCfg, false),
    ipc::task_command("mark_onboarding_completed", &mark_onboarding_completed_command, "", kCfg, false),
    ipc::task_command("referrals_get_me", &referrals_get_me_command, "", kCfgReporter, false),
};

}  // namespace

// Points at static storage, so callers may keep the span.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::auth
