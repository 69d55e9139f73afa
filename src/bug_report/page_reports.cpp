/*
 * Handles what the app's pages send in: automatic fault reports, manual bug reports and support
 * messages. The read functions turn JSON into request structs or an error text. For a fault,
 * capture_frontend_fault prepares the labels, claims a slot so that repeats are dropped, and
 * starts a background report. A manual report first gets its database context, then becomes a
 * draft and is submitted. The last two functions call the cloud service directly, one for the
 * report history and one for support messages.
 */
#include "bug_report/page_reports.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "app/version.hpp"
#include "bug_report/cloud_token.hpp"
#include "bug_report/fault_metadata.hpp"
#include "bug_report/reporter.hpp"
#include "bug_report/sanitize.hpp"
#include "config/config_service.hpp"
#include "http/client.hpp"
#include "storage/read_pool.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::bug_report {

namespace {

namespace br = orvane::bug_report;

// Stand in for a missing or badly formed code and for an operation that is not listed. The default
// operation is itself an entry of kOperations.
constexpr std::string_view kDefaultCode = "OVX-CORE-9001";
constexpr std::string_view kDefaultOperation = "frontend.window_error";
constexpr std::size_t kSupportErrorChars = 500;
constexpr auto kCloudTimeout = std::chrono::seconds(20);

// Event types a page may report. Another value becomes "desktop_client_fault", which is also
// listed here.
constexpr std::array<std::string_view, 6> kEventTypes{"window_error",         "updater_error",
                                                      "react_render_error",   "unhandled_rejection",
                                                      "desktop_client_fault", "startup_show_window_error"};
constexpr std::array<std::string_view, 9> kSourceKinds{"frontend",      "shell_ipc",    "browser_api",
                                                       "shell_event",   "react_render", "shell_plugin",
                                                       "local_storage", "frontend_state", "shell_updater_plugin"};
constexpr std::array<std::string_view, 5> kPagePhases{"update", "frontend", "startup", "command", "runtime"};
// The size must match the number of entries. A larger number would compile and leave empty strings
// at the end, and an empty operation would then count as allowed.
constexpr std::array<std::string_view, 50> kOperations{
    "approval.approve", "approval.listener.register", "approval.reject", "auth.logout", "agent.runtime.cancel",
    "agent.runtime.events.listen", "agent.runtime.startup_prepare", "agent.runtime.readiness.listen",
    "chat.archived.list", "chat.attachments.drag_drop.listen", "chat.cloud.archive", "chat.cloud.sync",
    "chat.feedback.save", "chat.history.load", "chat.mcp.list", "chat.mcp.toggle", "chat.plugins.list",
    "chat.session.archive", "chat.session.rename", "chat.session.restore", "chat.sessions.list", "chat.skills.list",
    "clipboard.code.copy", "clipboard.selection.copy", "confirmation.auto_resolve", "confirmation.create",
    "desktop.startup.react_render", "desktop.window.show", "frontend.unhandled_rejection", "frontend.window_error",
    "locale.settings.persist", "project.delete", "project.list", "project.rename", "promotion.listener.register",
    "python_runtime.download", "settings.save", "selection.explain", "settings.load", "tool.approve", "tool.reject",
    "tool_plugins.status.list", "true_sources.bundle.get", "ui_artifact.event_refresh", "ui_artifact.compose",
    "update.check", "update.download", "update.install", "update.signature_verify", "workflow.promote"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string trimmed(std::string_view text) { return std::string(br::trim_white_space(text)); }

}  // namespace

// The results of the single reads are not looked at one by one; r->done() tells whether they
// succeeded. The request must not be used before that check.
std::expected<FrontendErrorReportRequest, std::string> read_frontend_error_report(const nlohmann::json& value) {
  auto r = util::FieldReader::of(value, "struct FrontendErrorReportRequest");
  if (!r) return std::unexpected(r.error().detail());
  FrontendErrorReportRequest req;
  r->required("current_page", req.current_page);
  r->required("message", req.message);
  using R = FrontendErrorReportRequest;
  // Maps each JSON key to the member it fills, so one loop reads all the optional texts. A new
  // optional text needs just a row here and its member.
  static constexpr std::pair<std::string_view, std::optional<std::string> R::*> kTexts[] = {
      {"stack", &R::stack},
      {"trace_id", &R::trace_id},
      {"event_type", &R::event_type},
      {"error_name", &R::error_name},
      {"filename", &R::filename},
      {"url", &R::url},
      {"user_agent", &R::user_agent},
      {"phase", &R::phase},
      {"component_stack", &R::component_stack},
      {"incident_id", &R::incident_id},
      {"error_code", &R::error_code},
      {"operation", &R::operation},
      {"source_kind", &R::source_kind}};
  for (auto [key, member] : kTexts) r->optional(key, req.*member);
  r->optional("lineno", req.lineno);
  r->optional("colno", req.colno);
  // "startup_phase" is a second name for the phase. It is read after the table, and just when
  // "phase" gave nothing, so "phase" wins if both are sent.
  if (!req.phase) r->optional("startup_phase", req.phase);
  r->optional("elapsed_ms", req.elapsed_ms);
  if (auto done = r->done(); !done) return std::unexpected(done.error().detail());
  return req;
}

std::expected<ManualBugReportRequest, std::string> read_manual_bug_report(const nlohmann::json& value) {
  // Names the same ten keys that are read below; keep the two in step when adding a field.
  static constexpr std::string_view kFields[] = {"title",   "description", "current_page", "locale",
                                                 "context", "report_kind", "incident_id",  "error_code",
                                                 "operation", "source_kind"};
  auto r = util::FieldReader::lenient(value, "struct ManualBugReportRequest", kFields);
  if (!r) return std::unexpected(r.error().detail());
  ManualBugReportRequest req;
  r->required("title", req.title);
  r->required("description", req.description);
  r->required("current_page", req.current_page);
  r->optional("locale", req.locale);
  // Held as raw JSON at first, so that converting it can fail with a message of its own after the
  // other fields have been checked.
  std::optional<nlohmann::json> context;
  r->optional("context", context);
  using R = ManualBugReportRequest;
  static constexpr std::pair<std::string_view, std::optional<std::string> R::*> kTexts[] = {
      {"report_kind", &R::report_kind},
      {"incident_id", &R::incident_id},
      {"error_code", &R::error_code},
      {"operation", &R::operation},
      {"source_kind", &R::source_kind}};
  for (auto [key, member] : kTexts) r->optional(key, req.*member);
  if (auto done = r->done(); !done) return std::unexpected(done.error().detail());
  if (context) {
    // from_json for the selection reports errors by throwing. They are caught here because this
    // function promises an error text: a context of [] ends as "invalid `context`: ..." and not as
    // an exception in the caller.
    try {
      req.context = context->get<BugReportContextSelection>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string("invalid `context`: ") + e.what());
    }
  }
  return req;
}

// Gives read_record the member names it needs; the JSON keys are these names in snake case.
BOOST_DESCRIBE_STRUCT(SupportMessageRequest, (), (title, description, current_page, locale))

std::expected<SupportMessageRequest, std::string> read_support_message(const nlohmann::json& value) {
  auto req = util::read_record<SupportMessageRequest>(
      value, {.expected = "struct SupportMessageRequest", .keys = util::JsonKeys::Snake});
  if (!req) return std::unexpected(req.error().detail());
  return std::move(*req);
}

// Accepts exactly three parts split by two dashes: "OVX", 2 to 16 capital letters A to Z, and four
// digits. For "OVX-CORE-9001" the dashes are at 3 and 8, giving the area "CORE" and the number
// "9001". A third dash is refused, and so are lower-case letters and surrounding spaces, which is
// why callers trim first.
bool is_well_formed_desktop_error_code(std::string_view code) {
  auto first = code.find('-');
  if (first == std::string_view::npos) return false;
  auto second = code.find('-', first + 1);
  if (second == std::string_view::npos || code.find('-', second + 1) != std::string_view::npos) return false;
  auto area = code.substr(first + 1, second - first - 1);
  auto number = code.substr(second + 1);
  if (code.substr(0, first) != "OVX" || area.size() < 2 || area.size() > 16 || number.size() != 4) return false;
  return std::all_of(area.begin(), area.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the trimmed form of a listed kind. For an unlisted one it returns nothing and leaves the
// choice to the caller: a fault report falls back to "frontend_state", a manual report drops its
// error context.
std::optional<std::string> safe_frontend_source_kind(std::string_view kind) {
  auto t = br::trim_white_space(kind);
  if (!one_of(kSourceKinds, t)) return std::nullopt;
  return std::string(t);
}

bool is_allowed_frontend_operation(std::string_view operation) { return one_of(kOperations, operation); }

std::string safe_current_page(std::string_view page) {
  // Sanitises before cutting. The other way round, a cut could leave half of something the rules
  // look for, which they might then no longer recognise.
  return std::string(util::utf8_prefix(br::sanitize_diagnostic_text(page), kCurrentPageChars));
}

// Replaces each label that is missing or not on its list with a default, so a badly filled request
// still gives a usable report. The page's message and stack are not copied into the result.
// Returns nothing when the fault is of a kind that is not reported automatically.
std::optional<PreparedFrontendFaultReport> prepare_frontend_fault_report(const FrontendErrorReportRequest& req,
                                                                         std::string_view app_version) {
  PreparedFrontendFaultReport out;
  auto event_type = req.event_type ? trimmed(*req.event_type) : std::string();
  out.event_type = one_of(kEventTypes, event_type) ? event_type : "desktop_client_fault";
  auto code = req.error_code ? trimmed(*req.error_code) : std::string();
  out.error_code = is_well_formed_desktop_error_code(code) ? code : std::string(kDefaultCode);
  // Asked about the final code, after the default has been applied, so a malformed code is judged
  // as kDefaultCode.
  if (!br::should_auto_report_desktop_fault(out.error_code)) return std::nullopt;

  auto incident = req.incident_id ? br::parse_uuid(*req.incident_id) : std::nullopt;
  // A missing or unreadable id gets a new random one, so each report has an incident id.
  out.incident_id = incident ? *incident : util::new_uuid_v4();
  auto operation = req.operation ? trimmed(*req.operation) : std::string();
  out.operation = is_allowed_frontend_operation(operation) ? operation : std::string(kDefaultOperation);
  out.source_kind = req.source_kind ? safe_frontend_source_kind(*req.source_kind).value_or("frontend_state")
                                    : "frontend_state";
  // The trace id is optional, so a value that fits neither form is dropped and not replaced. It
  // may be a UUID or "frontend-" followed by letters, digits, dots, underscores or dashes. The
  // prefix has 9 characters, so a length of 10 to 96 leaves 1 to 87 after it.
  if (req.trace_id) {
    auto trace = trimmed(*req.trace_id);
    if (auto uuid = br::parse_uuid(trace)) {
      out.trace_id = *uuid;
    } else if (trace.size() >= 10 && trace.size() <= 96 && trace.starts_with("frontend-") &&
               std::all_of(trace.begin() + 9, trace.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
               })) {
      out.trace_id = trace;
    }
  }
  auto phase = req.phase ? trimmed(*req.phase) : std::string();
  out.phase = one_of(kPagePhases, phase) ? phase : "frontend";
  // Larger times are lowered to the cap and not refused; a missing time stays missing.
  if (req.elapsed_ms) out.elapsed_ms = std::min(*req.elapsed_ms, br::kElapsedCapMs);
  // Identifies a fault for the slot claim, for example "OVX-CORE-9001:frontend.window_error:"
  // followed by the app version. The incident id is left out, since it would make each occurrence
  // look new; with the version included, a different app version gets a slot of its own.
  out.slot_key = out.error_code + ":" + out.operation + ":" + std::string(app_version);
  out.current_page = safe_current_page(req.current_page);
  return out;
}

nlohmann::json frontend_fault_details(const PreparedFrontendFaultReport& report, std::string_view app_version) {
  // A missing trace id or elapsed time is written as null, so the set of keys is the same for
  // every fault.
  return {
      {"schema_version", br::kSchemaVersion},
      {"event", kStructuredFaultEvent},
      {"incident_id", report.incident_id},
      {"error_code", report.error_code},
      {"operation", report.operation},
      {"source_kind", report.source_kind},
      {"frontend_trace_id", report.trace_id ? nlohmann::json(*report.trace_id) : nlohmann::json(nullptr)},
      {"event_type", report.event_type},
      {"phase", report.phase},
      {"elapsed_ms", report.elapsed_ms ? nlohmann::json(*report.elapsed_ms) : nlohmann::json(nullptr)},
      {"app_version", app_version},
      {"platform", br::platform_label()},
  };
}

br::BugReportDraft frontend_fault_draft(const PreparedFrontendFaultReport& report, std::string_view app_version) {
  struct Trigger {
    std::string_view event_type, name, title;
  };
  // Event types with a title of their own. The others, such as "window_error" and
  // "unhandled_rejection", keep the general trigger set below.
  constexpr std::array<Trigger, 3> kTriggers{{
      {"updater_error", "desktop_updater_error", "桌面自动更新失败"},
      {"react_render_error", "frontend_react_render_error", "React 页面渲染失败"},
      {"startup_show_window_error", "desktop_startup_window_show_failed", "桌面主窗口显示失败"},
  }};
  Trigger trigger{"", "frontend_unhandled_error", "前端未处理异常"};
  for (const auto& t : kTriggers)
    if (t.event_type == report.event_type) trigger = t;
  br::BugReportDraft draft;
  draft.trigger_kind = std::string(trigger.name);
  draft.title = std::string(trigger.title);
  // The description and the error context carry the fixed fault message, not the text the page
  // sent; what sets one report apart is in the details.
  draft.description = std::string(kFaultMessage);
  draft.current_page = report.current_page;
  draft.error_context = br::ErrorContext{std::string(kFaultMessage), frontend_fault_details(report, app_version)};
  return draft;
}

br::BugReportDraft prepare_manual_bug_report_draft(ManualBugReportRequest req, bool system_report,
                                                   std::optional<br::BugReportContextSnapshot> context) {
  br::BugReportDraft draft;
  // The error context is added when all four values are present and each passes its check. One
  // missing or unlisted value drops the context as a whole, without defaults, and the user's
  // report still goes ahead. This differs from prepare_frontend_fault_report, which fills the
  // gaps.
  if (req.incident_id && req.error_code && req.operation && req.source_kind) {
    auto incident = br::parse_uuid(br::trim_white_space(*req.incident_id));
    auto code = trimmed(*req.error_code);
    auto operation = trimmed(*req.operation);
    auto source_kind = safe_frontend_source_kind(*req.source_kind);
    if (incident && is_well_formed_desktop_error_code(code) && is_allowed_frontend_operation(operation) &&
        source_kind) {
      // The phase is fixed here because a manual request has no field for it.
      nlohmann::json details = {
          {"app_version", app::version()}, {"error_code", code},         {"event", kStructuredFaultEvent},
          {"incident_id", *incident},      {"operation", operation},     {"phase", "command"},
          {"platform", br::platform_label()}, {"schema_version", br::kSchemaVersion},
          {"source_kind", *source_kind},
      };
      draft.error_context = br::ErrorContext{std::string(kFaultMessage), std::move(details)};
    }
  }
  draft.trigger_kind = system_report ? "system_report" : "manual_feedback";
  draft.title = trimmed(req.title);
  draft.description = trimmed(req.description);
  draft.current_page = safe_current_page(req.current_page);
  draft.locale = std::move(req.locale);
  // Empty for system reports, for requests without logs and for selections that name no id.
  draft.selected_context = std::move(context);
  draft.manual = true;
  return draft;
}

// Returns without waiting for the report to be sent. Nothing tells the caller whether a report was
// started or the fault was dropped.
void capture_frontend_fault(runtime::Runtime& runtime, std::shared_ptr<BugReporter> reporter,
                            std::shared_ptr<config::ConfigService> cfg, const FrontendErrorReportRequest& req) {
  const auto& version = reporter->app_version();
  auto prepared = prepare_frontend_fault_report(req, version);
  if (!prepared) return;
  // The claim comes before the spawn, so a repeated fault whose slot is refused costs no request.
  // It also comes after preparation, which supplies the key and filters out faults that are not
  // reported.
  if (!reporter->claim_auto_report_slot(prepared->slot_key)) return;
  spawn_auto_bug_report(runtime, reporter, std::move(cfg), frontend_fault_draft(*prepared, version));
}

runtime::Task<Result<BugReportResponse>> submit_manual_bug_report(std::shared_ptr<config::ConfigService> cfg,
                                                                  storage::read_pool::ReadPool& pool,
                                                                  std::shared_ptr<BugReporter> reporter,
                                                                  ManualBugReportRequest req) {
  // Worked out now because req is moved away below. Just the exact text "system" counts; a missing
  // or different kind is treated as manual feedback.
  const bool system_report = req.report_kind && *req.report_kind == "system";
  auto settings = cfg->get();
  std::optional<BugReportContextSnapshot> context;
  // The database is read when the user agreed to include logs and this is not a system report.
  if (!system_report && req.context && req.context->include_logs) {
    // The signed-in user's id limits the queries to that user's rows; without one, they find rows
    // that have no owner.
    std::optional<std::string> owner = settings.user_id;
    BugReportContextSelection selection = *req.context;
    auto built = co_await build_manual_context_snapshot(pool, std::move(owner), std::move(selection));
    // A context that cannot be built ends the submission here, before anything is sent, so the
    // user learns that the selection was wrong or the read failed.
    if (!built) co_return fail(std::move(built.error()));
    context = std::move(*built);
  }
  auto draft = prepare_manual_bug_report_draft(std::move(req), system_report, std::move(context));
  co_return co_await submit_bug_report(std::move(draft), std::move(reporter), std::move(cfg));
}

namespace {

// Works byte by byte: letters, digits and the four marks "-._~" stay, and other bytes become "%"
// with two capital hex digits. A space gives "%20", and a two-byte UTF-8 character gives two such
// groups. The unsigned type matters, as a negative char must not be passed to isalnum.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

runtime::Task<std::optional<std::vector<BugReportHistoryItem>>> fetch_bug_report_history(
    const config::ConfigService& cfg) {
  // One copy of the settings is used throughout, so the address, install id and token belong
  // together even if the settings change while the request is running.
  auto settings = cfg.get();
  http::Client client;
  http::Request request;
  request.url = settings.orvane_proxy_url + "/bug-reports?install_id=" + percent_encode(settings.install_id) +
                "&limit=50";
  request.timeout = kCloudTimeout;
  // Without a device token the request still goes out, identified by the install id alone.
  if (auto token = device_token_for(settings)) request.headers.push_back({"Authorization", "Bearer " + *token});
  auto response = co_await client.send(std::move(request));
  // A failed connection, a status outside 200 to 299 and an unreadable body all give nullopt,
  // which the caller can tell apart from an empty list of reports.
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto items = read_bug_report_history(response->body);
  if (!items) co_return std::nullopt;
  co_return std::move(*items);
}

runtime::Task<std::expected<BugReportResponse, std::string>> submit_support_message(const config::ConfigService& cfg,
                                                                                   SupportMessageRequest req) {
  auto settings = cfg.get();
  // Without a signed-in address both email fields are sent as null and not left out.
  auto email = settings.user_email ? nlohmann::json(*settings.user_email) : nlohmann::json(nullptr);
  // The request's own locale wins over the one in the settings. The metadata says whether a device
  // token exists but does not contain it.
  nlohmann::json body = {
      {"app_version", app::version()},
      {"locale", req.locale ? *req.locale : settings.locale},
      {"message", trimmed(req.description)},
      {"metadata", {{"has_device_token", settings.device_token.has_value()}, {"install_id", settings.install_id}}},
      {"page_url", safe_current_page(req.current_page)},
      {"platform", platform_label()},
      {"recipient", kSupportRecipient},
      {"sender_email", email},
      {"source", "desktop"},
      {"subject", trimmed(req.title)},
      {"user_email", email},
  };

  http::Client client;
  http::Request request = cloud_json_post(settings, "/support/messages", kCloudTimeout, body);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected("客服反馈提交失败: " + response.error().display());
  if (response->status < 200 || response->status > 299) {
    // The response body is sanitised before it becomes part of an error text, and before the cut
    // to 500 characters, so that the rules see it whole.
    auto sanitized = sanitize_diagnostic_text(response->body);
    co_return std::unexpected("客服反馈接口返回 " + http_status_text(response->status) + ": " +
                              std::string(util::utf8_prefix(sanitized, kSupportErrorChars)));
  }
  // A success status is not enough: the body must also parse as a receipt, otherwise the caller
  // gets the third kind of error text, the one for an unreadable response.
  auto receipt = read_bug_report_response(response->body);
  if (!receipt) co_return std::unexpected("客服反馈响应解析失败: " + receipt.error().detail());
  co_return std::move(*receipt);
}

}  // namespace orvane::bug_report
