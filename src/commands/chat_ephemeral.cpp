/*
 * Answers two page commands on one chat session by handing the work to chat::ephemeral. Both
 * handlers start with target(), which gathers the storage engine, the owner and the session id,
 * and then read their own arguments. They await the domain call and end with an empty resolve or a
 * rejection. No state is kept between calls; entries() hands out the table that binds the handlers
 * to their command names.
 */
#include "commands/chat_ephemeral.hpp"

#include <array>

#include "chat/ephemeral.hpp"
#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::chat_ephemeral {

namespace {

using contracts::node_lifecycle::EphemeralOutcome;

// The session the page names, in the signed-in user's scope.
struct Target {
  std::shared_ptr<storage::StorageEngine> storage;
  // Empty when the settings hold no user id. It is passed on in that state, with no check here.
  std::optional<std::string> owner;
  std::string session_id;
};

// Services are resolved before the argument, so when both are lacking the page gets the service
// error. Either error is already a finished Answer that the caller returns as it is.
std::expected<Target, Answer> target(const Invocation& inv) {
  auto s = inv.services<storage::StorageEngine, config::ConfigService>("storage", "config");
  if (!s) return std::unexpected(std::move(s.error()));
  auto& [storage, config] = *s;
  auto id = inv.arg<std::string>("sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  return Target{std::move(storage), config->get().user_id, std::move(*id)};
}

runtime::Task<Answer> mark_session_ephemeral(Invocation inv) {
  auto t = target(inv);
  if (!t) co_return t.error();
  auto flag = inv.arg<bool>("isEphemeral");
  if (!flag) co_return flag.error();
  // The engine goes in by reference; t stays in the coroutine frame and its shared pointer keeps
  // the engine alive until the await ends.
  auto marked = co_await chat::ephemeral::mark(*t->storage, std::move(t->owner), std::move(t->session_id), *flag);
  if (!marked) co_return Answer::reject(marked.error().display());
  co_return Answer::resolve();
}

runtime::Task<Answer> finalize_ephemeral_session(Invocation inv) {
  auto t = target(inv);
  if (!t) co_return t.error();
  auto a = inv.args<EphemeralOutcome, std::vector<std::string>>("outcome", "selectedNodeIds");
  if (!a) co_return std::move(a.error());
  auto& [outcome, nodes] = *a;
  auto done = co_await chat::ephemeral::finalize(inv.runtime(), *t->storage, std::move(t->owner),
                                                 std::move(t->session_id), outcome, nodes);
  if (!done) co_return Answer::reject(done.error().display());
  co_return Answer::resolve();
}

constexpr std::array kEntries = {
    ipc::task_command("mark_session_ephemeral", &mark_session_ephemeral, "sessionId,isEphemeral",
                      "StorageEngine(storage),ConfigService(config)", false),
    ipc::task_command("finalize_ephemeral_session", &finalize_ephemeral_session, "sessionId,outcome,selectedNodeIds",
                      "StorageEngine(storage),ConfigService(config)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::chat_ephemeral
