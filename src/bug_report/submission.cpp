/*
 * Collects the state for a bug report, builds one JSON body from it and uploads it.
 * submit_bug_report does the work in order: snapshots, connectivity checks, the optional log
 * bundle, minimising, then body, upload and receipt. Whether the draft is manual, and whether it
 * is a system report, decides what goes in. Automatic reports arrive through the handoff, which
 * fills a draft and runs the same coroutine detached.
 */
#include "bug_report/submission.hpp"

#include "bug_report/cloud_token.hpp"
#include "bug_report/fault_metadata.hpp"
#include "bug_report/sanitize.hpp"
#include "auth/http_failure.hpp"
#include "config/config_service.hpp"
#include "diagnostics_log.hpp"
#include "logging/logger.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/json_write.hpp"

namespace orvane::bug_report {

namespace {

constexpr std::string_view kTarget = "orvane::bug_report::submission";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  // The steady clock is not moved by changes to the system time. The division drops the fraction:
  // 1,999,999 ns gives 1.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

}  // namespace

std::string http_status_text(int status) { return orvane::auth::status_text(static_cast<std::uint16_t>(status)); }

std::string pseudonymous_install_id(std::string_view prefix, std::string_view install_id) {
  // The same id gives the same digits, so reports of one installation can be grouped without
  // showing the id. Only the prefix tells the two kinds apart; "auto:" plus 24 digits makes 29
  // characters.
  return std::string(prefix) + util::sha256_hex(install_id).substr(0, 24);
}

// Puts a failed request into the entry rather than returning an error, so one dead endpoint does
// not stop the checks after it. The client is held by reference and must live until the task is
// done.
runtime::Task<ConnectivityCheckEntry> run_connectivity_check_inner(http::Client& client, std::string url,
                                                                   std::optional<std::string> token) {
  ConnectivityCheckEntry entry;
  entry.endpoint = url;
  http::Request request;
  request.url = std::move(url);
  request.timeout = kConnectivityTimeout;
  request.connect_timeout = kConnectivityTimeout;
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  auto started = std::chrono::steady_clock::now();
  auto response = co_await client.send(std::move(request));
  // Taken before the outcome is looked at, so a request that timed out also records how long it
  // took.
  entry.latency_ms = elapsed_ms(started);
  if (!response) {
    entry.error = sanitize_diagnostic_text(response.error().display());
    co_return entry;
  }
  entry.status_code = static_cast<std::uint16_t>(response->status);
  entry.ok = response->status >= 200 && response->status <= 299;
  if (!entry.ok) entry.error = "HTTP " + http_status_text(response->status);
  co_return entry;
}

runtime::Task<ConnectivityCheckEntry> run_connectivity_check(http::Client& client, std::string url) {
  co_return co_await run_connectivity_check_inner(client, std::move(url), std::nullopt);
}

runtime::Task<ConnectivityCheckEntry> run_connectivity_check_with_auth(http::Client& client, std::string url,
                                                                       std::string token) {
  co_return co_await run_connectivity_check_inner(client, std::move(url), std::move(token));
}

runtime::Task<std::vector<ConnectivityCheckEntry>> run_connectivity_checks(config::settings::AppSettings settings) {
  // Refers to this coroutine's own copy of the settings, so it stays valid across the awaits
  // below.
  const std::string& base = settings.orvane_proxy_url;
  http::Client client;
  std::vector<ConnectivityCheckEntry> entries;
  entries.push_back(co_await run_connectivity_check(client, base + "/healthz"));
  entries.push_back(co_await run_connectivity_check(client, base + "/version"));
  if (auto token = device_token_for(settings))
    entries.push_back(co_await run_connectivity_check_with_auth(client, base + "/me", std::move(*token)));
  co_return entries;
}

runtime::Task<Result<http::Response>> send_bug_report_request(config::settings::AppSettings settings,
                                                              nlohmann::json body) {
  http::Client client;
  http::Request request = cloud_json_post(settings, "/bug-reports", kUploadTimeout, body);
  auto started = std::chrono::steady_clock::now();
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(OrvaneError::cloud_api("bug report 上传失败: " + response.error().display()));
  // Logged for any HTTP answer, before the status is judged, so a refused upload leaves its status
  // and latency too.
  logging::info(kTarget, "bug report 已提交到云端",
                {{"status", http_status_text(response->status)}, {"latency_ms", elapsed_ms(started)}});
  if (response->status < 200 || response->status > 299) {
    co_return fail(OrvaneError::cloud_api("bug report 接口返回 " + http_status_text(response->status) + ": " +
                                          sanitize_diagnostic_text(response->body)));
  }
  co_return std::move(*response);
}

runtime::Task<Result<BugReportResponse>> submit_bug_report(BugReportDraft draft, std::shared_ptr<BugReporter> reporter,
                                                           std::shared_ptr<config::ConfigService> cfg) {
  auto settings = cfg->get();
  auto snapshot = reporter->snapshot();
  auto current_page = draft.current_page ? draft.current_page : snapshot.current_page;

  std::optional<DesktopFaultMetadata> metadata;
  if (draft.error_context && !draft.error_context->details.is_null())
    metadata = extract_desktop_fault_metadata(draft.error_context->details);

  const bool manual = draft.manual;
  // Needs both: an automatic draft with this trigger kind still takes the automatic path below.
  const bool system_report = manual && draft.trigger_kind == "system_report";
  std::vector<ConnectivityCheckEntry> connectivity;
  if (manual) connectivity = co_await run_connectivity_checks(settings);

  auto auth_state = build_auth_state(settings);
  std::optional<SettingsSnapshot> settings_snapshot;
  if (manual) settings_snapshot = build_settings_snapshot(settings);
  const std::string source = manual ? "manual" : "auto";

  std::optional<diagnostics_log::SystemLogBundle> bundle;
  // If the bundle cannot be built, the submission ends here and no report is uploaded.
  if (system_report) {
    auto built = diagnostics_log::build_system_log_bundle();
    if (!built) co_return fail(OrvaneError::other(built.error().display()));
    bundle = std::move(*built);
  }
  // Must run before the body is built from the snapshot. The connectivity list is already empty
  // here, as the checks ran for manual reports only.
  if (!manual) minimize_automatic_diagnostics(snapshot.logs, snapshot.api_results, connectivity);

  // Three cases: a system report gets "system:" and a hash, an automatic one "auto:" and a hash,
  // and any other manual report the plain id.
  std::string install_id = system_report ? pseudonymous_install_id("system:", settings.install_id)
                           : !manual     ? pseudonymous_install_id("auto:", settings.install_id)
                                         : settings.install_id;
  std::optional<std::string> user_email;
  if (manual && !system_report) user_email = settings.user_email;
  // build_auth_state copied the address from the settings; this overwrites it, so the diagnostics
  // carry it just when the top-level field does.
  auth_state.user_email = user_email;

  ObservabilityMetadata observability{std::string(kSchemaVersion), util::new_uuid_v4(), std::string(kService),
                                      draft.trigger_kind,          source,              current_page,
                                      util::now_rfc3339_offset()};

  // The conditionals wrap both branches in nlohmann::json to give them one type, and an absent
  // value keeps its key with null.
  nlohmann::json diagnostics = {
      {"api_results", util::list_json(snapshot.api_results)},
      {"auth_state", auth_state},
      {"connectivity", util::list_json(connectivity)},
      {"error_context", draft.error_context ? nlohmann::json(*draft.error_context) : nlohmann::json(nullptr)},
      {"logs", util::list_json(snapshot.logs)},
      {"observability", observability},
      {"selected_context", draft.selected_context ? nlohmann::json(*draft.selected_context) : nlohmann::json(nullptr)},
      {"settings_snapshot", settings_snapshot ? nlohmann::json(*settings_snapshot) : nlohmann::json(nullptr)},
      {"system_log_bundle", bundle ? nlohmann::json(*bundle) : nlohmann::json(nullptr)},
  };
  // The fields error_code, incident_id, operation and source_kind come from one extraction, so
  // without metadata all four are null.
  nlohmann::json body = {
      {"app_version", reporter->app_version()},
      {"current_page", util::or_null(current_page)},
      {"description", util::or_null(draft.description)},
      {"diagnostics", std::move(diagnostics)},
      {"error_code", metadata ? nlohmann::json(metadata->error_code) : nlohmann::json(nullptr)},
      {"incident_id", metadata ? nlohmann::json(metadata->incident_id) : nlohmann::json(nullptr)},
      {"install_id", install_id},
      {"locale", draft.locale ? *draft.locale : settings.locale},
      {"operation", metadata ? nlohmann::json(metadata->operation) : nlohmann::json(nullptr)},
      {"platform", platform_label()},
      {"server_base_url", manual ? nlohmann::json(settings.orvane_proxy_url) : nlohmann::json(nullptr)},
      {"source", source},
      {"source_kind", metadata ? nlohmann::json(metadata->source_kind) : nlohmann::json(nullptr)},
      {"title", util::or_null(draft.title)},
      {"trigger_kind", draft.trigger_kind},
      {"user_email", util::or_null(user_email)},
  };

  auto response = co_await send_bug_report_request(std::move(settings), std::move(body));
  if (!response) co_return fail(response.error());
  auto receipt = read_bug_report_response(response->body);
  // Reached after a 2xx answer, so this error means that the receipt was unreadable, not that the
  // upload was refused.
  if (!receipt) co_return fail(OrvaneError::cloud_api("bug report 响应解析失败: " + receipt.error().detail()));
  co_return std::move(*receipt);
}

void spawn_auto_bug_report(runtime::Runtime& runtime, std::shared_ptr<BugReporter> reporter,
                           std::shared_ptr<config::ConfigService> cfg, BugReportDraft draft) {
  // The lambda captures nothing and takes its state as parameters, since those are kept in the
  // coroutine frame; captures would live in the lambda object, which is gone once this statement
  // ends.
  runtime.spawn([](BugReportDraft d, std::shared_ptr<BugReporter> r,
                   std::shared_ptr<config::ConfigService> c) -> runtime::Task<void> {
    auto ignored = co_await submit_bug_report(std::move(d), std::move(r), std::move(c));
    (void)ignored;
  }(std::move(draft), std::move(reporter), std::move(cfg)));
}

AutoReportHandoff auto_report_handoff(runtime::Runtime& runtime, std::shared_ptr<config::ConfigService> cfg) {
  // The runtime is captured by reference and must outlive the returned function. cfg is copied on
  // each call, because the function may be called again.
  return [&runtime, cfg = std::move(cfg)](std::shared_ptr<BugReporter> reporter, AutoReport report) {
    // manual keeps its default of false, which selects the minimised report. Page and locale stay
    // unset, so the reporter's page and the settings' locale are used.
    BugReportDraft draft;
    draft.trigger_kind = std::move(report.trigger_kind);
    draft.title = std::move(report.title);
    draft.description = std::move(report.description);
    draft.error_context = std::move(report.error_context);
    spawn_auto_bug_report(runtime, std::move(reporter), cfg, std::move(draft));
  };
}

}  // namespace orvane::bug_report
