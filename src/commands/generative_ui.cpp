/*
 * Connects the page's generative UI commands to the artifact service, the composer and the action
 * runner. Each handler starts with store(), which resolves storage and settings and derives the
 * owner, and then reads its own arguments. The composer and the action runner resolve two further
 * services in between. Results go through the answer() template, which writes a fault or applies
 * the JSON writer it is given; the action handler does this step itself because its error type
 * must first become a fault.
 */
#include "commands/generative_ui.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/artifacts/action_execution.hpp"
#include "generative_ui/artifacts/artifact_service.hpp"
#include "generative_ui/artifacts/composer.hpp"
#include "ipc/fault_answer.hpp"
#include "llm/llm_gateway.hpp"
#include "storage/engine.hpp"
#include "tools/approvals.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::commands::generative_ui {

namespace {

namespace art = orvane::generative_ui::artifacts;
namespace gui = contracts::generative_ui;

// These lists match what the handlers resolve: store() takes the first two services, and the
// composer and the action each add two. Keep them in step when a handler needs another service.
constexpr std::string_view kStoreServices = "StorageEngine(storage),ConfigService(config)";
constexpr std::string_view kComposeServices =
    "StorageEngine(storage),ConfigService(config),LlmGateway(llm),ToolRegistry(registry)";
constexpr std::string_view kActionServices =
    "StorageEngine(storage),ConfigService(config),ToolRegistry(registry),PendingToolApprovals(approvals)";

// The two services and the owner the settings give.
struct Store {
  // Holding the shared pointers keeps both services alive while a handler awaits a call that was
  // given references to them.
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<config::ConfigService> config;
  art::Owner owner;
};

std::expected<Store, Answer> store(const Invocation& inv) {
  auto s = inv.services<storage::StorageEngine, config::ConfigService>("storage", "config");
  if (!s) return std::unexpected(std::move(s.error()));
  auto& [storage, config] = *s;
  // The owner must be read before config is moved into the result below; afterwards the local
  // pointer is empty and could not be dereferenced.
  auto owner = art::owner_user_id(*config);
  return Store{std::move(storage), std::move(config), std::move(owner)};
}

template <typename T, typename Write>
Answer answer(art::FaultOr<T> result, Write write) {
  // The writer runs on success alone, so it can take the value without checking for an error. It
  // may be a function or a lambda, as long as its return value suits Answer::resolve.
  if (!result) return ipc::fault_answer(result.error());
  return Answer::resolve(write(*result));
}

// An absent artifact is a successful answer of null, which the page can tell apart from a fault.
AnswerJson optional_artifact_json(const std::optional<art::UiArtifactV1>& artifact) {
  return artifact ? art::artifact_json(*artifact) : AnswerJson(nullptr);
}

// The owner comes from the settings and is passed beside the request, so it is not taken from what
// the page sent.
runtime::Task<Answer> ui_artifact_create(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto request = inv.record_arg("request", &art::read_create_request);
  if (!request) co_return request.error();
  auto result = co_await art::create_artifact(*s->storage, std::move(s->owner), std::move(*request));
  co_return answer(std::move(result), art::artifact_json);
}

runtime::Task<Answer> ui_artifact_get(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("artifactId");
  if (!id) co_return id.error();
  auto result = co_await art::read_artifact(*s->storage, std::move(s->owner), std::move(*id));
  co_return answer(std::move(result), optional_artifact_json);
}

runtime::Task<Answer> ui_artifact_list_for_session(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto session = inv.arg<std::string>("sessionId");
  if (!session) co_return session.error();
  auto result = co_await art::list_artifacts(*s->storage, std::move(s->owner), std::move(*session));
  co_return answer(std::move(result), [](const std::vector<art::UiArtifactV1>& list) {
                     // Starts as an explicit array so that a session without artifacts answers []
                     // and not null, which a default JSON value would give.
                     AnswerJson out = AnswerJson::array();
                     for (const auto& artifact : list) out.push_back(art::artifact_json(artifact));
                     return out;
                   });
}

// The data is addressed by artifact and binding together. As with ui_artifact_get, an empty result
// resolves to null.
runtime::Task<Answer> ui_artifact_get_data(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto a = inv.args<std::string, std::string>("artifactId", "bindingId");
  if (!a) co_return std::move(a.error());
  auto& [id, binding] = *a;
  auto result = co_await art::read_artifact_data(*s->storage, std::move(s->owner), std::move(id), std::move(binding));
  co_return answer(std::move(result), [](const std::optional<art::UiArtifactDataV1>& data) {
                     return data ? art::artifact_data_json(*data) : AnswerJson(nullptr);
                   });
}

runtime::Task<Answer> ui_artifact_put_data(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto request = inv.record_arg("request", &art::read_put_data_request);
  if (!request) co_return request.error();
  // Unlike its neighbours this call takes the settings service and not the owner worked out by
  // store().
  auto result = co_await art::put_artifact_data(*s->storage, *s->config, std::move(*request));
  co_return answer(std::move(result), art::artifact_data_json);
}

runtime::Task<Answer> ui_artifact_delete(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("artifactId");
  if (!id) co_return id.error();
  auto result = co_await art::delete_artifact(*s->storage, std::move(s->owner), std::move(*id));
  // The flag from the service is passed through, so false is still a resolved answer and not a
  // fault.
  co_return answer(std::move(result), [](bool deleted) { return AnswerJson(deleted); });
}

runtime::Task<Answer> ui_artifact_apply_patch(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  // The patch is read by the contract's own deserializer, while the other record arguments here
  // use readers from the artifacts namespace. On success the page receives a whole artifact, not
  // the patch.
  auto patch = inv.record_arg("patch", &gui::deserialize<gui::UiArtifactPatchV1>);
  if (!patch) co_return patch.error();
  auto result = co_await art::patch_artifact(*s->storage, std::move(s->owner), std::move(*patch));
  co_return answer(std::move(result), art::artifact_json);
}

runtime::Task<Answer> ui_compose_for_message(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto more = inv.services<llm::LlmGateway, tools::registry::ToolRegistry>("llm", "registry");
  if (!more) co_return std::move(more.error());
  auto& [gateway, registry] = *more;
  auto request = inv.record_arg("request", &art::read_compose_request);
  if (!request) co_return request.error();
  // The storage goes in as the shared pointer itself, not as a reference to the engine as in the
  // other handlers. The gateway and the registry are moved, so neither may be used here after this
  // call.
  auto result = co_await art::ui_compose_for_message(inv.app(), inv.runtime(), s->storage, std::move(s->owner),
                                                        std::move(gateway), std::move(registry), std::move(*request));
  co_return answer(std::move(result), art::compose_result_json);
}

runtime::Task<Answer> ui_action_execute(Invocation inv) {
  auto s = store(inv);
  if (!s) co_return s.error();
  auto more = inv.services<tools::registry::ToolRegistry, tools::PendingToolApprovals>("registry", "approvals");
  if (!more) co_return std::move(more.error());
  auto& [registry, approvals] = *more;
  auto request = inv.record_arg("request", &art::read_action_request);
  if (!request) co_return request.error();
  // The default limits apply; the page has no say in them. The object lives in this frame and so
  // outlasts the awaited call.
  const art::UiActionLimits limits;
  auto result = co_await art::ui_action_execute_impl(inv.app(), *s->storage, std::move(s->owner), *registry, *approvals,
                                                     std::move(*request), limits);
  // The error here is not yet a client fault. art::fault converts it under the operation name
  // "ui_action.execute", which is why the answer() template is not used.
  if (!result) co_return ipc::fault_answer(art::fault(std::move(result.error()), "ui_action.execute"));
  co_return Answer::resolve(art::action_result_json(*result));
}

// The last argument is true for the two rows whose handlers use inv.app() and false for the
// others.
constexpr std::array kEntries = {
    ipc::task_command("ui_artifact_create", &ui_artifact_create, "request", kStoreServices, false),
    ipc::task_command("ui_artifact_get", &ui_artifact_get, "artifactId", kStoreServices, false),
    ipc::task_command("ui_artifact_list_for_session", &ui_artifact_list_for_session, "sessionId", kStoreServices,
                      false),
    ipc::task_command("ui_artifact_get_data", &ui_artifact_get_data, "artifactId,bindingId", kStoreServices, false),
    ipc::task_command("ui_artifact_put_data", &ui_artifact_put_data, "request", kStoreServices, false),
    ipc::task_command("ui_artifact_delete", &ui_artifact_delete, "artifactId", kStoreServices, false),
    ipc::task_command("ui_artifact_apply_patch", &ui_artifact_apply_patch, "patch", kStoreServices, false),
    ipc::task_command("ui_compose_for_message", &ui_compose_for_message, "request", kComposeServices, true),
    ipc::task_command("ui_action_execute", &ui_action_execute, "request", kActionServices, true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::generative_ui
