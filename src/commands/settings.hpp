// The page's settings commands, get_settings and save_settings. The page sees
// the record without the account's secrets, expiry times, account id and
// installation id, and may change only the fields it owns: on save, every
// field the back end owns is taken from the current record whatever the page
// sent. A save is accepted only on the current settings_revision.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "config/app_settings.hpp"
#include "contracts/error.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::settings {

std::span<const ipc::CommandEntry> entries();

// install_id emptied; tokens, expiry times and user_id set to nothing.
config::settings::AppSettings frontend_visible_settings(config::settings::AppSettings record);

// The page's record with the back-end-owned fields replaced by the current
// record's values.
config::settings::AppSettings merge_frontend_settings(const config::settings::AppSettings& current,
                                                      config::settings::AppSettings page);

// The SQLite result code of a Storage error from a database call; nothing for
// every other error.
std::optional<std::int32_t> sqlite_error_code(const OrvaneError& error);

}  // namespace orvane::commands::settings
