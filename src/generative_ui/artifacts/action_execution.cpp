/*
 * Runs one UI action of a stored artifact as a chain of gates, each of which ends the call when it
 * fails. The execution coroutine loads the artifact, matches hash and action, resolves the
 * capability to a runtime tool, checks the input, and only then applies the permission policy.
 * When the policy says ask, the approval helper publishes a request and suspends until an answer,
 * a closed channel or the time limit. Audit rows share a scope of references into the coroutine's
 * own locals, so those locals must outlive each awaited write.
 */
#include "generative_ui/artifacts/action_execution.hpp"

#include "chat/permission_mode.hpp"
#include "chat/text.hpp"
#include "generative_ui/patch.hpp"
#include "generative_ui/validation.hpp"
#include "platform/shell.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "tools/approvals.hpp"
#include "tools/permission.hpp"
#include "tools/registry/tool_registry.hpp"
#include "util/compact_json.hpp"
#include "util/json_record.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace orvane::generative_ui::artifacts {

namespace {

namespace wa = storage::write_actor;
using Json = nlohmann::json;
using tools::permission::ToolPermissionDecision;

constexpr std::string_view kRejected = "ui.action.rejected";
constexpr std::string_view kApprovalEvent = "approval:needed";

// What every audit row of one execution shares.
struct AuditScope {
  // These are references, so the scope may only be used while the artifact and the serialised
  // input it was built from are still alive. The execution coroutine keeps all three as locals and
  // awaits each row before it returns.
  storage::StorageEngine& storage;
  const UiArtifactV1& artifact;
  const std::string& input_bytes;
};

// Writes one row and ignores the outcome. Ids come as pointers (null: JSON
// null) so callers build no temporaries inside the co_await.
runtime::Task<void> audit(const AuditScope& scope, std::string_view action, std::string_view action_id,
                          const std::string* capability_id, const std::string* call_id, std::string_view status) {
  // The pointers become owned optionals here, so a null pointer reaches the detail as JSON null
  // and its key stays present.
  std::optional<std::string> capability = capability_id ? std::optional(*capability_id) : std::nullopt;
  std::optional<std::string> call = call_id ? std::optional(*call_id) : std::nullopt;
  auto detail = ui_action_audit_detail(scope.artifact, action_id, capability, call, status, scope.input_bytes);
  std::string name(action);
  auto written = co_await write_ui_audit(scope.storage, std::move(name), std::move(detail));
  (void)written;
}

// A user's refusal is an ordinary result, not an error: it has a call id and an error code, but no
// duration and zero counts because no tool ran.
UiActionExecuteResultV1 rejected_result(const UiArtifactV1& artifact, const std::string& call_id) {
  return {"rejected", false, artifact.execution_id, call_id, std::nullopt, 0, 0, 0, std::string("user_rejected")};
}

// Closed means the wait ended without an answer; TimedOut means it did not end within the limit.
struct Approval {
  enum class Outcome { Approved, Rejected, Closed, TimedOut } outcome;
};

// Registers the key, asks the page, waits, and always removes the key again.
runtime::Task<Approval> wait_for_approval(platform::Shell& app, tools::PendingToolApprovals& approvals,
                                          const std::string& key, const std::string& call_id,
                                          const std::string& tool_id, const Json& input,
                                          std::chrono::steady_clock::duration limit) {
  auto channel = tools::approval_channel();
  auto receiver = std::move(channel.second);
  std::string insert_key = key;
  // The sending end must be registered before the event goes out, because the page may answer as
  // soon as it sees the request and the answer needs a key to be matched against.
  co_await approvals.insert(std::move(insert_key), std::move(channel.first));
  Json pending_item{{"arguments", input}, {"id", call_id}, {"tool_name", tool_id}};
  Json payload{{"pending", Json::array({pending_item})}, {"sessionId", key}};
  // The plain JSON object keeps its keys sorted, so dumping and reparsing it fixes that order in
  // the ordered value: "pending" before "sessionId".
  app.emit(kApprovalEvent, nlohmann::ordered_json::parse(payload.dump()));
  auto waiting = receiver.receive();
  auto answer = co_await runtime::with_timeout(std::move(waiting), limit);
  std::string remove_key = key;
  // Removal comes before the answer is looked at, so a timed-out or closed wait drops its key just
  // as an answered one does.
  co_await approvals.remove(std::move(remove_key));
  // The answer is nested: an empty outer level is the time-out, an empty inner level the closed
  // channel. The outer one must be tested first, since the next line dereferences it.
  if (!answer) co_return Approval{Approval::Outcome::TimedOut};
  if (!*answer) co_return Approval{Approval::Outcome::Closed};
  co_return Approval{(*answer)->approved ? Approval::Outcome::Approved : Approval::Outcome::Rejected};
}

}  // namespace

// A field added to the struct must be listed here too, or reflection will not see it. The results
// built by position in this file depend on the same field order.
BOOST_DESCRIBE_STRUCT(UiActionExecuteResultV1, (),
                      (status, success, execution_id, call_id, duration_ms, evidence_count, artifact_count,
                       limitation_count, error_code))

nlohmann::ordered_json action_result_json(const UiActionExecuteResultV1& r) { return util::record_json(r); }

// The raw input never enters the detail, only values computed from it. Absent ids are written as
// null rather than left out, so each row has the same keys.
nlohmann::json ui_action_audit_detail(const UiArtifactV1& artifact, std::string_view action_id,
                                      const std::optional<std::string>& capability_id,
                                      const std::optional<std::string>& call_id, std::string_view status,
                                      std::string_view input_bytes) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"action_id", action_id},
              {"artifact_id", artifact.id},
              {"call_id", optional(call_id)},
              {"capability_id", optional(capability_id)},
              {"document_hash", artifact.document_hash},
              {"execution_id", optional(artifact.execution_id)},
              {"input_bytes", input_bytes.size()},
              {"input_sha256", util::sha256_hex(input_bytes)},
              {"session_id", artifact.session_id},
              {"status", status}};
}

runtime::Task<Result<void>> write_ui_audit(storage::StorageEngine& storage, std::string action, nlohmann::json detail) {
  // The callback moves the action and detail out of the coroutine's parameters, so it can build a
  // usable operation only once. Capturing by reference works because the frame stays alive while
  // the request is awaited.
  co_return co_await wa::request<void>(storage.writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::InsertAuditLog{std::move(action), std::move(detail), std::move(reply)};
  });
}

// Errors stand for runs that were refused or broke down. A user's rejection and a tool that
// reports failure come back as values with success false, so callers must look at both levels.
runtime::Task<Result<UiActionExecuteResultV1>> ui_action_execute_impl(platform::Shell& app,
                                                                      storage::StorageEngine& storage, Owner owner,
                                                                      tools::registry::ToolRegistry& registry,
                                                                      tools::PendingToolApprovals& approvals,
                                                                      UiActionExecuteRequestV1 request,
                                                                      UiActionLimits limits) {
  // Serialised once, so the size limit, the audited length and the audited hash all describe the
  // same text.
  const std::string input_bytes = util::compact_json(request.input);
  // The limit is inclusive: 262144 bytes pass, 262145 are refused. This happens before any storage
  // access, and no audit row is possible yet because no artifact is loaded.
  if (input_bytes.size() > kMaxActionInputBytes)
    co_return fail(OrvaneError::validation("UI action input exceeds 256 KiB"));

  std::string artifact_id(chat::trim(request.artifact_id));
  auto read = co_await get_artifact(storage, artifact_id, owner);
  if (!read) co_return fail(std::move(read.error()));
  // An error from the read and an empty read are different cases: the first is passed on
  // unchanged, the second means there is no such artifact for this owner.
  if (!*read) co_return fail(OrvaneError::validation("UI artifact not found"));
  const UiArtifactV1 artifact = std::move(**read);
  if (artifact.status != contracts::generative_ui::UiArtifactStatus::Ready)
    co_return fail(OrvaneError::validation("UI artifact is not executable"));
  const AuditScope scope{storage, artifact, input_bytes};

  // Compared before the action is looked up, so an id drawn from an older document is never
  // resolved against a newer one. The row records the id as sent, since nothing has confirmed it
  // yet.
  if (request.document_hash != artifact.document_hash) {
    co_await audit(scope, kRejected, request.action_id, nullptr, nullptr, "stale_document_hash");
    co_return fail(OrvaneError::validation("UI action document hash is stale"));
  }
  const std::string action_id(chat::trim(request.action_id));
  const auto* found = find_ui_action(artifact.document, action_id);
  if (!found) {
    co_await audit(scope, kRejected, action_id, nullptr, nullptr, "forged_action_id");
    co_return fail(OrvaneError::security_violation("UI action is not present in persisted artifact"));
  }
  // Copied from the stored document, so the capability, version and schema hash used below come
  // from there and not from the request.
  const contracts::generative_ui::UiActionV1 action = *found;
  // Both optionals must hold a value here because the binding below dereferences them.
  if (!action.capability_version) co_return fail(OrvaneError::validation("persisted UI action has no capability version"));
  if (!action.schema_hash) co_return fail(OrvaneError::validation("persisted UI action has no schema hash"));
  const std::string* capability = &action.capability_id;

  std::string node_id = action.capability_id;
  auto node = co_await registry.get_capability_node(std::move(node_id));
  // The node is needed again later for its input schema, so its presence is settled here.
  if (!node || !node->availability.is_available()) {
    co_await audit(scope, kRejected, action.id, capability, nullptr, "capability_offline");
    co_return fail(OrvaneError::runtime_unavailable("capability_offline"));
  }
  tools::capability::ToolCapabilityBindingV1 binding{action.capability_id, *action.capability_version,
                                                     *action.schema_hash};
  auto validated = co_await registry.validate_capability_binding(std::move(binding));
  if (!validated) {
    // The audit row and the error text tell an offline capability from an invalid binding; the
    // error kind is validation in both cases.
    const std::string_view reason = validated.error().kind() == OrvaneError::Kind::RuntimeUnavailable
                                        ? "capability_offline"
                                        : "capability_binding_invalid";
    co_await audit(scope, kRejected, action.id, capability, nullptr, reason);
    co_return fail(OrvaneError::validation(std::string(reason)));
  }
  if (auto valid = validate_ui_action_input(node->input_schema, request.input); !valid) {
    co_await audit(scope, kRejected, action.id, capability, nullptr, "input_schema_invalid");
    co_return fail(OrvaneError::validation("UI action input does not match capability schema"));
  }
  std::string tool_id = validated->runtime_tool_id;
  auto tool = co_await registry.get(tool_id);
  if (!tool) co_return fail(std::move(tool.error()));
  if (!*tool) {
    co_await audit(scope, kRejected, action.id, capability, nullptr, "capability_offline");
    co_return fail(OrvaneError::runtime_unavailable("capability_offline"));
  }

  // UI actions always run in the default mode, whatever the chat setting.
  const tools::permission::ToolPermissionPolicy policy{
      true, validated->requires_approval || action.requires_confirmation, (*tool)->category};
  // Either side can ask for approval: a binding that does not require it combined with an action
  // that requires confirmation still sets the policy's approval flag.
  const auto decision = tools::permission::decide_tool_permission(policy, chat::ChatPermissionMode::Default);
  // One fresh id per run links its later audit rows, the approval request and the tool call. Rows
  // written before this point carry a null call id.
  const std::string call_id = util::new_uuid_v4();
  // Written before the decision is acted on, with the decision itself as the status, so a denied
  // run leaves this row followed by a rejected one.
  co_await audit(scope, "ui.action.requested", action.id, capability, &call_id, tools::permission::as_str(decision));
  if (decision == ToolPermissionDecision::Deny) {
    co_await audit(scope, kRejected, action.id, capability, &call_id, "permission_denied");
    co_return fail(OrvaneError::security_violation("UI action denied by permission policy"));
  }
  if (decision == ToolPermissionDecision::Ask) {
    // The call id makes the key distinct per run, so two pending runs of the same artifact do not
    // share an approval entry.
    const std::string key = "ui-action:" + artifact.id + ":" + call_id;
    auto approval = co_await wait_for_approval(app, approvals, key, call_id, tool_id, request.input, limits.approval_wait);
    // Only Approved leaves the switch and reaches the tool; the other outcomes return from here.
    switch (approval.outcome) {
      case Approval::Outcome::TimedOut:
        co_await audit(scope, kRejected, action.id, capability, &call_id, "approval_timeout");
        co_return fail(OrvaneError::timeout("UI action approval timed out"));
      case Approval::Outcome::Closed:
        co_return fail(OrvaneError::internal("UI action approval channel closed"));
      case Approval::Outcome::Rejected:
        co_await audit(scope, kRejected, action.id, capability, &call_id, "user_rejected");
        co_return rejected_result(artifact, call_id);
      case Approval::Outcome::Approved:
        co_await audit(scope, "ui.action.approved", action.id, capability, &call_id, "user_approved");
        break;
    }
  }

  auto running = registry.execute(tool_id, call_id, request.input);
  auto executed = co_await runtime::with_timeout(std::move(running), limits.tool_limit);
  // Three levels are unpacked in turn: no outer value is the time-out, an inner error means the
  // registry could not run the tool, and otherwise the tool's own success flag decides.
  if (!executed) {
    co_await audit(scope, "ui.action.failed", action.id, capability, &call_id, "execution_timeout");
    co_return fail(OrvaneError::timeout("UI action execution timed out"));
  }
  if (!*executed) {
    co_await audit(scope, "ui.action.failed", action.id, capability, &call_id, "registry_execution_failed");
    co_return fail(OrvaneError::internal("UI action registry execution failed"));
  }
  const tools::ToolResult& result = **executed;
  const std::string_view status = result.success ? "completed" : "failed";
  co_await audit(scope, result.success ? "ui.action.completed" : "ui.action.failed", action.id, capability, &call_id,
                 status);
  // A tool that reports failure after gathering two evidence items yields status "failed",
  // evidence count 2 and error code "tool_execution_failed"; its duration and counts are kept.
  co_return UiActionExecuteResultV1{std::string(status),
                                    result.success,
                                    artifact.execution_id,
                                    call_id,
                                    result.duration_ms,
                                    result.evidence.size(),
                                    result.artifacts.size(),
                                    result.limitations.size(),
                                    result.success ? std::nullopt : std::optional<std::string>("tool_execution_failed")};
}

}  // namespace orvane::generative_ui::artifacts
