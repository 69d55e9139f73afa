/*
 * Moves MCP server configurations in and out of the application as JSON documents. Import is a
 * conversation with the import service: prepare answers a preview, and its id is then given to
 * either apply or discard. Export does not use that service; it reads the configurations from the
 * arguments, serializes them and either answers the text or writes it to a file the user picks.
 * Import failures travel as JSON records, serialization failures as display text and write
 * failures as a fault.
 */
#include "commands/mcp_config.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "commands/export.hpp"
#include "ipc/fault_answer.hpp"
#include "mcp/config_file.hpp"
#include "mcp/import/service.hpp"
#include "platform/shell.hpp"
#include "runtime/blocking.hpp"

namespace orvane::commands::mcp_config {

namespace {

using mcp::import::McpConfigImportService;

// The key the import service is looked up by; the table's service text below names the same key.
constexpr std::string_view kServiceParam = "service";

// The error side is already an Answer, so a handler can return it unchanged when the service is
// absent.
std::expected<std::shared_ptr<McpConfigImportService>, Answer> import_service(const Invocation& inv) {
  return inv.service<McpConfigImportService>(kServiceParam);
}

Answer failure_answer(const mcp::import::McpFailureV1& failure) { return Answer::reject(mcp::import::to_json(failure)); }

runtime::Task<Answer> mcp_config_prepare_import(Invocation inv) {
  auto request = inv.record_arg("request", mcp::import::read_prepare_request);
  if (!request) co_return request.error();
  auto service = import_service(inv);
  if (!service) co_return service.error();
  // The task gets a name before it is awaited, for the compiler reason given in
  // mcp_config_save_json; the other import handlers do the same.
  auto preparing = (*service)->prepare_import(std::move(*request));
  auto preview = co_await std::move(preparing);
  if (!preview) co_return failure_answer(preview.error());
  co_return Answer::resolve(mcp::import::to_json(*preview));
}

runtime::Task<Answer> mcp_config_discard_import(Invocation inv) {
  auto preview_id = inv.arg<std::string>("previewId");
  if (!preview_id) co_return preview_id.error();
  auto service = import_service(inv);
  if (!service) co_return service.error();
  auto discarding = (*service)->discard_import(std::move(*preview_id));
  // Discarding has no failure branch: the awaited value itself is what the page receives.
  co_return Answer::resolve(co_await std::move(discarding));
}

runtime::Task<Answer> mcp_config_apply_import(Invocation inv) {
  auto preview_id = inv.arg<std::string>("previewId");
  if (!preview_id) co_return preview_id.error();
  auto service = import_service(inv);
  if (!service) co_return service.error();
  auto applying = (*service)->apply_import(std::move(*preview_id));
  auto results = co_await std::move(applying);
  // Only a failure of the whole apply rejects. Otherwise the page gets one element per result, in
  // the service's order, and an empty array when there are none.
  if (!results) co_return failure_answer(results.error());
  ipc::AnswerJson list = ipc::AnswerJson::array();
  for (const auto& result : *results) list.push_back(mcp::import::to_json(result));
  co_return Answer::resolve(std::move(list));
}

// Reads all configurations or none. With three items of which the second is unreadable, the first
// is parsed, the second ends the loop with its detail, and the third is not looked at.
std::expected<std::vector<mcp::McpServerConfig>, Answer> read_configs(const Invocation& inv) {
  auto raw = inv.arg<ipc::Json>("configs");
  if (!raw) return std::unexpected(raw.error());
  // Checked by hand because the argument is taken as raw JSON, which could also be an object or a
  // string. An empty array passes and gives an empty list.
  if (!raw->is_array()) return std::unexpected(inv.unreadable("configs", "invalid type: expected a sequence"));
  std::vector<mcp::McpServerConfig> configs;
  for (const auto& item : *raw) {
    auto config = mcp::read_server_config(item);
    if (!config) return std::unexpected(inv.unreadable("configs", config.error().detail()));
    configs.push_back(std::move(*config));
  }
  return configs;
}

runtime::Task<Answer> mcp_config_export_json(Invocation inv) {
  auto configs = read_configs(inv);
  if (!configs) co_return configs.error();
  auto text = mcp::config_file::serialize_mcp_json(*configs);
  if (!text) co_return Answer::reject(text.error().display());
  co_return Answer::resolve(std::move(*text));
}

// The same document written where the user picks in the save dialog: true
// when written, false when the dialog was cancelled.
runtime::Task<Answer> mcp_config_save_json(Invocation inv) {
  auto configs = read_configs(inv);
  if (!configs) co_return configs.error();
  // Serializing comes before the dialog, so a configuration that cannot be written is reported
  // without asking the user for a place first.
  auto text = mcp::config_file::serialize_mcp_json(*configs);
  if (!text) co_return Answer::reject(text.error().display());
  platform::SaveDialogOptions options;
  options.default_name = "mcp.json";
  options.filters = {{"JSON", {"json"}}};
  auto chosen = inv.app().save_dialog(options);
  // Cancelling is a normal outcome, so it resolves with false instead of rejecting.
  if (!chosen) co_return Answer::resolve(false);
  // Named before the await: g++ 12 destroys a temporary inside a co_await twice.
  auto writing = runtime::on_blocking(
      inv.runtime(), [target = std::move(*chosen), bytes = std::move(*text)] { return export_files::write_export_file(target, bytes); });
  // The write runs on the blocking side with a lambda that owns both path and text. What comes
  // back is set only on failure, and its two parts build the fault.
  auto failure = co_await std::move(writing);
  if (failure) co_return ipc::fault_answer(export_files::export_write_fault(failure->first, failure->second));
  co_return Answer::resolve(true);
}

constexpr std::string_view kServices = "McpConfigImportService(service)";

// The export commands list no service because they work from their arguments alone. The last flag
// is true only for the save command, the one handler here that uses `inv.app()`.
constexpr std::array kEntries = {
    ipc::task_command("mcp_config_prepare_import", &mcp_config_prepare_import, "request", kServices, false),
    ipc::task_command("mcp_config_discard_import", &mcp_config_discard_import, "previewId", kServices, false),
    ipc::task_command("mcp_config_apply_import", &mcp_config_apply_import, "previewId", kServices, false),
    ipc::task_command("mcp_config_export_json", &mcp_config_export_json, "configs", "", false),
    ipc::task_command("mcp_config_save_json", &mcp_config_save_json, "configs", "", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::mcp_config
