/*
 * Reads and saves the application settings for the page without exposing the session's secrets. A
 * record going out passes through frontend_visible_settings, which blanks the private fields. A
 * record coming in passes through merge_frontend_settings, which puts those fields back from the
 * current settings, so a page that returns what it was given does not erase them. Both commands
 * answer with the visible form.
 */
#include "commands/settings.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "config/settings_limits.hpp"
#include "contracts/desktop_fault.hpp"
#include "ipc/fault_answer.hpp"

namespace orvane::commands::settings {

namespace {

using config::ConfigService;
using config::settings::AppSettings;

Answer visible_answer(AppSettings record) {
  return Answer::resolve(config::settings::write_json(frontend_visible_settings(std::move(record))));
}

runtime::Task<Answer> get_settings(Invocation inv) {
  auto service = inv.service<ConfigService>("state");
  if (!service) co_return service.error();
  co_return visible_answer((*service)->get());
}

runtime::Task<Answer> save_settings(Invocation inv) {
  auto page = inv.record_arg("settings", config::settings::read_json);
  if (!page) co_return page.error();
  auto service = inv.service<ConfigService>("state");
  if (!service) co_return service.error();

  // The merge must come before the check and the update: the page's record lacks the private
  // fields, and storing it directly would wipe the tokens and the install id.
  auto merged = merge_frontend_settings((*service)->get(), std::move(*page));
  if (auto checked = config::settings::check_page_fields(merged); !checked)
    co_return ipc::validation_fault_answer("settings.save");
  auto saved = co_await (*service)->update(std::move(merged));
  // A stale revision is the page's to resolve by reading again.
  if (!saved && saved.error().kind() == OrvaneError::Kind::Validation)
    co_return ipc::validation_fault_answer("settings.save");
  if (!saved) {
    // The error's own text stays in the back end; the page gets the code.
    co_return ipc::fault_answer(ClientFaultV1::for_operation(DesktopErrorCode::Storage4103, "settings.save",
                                                             saved.error().diagnostic_category(), std::nullopt,
                                                             sqlite_error_code(saved.error())));
  }
  // Built from the record that update returned, not from the one sent in, and blanked again
  // because it holds the restored fields.
  co_return visible_answer(std::move(*saved));
}

constexpr std::array kEntries = {
    ipc::task_command("get_settings", &get_settings, "", "ConfigService(state)", false),
    ipc::task_command("save_settings", &save_settings, "settings", "ConfigService(state)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

// A private field added to AppSettings must be cleared here and restored in
// merge_frontend_settings; doing only the first would lose its value on the next save.
AppSettings frontend_visible_settings(AppSettings record) {
  record.install_id.clear();
  record.device_token.reset();
  record.refresh_token.reset();
  record.access_token_expires_at.reset();
  record.auth_session_expires_at.reset();
  record.user_id.reset();
  return record;
}

// Fields not listed are taken from the page. The list is longer than the set of blanked fields:
// currency, proxy URL and user email are visible to the page, but its edits to them are dropped.
AppSettings merge_frontend_settings(const AppSettings& current, AppSettings page) {
  page.install_id = current.install_id;
  page.currency = current.currency;
  page.orvane_proxy_url = current.orvane_proxy_url;
  page.device_token = current.device_token;
  page.refresh_token = current.refresh_token;
  page.access_token_expires_at = current.access_token_expires_at;
  page.auth_session_expires_at = current.auth_session_expires_at;
  page.user_email = current.user_email;
  page.user_id = current.user_id;
  return page;
}

// A storage error with code 5 gives 5; one with code 0, or an error of another kind, gives
// nullopt.
std::optional<std::int32_t> sqlite_error_code(const OrvaneError& error) {
  // Code 0 is SQLite's "OK": a storage error that did not come from SQLite.
  if (error.kind() != OrvaneError::Kind::Storage || error.storage_code() == 0) return std::nullopt;
  return error.storage_code();
}

}  // namespace orvane::commands::settings
