/*
 * Carries the page's cloud session commands to the functions of chat::sync. Each handler resolves
 * the settings service first, reads its arguments, awaits one sync call and maps an error to a
 * rejection. The snapshot also needs the database pool of the storage engine, while the other
 * three work from the settings and a session id. Renaming and archiving share one request function
 * and differ in HTTP method and body.
 */
#include "commands/chat_sync.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "chat/sync/client.hpp"
#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::chat_sync {

namespace {

namespace sync = orvane::chat::sync;
using nlohmann::json;

// Takes no page arguments. The settings and the pool are borrowed by reference, so cfg and storage
// must stay in this frame until the run has finished.
runtime::Task<Answer> chat_sync_snapshot(Invocation inv) {
  auto s = inv.services<config::ConfigService, storage::StorageEngine>("config", "storage");
  if (!s) co_return std::move(s.error());
  auto& [cfg, storage] = *s;
  auto answer = co_await sync::sync_snapshot(*cfg, storage->pool());
  if (!answer) co_return Answer::reject(answer.error());
  co_return Answer::resolve(std::move(*answer));
}

runtime::Task<Answer> chat_sync_load_history(Invocation inv) {
  auto cfg = inv.service<config::ConfigService>("config");
  if (!cfg) co_return cfg.error();
  auto id = inv.arg<std::string>("sessionId");
  if (!id) co_return id.error();
  auto messages = co_await sync::load_cloud_history(**cfg, std::move(*id));
  if (!messages) co_return Answer::reject(messages.error());
  // The messages come back as typed values and are turned into JSON here, after the error check,
  // because an error result holds no messages to write.
  co_return Answer::resolve(sync::messages_json(*messages));
}

runtime::Task<Answer> chat_sync_rename_session(Invocation inv) {
  auto cfg = inv.service<config::ConfigService>("config");
  if (!cfg) co_return cfg.error();
  auto a = inv.args<std::string, std::string>("sessionId", "title");
  if (!a) co_return std::move(a.error());
  auto& [id, title] = *a;
  // The nested braces build a JSON object, not an array: the title "Notes" becomes
  // {"title":"Notes"}. The optional wrapper is there because the same request function is also
  // called without a body.
  std::optional<json> body = json{{"title", title}};
  auto done = co_await sync::request_cloud_session(**cfg, "PATCH", id, std::move(body));
  if (!done) co_return Answer::reject(done.error());
  co_return Answer::resolve();
}

runtime::Task<Answer> chat_sync_archive_session(Invocation inv) {
  auto cfg = inv.service<config::ConfigService>("config");
  if (!cfg) co_return cfg.error();
  auto id = inv.arg<std::string>("sessionId");
  if (!id) co_return id.error();
  // Archiving is sent as a DELETE on the session, with nullopt for the body. Whatever the reply
  // holds is dropped, and success resolves empty.
  auto done = co_await sync::request_cloud_session(**cfg, "DELETE", *id, std::nullopt);
  if (!done) co_return Answer::reject(done.error());
  co_return Answer::resolve();
}

constexpr std::array kEntries = {
    ipc::task_command("chat_sync_snapshot", &chat_sync_snapshot, "", "ConfigService(config),StorageEngine(storage)",
                      false),
    ipc::task_command("chat_sync_load_history", &chat_sync_load_history, "sessionId", "ConfigService(config)", false),
    ipc::task_command("chat_sync_rename_session", &chat_sync_rename_session, "sessionId,title",
                      "ConfigService(config)", false),
    ipc::task_command("chat_sync_archive_session", &chat_sync_archive_session, "sessionId", "ConfigService(config)",
                      false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::chat_sync
