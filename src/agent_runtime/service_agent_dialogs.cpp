// The agent's questions to the user and their answers: agent dialogs relayed
// from the event pump, project-trust prompts asked over a session's control
// socket, and the routing of the page's answers back. A request is stored
// before it is emitted, so no answer can come before its entry; an answer
// for a session reaches only that session's requests.
#include "agent_runtime/service_agent_dialogs.hpp"

#include "agent_runtime/service_binding.hpp"
#include "platform/shell.hpp"
#include "runtime/timer.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::service {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using control_server::ProjectTrustUiPrompt;
using control_server::ProjectTrustUiResponse;

// Puts two kinds of question to the page through one event and takes both kinds of answer back
// through `respond_extension_ui`, which tells them apart by the table that holds the id. A
// project-trust prompt is a coroutine waiting on a oneshot: the table keeps the sender, and the
// answer, a cancellation or the time limit ends the wait. An agent dialog has no waiter here; its
// entry names the process that asked, and the answer is sent there as a command. In both cases the
// entry is taken out under its lock before the answer is passed on, so two answers to one id
// cannot both use it.
constexpr std::string_view kExtensionUiEvent = "agent:extension-ui-request";
// Marks the ids of trust prompts for readers of the request; the routing of answers looks the
// whole id up in the table and does not test this prefix.
constexpr std::string_view kTrustPrefix = "project-trust:";
// Ten minutes, sent to the page as the request's `timeout`. The wait on this side is bounded by
// `limit_` instead, so the two values are set independently.
constexpr std::int64_t kTrustTimeoutMs = 600000;

// A missing method arrives as a JSON null, equals none of the four names and so counts as not
// interactive: the request is shown but gets no route for an answer.
bool is_interactive(const json& method) {
  return method == "select" || method == "confirm" || method == "input" || method == "editor";
}

// On the request broadcast, then to the page.
void send_request(platform::Shell& shell, runtime::Broadcast<json>& broadcast, const json& request) {
  broadcast.send(request);
  shell.emit(kExtensionUiEvent, ordered_json(request));
}

// One error for an id that is unknown, already answered or owned by another session, so the caller
// cannot tell these cases apart.
OrvaneError no_longer_pending() { return OrvaneError::invalid_input("extension UI request is no longer pending"); }

// Serves the prompts of one chat session. It shares ownership of the request table with
// `AgentDialogs`, but holds the shell by reference, so the shell must outlive it.
class GuiProjectTrustControl final : public control_server::ProjectTrustControlBackend {
 public:
  GuiProjectTrustControl(platform::Shell& shell, std::string chat_session_id,
                         std::shared_ptr<ProjectTrustRequests> requests, runtime::Broadcast<json> broadcast,
                         std::chrono::steady_clock::duration limit)
      : shell_(shell),
        chat_session_id_(std::move(chat_session_id)),
        requests_(std::move(requests)),
        broadcast_(std::move(broadcast)),
        limit_(limit) {}

  // Builds the request for the prompt's method, stores the sending half of a oneshot under a fresh
  // id, emits the request and suspends until an answer, a cancellation or the limit. A "notify"
  // needs no answer and returns at once.
  runtime::Task<Result<ProjectTrustUiResponse>> prompt(ProjectTrustUiPrompt prompt) override {
    const std::string id = std::string(kTrustPrefix) + util::new_uuid_v4();
    json request = {{"version", "agent.extension_ui.v1"},
                    {"type", "extension_ui_request"},
                    {"id", id},
                    {"executionId", std::string(kTrustPrefix) + util::new_uuid_v4()},
                    {"sessionId", chat_session_id_},
                    {"extensionId", "pi-project-trust"},
                    {"method", prompt.ui_method},
                    {"title", prompt.title},
                    // The folder the user is asked to trust.
                    {"cwd", prompt.cwd}};
    const auto& method = prompt.ui_method;
    if (method == "input") {
      if (prompt.placeholder) request["placeholder"] = *prompt.placeholder;
      request["inputType"] = "text";
    } else if (method == "select") {
      request["options"] = prompt.options;
    } else if (method == "confirm") {
      // A missing message is sent as an empty text, so the field is present either way; the select
      // options and the input placeholder are added only for their own methods.
      request["message"] = prompt.message.value_or("");
    } else if (method == "notify") {
      request["message"] = prompt.message.value_or("");
      request["notifyType"] = prompt.notify_type.value_or("info");
      emit(request);
      // Returns before the timeout and the table entry are made, so a notification leaves nothing
      // pending that could be answered or cancelled.
      co_return ProjectTrustUiResponse{};
    } else {
      // Rejected before anything is stored or emitted, so no cleanup is needed.
      co_return fail(OrvaneError::validation("unsupported project trust UI method"));
    }
    request["timeout"] = kTrustTimeoutMs;
    auto [sender, receiver] = runtime::Oneshot<ProjectTrustUiResponse>::create();
    {
      // The inner scope releases the lock before the emission and the long wait; held across the
      // wait, it would block the very answer that ends it.
      auto guard = co_await requests_->lock.write();
      requests_->pending.insert_or_assign(id, PendingProjectTrust{chat_session_id_, std::move(sender)});
    }
    emit(request);
    // Two layers come back: the outer one is empty when the time ran out, the inner one when the
    // sender went away without an answer.
    auto decision = co_await runtime::with_timeout(receiver.receive(), limit_);
    if (!decision) {
      // Removes the entry so a late answer is refused as no longer pending. If an answer took the
      // entry just before, erasing by id does nothing.
      auto guard = co_await requests_->lock.write();
      requests_->pending.erase(id);
      co_return fail(OrvaneError::timeout("project trust decision timed out"));
    }
    if (!*decision) co_return fail(OrvaneError::runtime_unavailable("project trust prompt closed before a decision"));
    co_return std::move(**decision);
  }

 private:
  void emit(const json& request) { send_request(shell_, broadcast_, request); }

  platform::Shell& shell_;
  std::string chat_session_id_;
  std::shared_ptr<ProjectTrustRequests> requests_;
  runtime::Broadcast<json> broadcast_;
  std::chrono::steady_clock::duration limit_;
};

}  // namespace

void AgentDialogs::emit_extension_ui_request(const json& request) { send_request(shell_, events_, request); }

// Stamps the agent's payload, stores a route under its id if the method expects an answer, then
// emits it. The stored key is what later leads the answer back to the asking process.
runtime::Task<Result<void>> AgentDialogs::relay_request(const supervisor::PiProcessKey& key,
                                                        event::AgentEventEnvelope envelope) {
  const auto& run_id = envelope.run_id;
  const json& payload = envelope.payload;
  // `id` points into the envelope, which the coroutine owns and does not change; the edits below
  // go to the copy in `request`, so the pointer stays valid until the route is stored.
  const auto* id = string_at(payload, "id");
  if (!id) co_return fail(OrvaneError::validation("extension UI request has no id"));
  json request = payload.is_object() ? payload : json::object();
  // Written after the copy, so fields of the same names in the agent's payload are replaced by the
  // envelope's own run and session.
  request["version"] = "agent.extension_ui.v1";
  request["executionId"] = run_id;
  request["sessionId"] = envelope.session_id;
  request["extensionId"] = "pi-extension";
  if (request.value("method", json()) == "set_editor_text") request["method"] = "setEditorText";
  if (is_interactive(request.value("method", json()))) {
    PendingExtensionUi pending{key, std::nullopt, std::nullopt};
    const auto *call = string_at(request, "callId"), *capability = string_at(request, "capabilityId"),
               *schema = string_at(request, "schemaHash"), *context = string_at(request, "contextId");
    // A tool call is attached only to a "confirm" that names all three parts. With `callId` and
    // `capabilityId` but no `schemaHash`, the dialog still gets a route, but a yes is merely
    // forwarded and grants nothing.
    if (request["method"] == "confirm" && call && capability && schema) {
      pending.tool_call = std::array<std::string, 3>{*call, *capability, *schema};
      if (context) pending.context_id = *context;
    }
    auto guard = co_await routes_lock_.write();
    // An id used again replaces the earlier route, so the answer goes to the process that asked
    // last.
    routes_.insert_or_assign(*id, std::move(pending));
  }
  emit_extension_ui_request(request);
  co_return Result<void>{};
}

// Each call makes a new control, yet all of them share one request table, which is how an answer
// or a cancellation finds a prompt by id or session.
std::shared_ptr<control_server::ProjectTrustControlBackend> AgentDialogs::project_trust_control(
    std::string chat_session_id) {
  return std::make_shared<GuiProjectTrustControl>(shell_, std::move(chat_session_id), project_trust_requests_, events_,
                                                  limits_.trust_decision);
}

runtime::Task<std::size_t> AgentDialogs::cancel_pending_project_trust_requests(std::string chat_session_id) {
  auto guard = co_await project_trust_requests_->lock.write();
  auto& pending = project_trust_requests_->pending;
  std::size_t count = 0;
  // The iterator advances by hand because `erase` already returns the next entry; a further `++it`
  // after it would skip one.
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.chat_session_id != chat_session_id) {
      ++it;
      continue;
    }
    // The sender lives in the entry, so it must be used before the erase. The first field is the
    // cancelled flag; the waiting prompt receives this as an ordinary decision, not as an error.
    it->second.answer.send(ProjectTrustUiResponse{true, std::nullopt, std::nullopt});
    it = pending.erase(it);
    ++count;
  }
  co_return count;
}

// Looks for a trust prompt first and treats any other id as an agent dialog.
runtime::Task<Result<void>> AgentDialogs::respond_extension_ui(product::ExtensionUiResponse response,
                                                               std::optional<std::string> session_id) {
  // Without a session id every request matches; with "a", a request of session "b" is treated as
  // absent and stays pending for its own session.
  const auto belongs = [&](const std::string& chat_session_id) {
    return !session_id || *session_id == chat_session_id;
  };
  // This first look only picks the branch and leaves the entry in place, so an answer without a
  // decision is refused below and the prompt can still be answered.
  bool trust = false;
  {
    auto guard = co_await project_trust_requests_->lock.read();
    auto it = project_trust_requests_->pending.find(response.id);
    trust = it != project_trust_requests_->pending.end() && belongs(it->second.chat_session_id);
  }
  if (trust) {
    const bool cancelled = response.cancelled.value_or(false);
    // A `cancelled` of false is no decision by itself; it needs a value or a confirmation beside
    // it.
    if (!cancelled && !response.value && !response.confirmed)
      co_return fail(OrvaneError::invalid_input("project trust response has no decision"));
    std::optional<PendingProjectTrust> entry;
    {
      // The lookup is repeated because the lock was free in between: another answer, a
      // cancellation or the time limit may have removed the entry.
      auto guard = co_await project_trust_requests_->lock.write();
      auto it = project_trust_requests_->pending.find(response.id);
      if (it != project_trust_requests_->pending.end() && belongs(it->second.chat_session_id)) {
        entry = std::move(it->second);
        project_trust_requests_->pending.erase(it);
      }
    }
    const auto gone = [] { return fail(OrvaneError::invalid_input("project trust request is no longer pending")); };
    if (!entry) co_return gone();
    // A send that reports failure is answered like a missing entry, since the decision did not get
    // through.
    if (!entry->answer.send(ProjectTrustUiResponse{cancelled, response.value, response.confirmed})) co_return gone();
    co_return Result<void>{};
  }

  json command = {{"type", "extension_ui_response"}, {"id", response.id}};
  if (response.value) command["value"] = *response.value;
  if (response.confirmed) command["confirmed"] = *response.confirmed;
  if (response.cancelled) command["cancelled"] = *response.cancelled;
  // Type and id are the two fixed fields, so a size of 2 means the response carried nothing. With
  // `confirmed` set, even to false, the size is 3 and the answer goes on.
  if (command.size() == 2) co_return fail(OrvaneError::invalid_input("extension UI response has no value"));

  // Taking the route out before the sending makes a second answer to the same id fail while the
  // first is under way.
  std::optional<PendingExtensionUi> entry;
  {
    auto guard = co_await routes_lock_.write();
    auto it = routes_.find(response.id);
    if (it != routes_.end() && belongs(it->second.process_key.session_id)) {
      entry = std::move(it->second);
      routes_.erase(it);
    }
  }
  if (!entry) co_return fail(no_longer_pending());
  // The user's yes is the only approval of the tool call it names.
  if (entry->tool_call && response.confirmed == true && !response.cancelled.value_or(false))
    co_await binding_.grant_tool_call(entry->process_key, *entry->tool_call, entry->context_id);
  if (auto sent = co_await supervisor_.send_official_command(entry->process_key, std::move(command), std::nullopt);
      !sent) {
    auto guard = co_await routes_lock_.write();
    // Puts the route back so the user can answer again after a failed send. `try_emplace` keeps a
    // newer route if the agent reused the id meanwhile.
    routes_.try_emplace(response.id, std::move(*entry));
    co_return fail(sent.error());
  }
  co_return Result<void>{};
}

}  // namespace orvane::agent_runtime::service
