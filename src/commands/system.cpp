/*
 * Serves the page's small desktop commands: reporting the version, paths and disk figures, showing
 * the main window, recording start-up steps and opening local paths. The handlers are inline
 * commands that return their Answer directly, without a task. Both open commands pass the page's
 * text through validate_local_path first and use only the path it returns; a LocalPathFault from
 * there or from the opener becomes a page fault through local_path_fault. open_local_reference
 * also tries editor URLs built from the configured schemes, and falls back to the plain opener.
 */
#include "commands/system.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "app/version.hpp"
#include "commands/command_names.hpp"
#include "diagnostics_log.hpp"
#include "ipc/fault_answer.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "startup/trace.hpp"
#include "storage/engine.hpp"
#include "util/ascii.hpp"
#include "util/path_text.hpp"
#include "util/utf8.hpp"

namespace orvane::commands::system {

namespace {

// Path text with invalid UTF-8 replaced, as the page receives it; valid
// text comes back from the round trip unchanged, so it skips it.
std::string path_text(const std::filesystem::path& path) {
  if (util::is_valid_utf8(path.native())) return path.native();
  // The replace handler is needed because the default one throws on invalid UTF-8. Parsing the
  // dumped text again removes the quotes and escapes that dumping added.
  auto quoted = nlohmann::json(path.native()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

// Always resolves: an unknown data folder becomes an empty string and an unknown log path becomes
// null, so the page can still show the rest.
Answer get_app_info(Invocation& inv) {
  auto data_dir = inv.app().app_data_dir();
  auto log_path = diagnostics_log::default_diagnostics_log_path();
  ipc::AnswerJson info;
  info["name"] = "Orvane";
  info["version"] = app::version();
  info["data_dir"] = data_dir ? path_text(*data_dir) : "";
  info["diagnostics_log_path"] = log_path ? ipc::AnswerJson(path_text(*log_path)) : nullptr;
  // The real figures behind the settings page's disk line; null when unreadable.
  info["database_size_bytes"] = nullptr;
  info["disk_available_bytes"] = nullptr;
  // Without a data folder there is nothing to measure, and both figures keep the null set above.
  if (data_dir) {
    struct stat st{};
    const auto db = *data_dir / storage::kDatabaseFileName;
    // Counts the database file alone, and only if it is a regular file; a file that does not exist
    // yet leaves null, not 0.
    if (::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode)) info["database_size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    struct statvfs fs{};
    // Free space is the blocks open to unprivileged users times the fragment size, widened to 64
    // bits before multiplying: 1,000 blocks of 4,096 bytes give 4,096,000.
    if (::statvfs(data_dir->c_str(), &fs) == 0)
      info["disk_available_bytes"] = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
  }
  return Answer::resolve(std::move(info));
}

// Unlike get_app_info, this command has nothing else to report, so an unresolved folder is a fault
// and not an empty string.
Answer get_data_dir(Invocation& inv) {
  auto dir = inv.app().app_data_dir();
  if (!dir)
    return ipc::fault_answer(command_fault(DesktopErrorCode::Storage4101, "desktop.data_dir.resolve", "pathResolver"));
  return Answer::resolve(path_text(*dir));
}

// The window must exist and be shown before it is focused. Each step has its own source kind, and
// a focus failure is reported although the window is already visible.
Answer show_main_window(Invocation& inv) {
  platform::Window* window = inv.app().window("main");
  if (window == nullptr)
    return ipc::fault_answer(command_fault(DesktopErrorCode::Core9001, "desktop.window.show", "windowMissing"));
  if (!window->show())
    return ipc::fault_answer(command_fault(DesktopErrorCode::Core9001, "desktop.window.show", "windowShow"));
  if (!window->set_focus())
    return ipc::fault_answer(command_fault(DesktopErrorCode::Core9001, "desktop.window.focus", "windowFocus"));
  logging::info("orvane::commands::system", "前端首屏已就绪，主窗口已显示");
  return Answer::resolve();
}

// A start step of the page, for the start-up trace in the log.
Answer startup_trace_step(Invocation& inv) {
  auto step = inv.arg<std::string>("step");
  if (!step) return step.error();
  // Only known step names get through, so the page cannot put arbitrary text into the trace.
  if (!startup::trace::is_page_step(*step)) return inv.unreadable("step", "not a start-up step of the page");
  auto a = inv.args<double, double>("atMs", "pageMs");
  if (!a) return std::move(a.error());
  auto& [at, page] = *a;
  // Rejects NaN and the infinities in either time before they reach the trace.
  if (!std::isfinite(at) || !std::isfinite(page)) return inv.unreadable("atMs", "expected finite times");
  startup::trace::page_step(*step, at, page);
  return Answer::resolve();
}

Answer open_local_path(Invocation& inv) {
  constexpr std::string_view kOperation = "file.open_local_path";
  auto path = inv.arg<std::string>("path");
  if (!path) return path.error();
  auto valid = validate_local_path(*path);
  if (!valid) return ipc::fault_answer(local_path_fault(valid.error(), kOperation));
  if (auto opened = open_local_path_buf(inv.app(), valid->path); !opened)
    return ipc::fault_answer(local_path_fault(opened.error(), kOperation));
  return Answer::resolve();
}

Answer open_local_reference(Invocation& inv) {
  constexpr std::string_view kOperation = "file.open_local_reference";
  auto a = inv.args<std::string, std::optional<std::uint32_t>, std::optional<std::uint32_t>>("path", "line", "column");
  if (!a) return std::move(a.error());
  auto& [path, line, column] = *a;
  auto valid = validate_local_path(path);
  if (!valid) return ipc::fault_answer(local_path_fault(valid.error(), kOperation));
  if (line.value_or(0) >= 1 && valid->is_file) {
    for (const auto& scheme : local_reference_editor_schemes()) {
      // The first scheme the shell accepts ends the command, so the order of the list is the order
      // of preference.
      if (inv.app().open_url(editor_file_url(scheme, valid->path, line, column))) return Answer::resolve();
    }
  }
  if (auto opened = open_local_path_buf(inv.app(), valid->path); !opened)
    return ipc::fault_answer(local_path_fault(opened.error(), kOperation));
  return Answer::resolve();
}

constexpr std::array kEntries = {
    ipc::inline_command("get_app_info", &get_app_info, "", "", true),
    ipc::inline_command("get_data_dir", &get_data_dir, "", "", true),
    ipc::inline_command("open_local_path", &open_local_path, "path", "", true),
    ipc::inline_command("open_local_reference", &open_local_reference, "path,line,column", "", true),
    ipc::inline_command("show_main_window", &show_main_window, "", "", true),
    ipc::inline_command("startup_trace_step", &startup_trace_step, "step,atMs,pageMs", "", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

// Trims the text, requires an absolute path and checks that it exists. stat follows symbolic
// links, so a link to a file counts as a file and a dangling link as not found.
std::expected<ValidLocalPath, LocalPathFault> validate_local_path(std::string_view text) {
  auto trimmed = util::trim_ascii_space(text);
  if (!util::is_absolute_path_text(trimmed)) return std::unexpected(LocalPathFault::Invalid);
  std::filesystem::path path{std::string(trimmed)};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, as in "/tmp/a.txt/b" when a.txt is
    // a file; for the page this is the same as a missing path.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(LocalPathFault::NotFound);
    if (errno == EACCES || errno == EPERM) return std::unexpected(LocalPathFault::PermissionDenied);
    return std::unexpected(LocalPathFault::Invalid);
  }
  return ValidLocalPath{std::move(path), S_ISREG(st.st_mode)};
}

ClientFaultV1 local_path_fault(LocalPathFault kind, std::string_view operation) {
  struct Row {
    DesktopErrorCode code;
    std::string_view source_kind;
  };
  // Indexed by the enum's value, so the rows must keep the order of LocalPathFault: NotFound is 1
  // and selects File4002 with "ioNotFound". The last two rows share a code and differ only in
  // source kind.
  constexpr std::array<Row, 4> kRows = {{
      {DesktopErrorCode::File4003, "validation"},
      {DesktopErrorCode::File4002, "ioNotFound"},
      {DesktopErrorCode::File4001, "ioPermissionDenied"},
      {DesktopErrorCode::File4001, "opener"},
  }};
  const Row& row = kRows[static_cast<std::size_t>(kind)];
  return command_fault(row.code, operation, row.source_kind);
}

std::expected<void, LocalPathFault> open_local_path_buf(platform::Shell& app, const std::filesystem::path& path) {
  if (!app.open_path(path)) return std::unexpected(LocalPathFault::Opener);
  return {};
}

// Splits the variable at commas, trims the pieces and drops empty ones: "cursor, ,vscode" gives
// cursor and vscode. If it is unset or holds no name, as in ",", the built-in list applies. It is
// read on every call.
std::vector<std::string> local_reference_editor_schemes() {
  std::vector<std::string> schemes;
  if (const char* value = std::getenv("ORVANE_LOCAL_REFERENCE_SCHEMES")) {
    std::string_view rest(value);
    while (true) {
      auto comma = rest.find(',');
      auto piece = util::trim_ascii_space(rest.substr(0, comma));
      if (!piece.empty()) schemes.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (schemes.empty()) schemes = {"cursor", "vscode", "vscode-insiders"};
  return schemes;
}

std::string editor_file_url(std::string_view scheme, const std::filesystem::path& path, std::optional<std::uint32_t> line,
                            std::optional<std::uint32_t> column) {
  std::string url = fmt::format("{}://file", scheme);
  for (unsigned char c : path.native()) {
    // The 0x80 bound keeps a locale from passing non-ASCII bytes as letters, so each byte of a
    // UTF-8 sequence is escaped. A colon in the path becomes %3A and cannot be taken for the
    // position separator.
    if (std::isalnum(c) && c < 0x80) url += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '/' || c == '_' || c == '~') url += static_cast<char>(c);
    else url += fmt::format("%{:02X}", c);
  }
  // A column without a line is dropped, and a column of 0 becomes 1.
  if (line) url += fmt::format(":{}:{}", *line, column.value_or(0) >= 1 ? *column : 1);
  return url;
}

}  // namespace orvane::commands::system
