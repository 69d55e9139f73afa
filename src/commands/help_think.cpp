/*
 * Answers three page commands by calling the domain code behind them. Each handler resolves its
 * services, then its arguments, and leaves at the first failure with the answer that step
 * produced, so no domain call starts on a bad invocation. It then awaits one domain call and turns
 * the result into JSON. Assessing and reading the latest reject with plain display text, while
 * adding a file maps its error to a client fault. The table near the end ties command names to
 * handlers, and entries() hands it out.
 */
#include "commands/help_think.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "help_think/assessment.hpp"
#include "help_think/attachments.hpp"
#include "help_think/store.hpp"
#include "ipc/fault_answer.hpp"
#include "llm/llm_gateway.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::help_think {

namespace {

namespace ht = orvane::help_think;

runtime::Task<Answer> help_think_assess(Invocation inv) {
  auto s = inv.services<storage::StorageEngine, llm::LlmGateway, config::ConfigService>("storage", "llm", "config");
  if (!s) co_return std::move(s.error());
  auto& [storage, gateway, config] = *s;
  // The session and the file list are read as optionals. A list that was not given becomes an
  // empty one in the request, so assess sees no difference between the two.
  auto a = inv.args<std::optional<std::string>, std::string, std::optional<std::vector<std::string>>>(
      "sessionId", "draftInput", "attachedFileIds");
  if (!a) co_return std::move(a.error());
  auto& [session, draft, files] = *a;
  ht::HelpThinkAssessRequest request{std::move(session), std::move(draft), files.value_or(std::vector<std::string>{})};
  // The signed-in account owns its sessions; without it only unowned ones
  // yield a history.
  std::optional<std::string> owner = config->get().user_id;
  // The request and the owner are moved into the call; session, draft and files were moved out
  // above and must not be read from here on.
  auto assessed = co_await ht::assess(*storage, *gateway, std::move(request), std::move(owner));
  if (!assessed) co_return Answer::reject(map_err(assessed.error()));
  co_return Answer::resolve(ipc::AnswerJson(*assessed));
}

runtime::Task<Answer> help_think_get_latest(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto session = inv.arg<std::string>("sessionId");
  if (!session) co_return session.error();
  auto latest = co_await ht::get_latest(**storage, std::move(*session));
  if (!latest) co_return Answer::reject(map_err(latest.error()));
  // Two layers are opened in order: the result first, then the optional inside it. A session
  // without an assessment is a success that answers null.
  if (!*latest) co_return Answer::resolve(nullptr);
  co_return Answer::resolve(ipc::AnswerJson(**latest));
}

runtime::Task<Answer> help_think_add_file(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, ipc::PagePath>("sessionId", "path");
  if (!a) co_return std::move(a.error());
  auto& [session, path] = *a;
  // The command has no argument for an override, so an empty optional is passed.
  std::optional<std::string> no_override;
  auto added = co_await ht::add_file_summary_with_options(**storage, inv.runtime(), inv.app(), std::move(session),
                                                          std::move(path.text), std::move(no_override));
  if (!added) co_return ipc::fault_answer(add_file_fault(added.error()));
  co_return Answer::resolve(ipc::AnswerJson(*added));
}

// The argument and service strings repeat the names the handlers ask for, so change both together.
// Only the handler that uses inv.app() has true in the last column.
constexpr std::array kEntries = {
    ipc::task_command("help_think_assess", &help_think_assess, "sessionId,draftInput,attachedFileIds",
                      "StorageEngine(storage),LlmGateway(llm),ConfigService(config)", false),
    ipc::task_command("help_think_get_latest", &help_think_get_latest, "sessionId", "StorageEngine(storage)", false),
    ipc::task_command("help_think_add_file", &help_think_add_file, "sessionId,path", "StorageEngine(storage)", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

std::string map_err(const OrvaneError& error) { return error.display(); }

// Picks a code and a source per error kind. An Io error with permission_denied, for example, gives
// File4001 with "io", and one with any unlisted code gives File4003 with "io".
ClientFaultV1 add_file_fault(const OrvaneError& error) {
  using Kind = OrvaneError::Kind;
  // Kinds without a case below keep this pair.
  DesktopErrorCode code = DesktopErrorCode::Core9001;
  std::string_view source = "internal";
  switch (error.kind()) {
    case Kind::Storage: code = DesktopErrorCode::Storage4102, source = "storage"; break;
    case Kind::Serialization:
    case Kind::Adapter:
    case Kind::InvalidInput: code = DesktopErrorCode::File4003, source = "validation"; break;
    case Kind::WriteActorClosed: code = DesktopErrorCode::Storage4103, source = "writeActorClosed"; break;
    case Kind::Io:
      source = "io";
      if (error.io_code() == std::errc::no_such_file_or_directory) code = DesktopErrorCode::File4002;
      else if (error.io_code() == std::errc::permission_denied) code = DesktopErrorCode::File4001;
      else code = DesktopErrorCode::File4003;
      break;
    default: break;
  }
  return ipc::command_fault(code, "help_think.add_file", source);
}

}  // namespace orvane::commands::help_think
