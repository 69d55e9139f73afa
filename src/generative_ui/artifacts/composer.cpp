/*
 * Turns a stored assistant message into a generated UI document in two phases. The command phase
 * gathers a ComposeSource, which holds the ids, the redacted summary and the verdict, then stores
 * a placeholder under a fresh artifact id. The background phase carries that same id and source
 * through prompt, model answer and checks, and writes its outcome over the placeholder. Rows of
 * both phases are built by artifact_row_for_document, so placeholders pass the same document rules
 * as model output. Background failures become a short code on the artifact, in the audit log and
 * in the change event, because no caller is left to receive an error.
 */
#include "generative_ui/artifacts/composer.hpp"

#include <array>

#include "chat/text.hpp"
#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/artifacts/action_execution.hpp"
#include "generative_ui/patch.hpp"
#include "generative_ui/validation.hpp"
#include "io/redaction.hpp"
#include "llm/json_output.hpp"
#include "llm/llm_gateway.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "storage/sqlite.hpp"
#include "tools/registry/tool_registry.hpp"
#include "util/compact_json.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/json_write.hpp"

namespace orvane::generative_ui::artifacts {

namespace {

namespace gui = contracts::generative_ui;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "orvane::generative_ui";
constexpr std::string_view kChangedEvent = "ui-artifact:changed";
constexpr std::string_view kFeature = "generative_ui_composer_v1";
constexpr std::size_t kSummaryChars = 4000;
constexpr std::size_t kTitleChars = 160;

// The shell is given ordered JSON, so the payload is converted through its text. Json sorts its
// keys, so the event's fields come out alphabetically whatever order the caller wrote them in.
void emit_changed(platform::Shell& app, const Json& payload) {
  app.emit(kChangedEvent, nlohmann::ordered_json::parse(payload.dump()));
}

// Filled by column position from the message query below; the order in its SELECT and in its row
// callback must change together.
struct MessageRow {
  std::string content;
  std::optional<std::string> metadata;
  std::string role;
};

struct RunRow {
  std::string id;
  std::string status;
};

}  // namespace

nlohmann::ordered_json compose_result_json(const UiComposeForMessageResultV1& result) {
  nlohmann::ordered_json out;
  out["eligible"] = result.eligible;
  out["reason"] = result.reason;
  // An absent artifact is written as an explicit null, so the key is present either way. The cast
  // gives both branches of the conditional the same type.
  out["artifact"] = result.artifact ? artifact_json(*result.artifact) : nlohmann::ordered_json(nullptr);
  return out;
}

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// prompt merely asks for these rules; compose_document checks the answer afterwards.
const std::string& composer_system_prompt() {
  static const std::string prompt =
      "\n"
      "You compose a UiDocumentV1 JSON object from an already-completed task result.\n"
      "Use only the documented component variants and exact property schemas.\n"
      "Never emit HTML, JavaScript, React, iframe, URL, local path, shell command, or tool call.\n"
      "Keep the document under 200 nodes, 12 levels, and 512 KiB.\n"
      "Bindings contain only id, JSON schema, sensitivity, and host-supplied dataRef.\n"
      "Never place actual data values inline in the document. Use ActionBar only for capability IDs supplied\n"
      "by the host. An action is a request for the host permission pipeline, never proof\n"
      "that an action ran or permission was granted. Do not invent capabilities.\n"
      "Every ActionBar action must copy capabilityId, capabilityVersion, and schemaHash exactly from the\n"
      "host action catalog. Never invent or alter any of those fields.\n"
      "Return exactly one JSON object with: eligible (boolean), title (string), summary (string or null),\n"
      "and document (UiDocumentV1 or null). If the result does not benefit from an interactive workspace,\n"
      "set eligible=false and document=null.\n";
  return prompt;
}

// True for two lines with at least two '|' each, or for long text with two headings, eight
// non-empty lines and 400 characters. A table's header "| a | b |" and its separator "|---|---|"
// already make two such lines and suffice. Heading lines count as non-empty, so two headings need
// six more lines.
bool content_has_workspace_structure(std::string_view text) {
  std::size_t non_empty = 0, tables = 0, headings = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // The last line may lack a newline: `end` is then npos, the rest of the text is the line and
    // the loop breaks below. Text that ends in a newline adds no extra empty line, because `start`
    // then equals the size.
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!chat::trim(line).empty()) ++non_empty;
    if (std::count(line.begin(), line.end(), '|') >= 2) ++tables;
    if (chat::trim_start(line).starts_with('#')) ++headings;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (tables >= 2) return true;
  return headings >= 2 && non_empty >= 8 && chat::count_scalars(text) >= 400;
}

// The camelCase key is consulted only when the snake_case one is absent. A present "execution_id"
// of the wrong type ends the search: {"execution_id": null, "executionId": "r1"} gives nullopt.
std::optional<std::string> metadata_execution_id(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("execution_id");
  if (it == metadata->end()) it = metadata->find("executionId");
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A document of one root summary node. It has to satisfy validate_ui_document as well, or neither
// the draft nor the failed artifact could be built.
gui::UiDocumentV1 composer_placeholder_document(std::string body) {
  gui::UiDocumentV1 document;
  document.root.id = "root";
  document.root.component = gui::SummaryProps{"Orvane Workspace", std::move(body)};
  return document;
}

// Validates and hashes before building, so a returned row has a checked document whose hash and
// JSON text come from the same object. The title is trimmed before it is cut, so leading blanks do
// not use up its 160 characters. The row is filled by position, and the nullopt stands where
// create_artifact puts the workflow id.
Result<storage::write_actor::UiArtifactRow> artifact_row_for_document(std::string artifact_id, const Owner& owner,
                                                                      const ComposeSource& source,
                                                                      std::string_view title,
                                                                      std::optional<std::string> summary,
                                                                      gui::UiArtifactStatus status,
                                                                      std::int64_t sequence,
                                                                      const gui::UiDocumentV1& document) {
  if (auto valid = validate_ui_document(document); !valid) return fail(valid.error());
  auto hash = hash_ui_document(document);
  if (!hash) return fail(hash.error());
  return storage::write_actor::UiArtifactRow{std::move(artifact_id),
                                             owner,
                                             source.session_id,
                                             source.message_id,
                                             source.execution_id,
                                             std::nullopt,
                                             1,
                                             std::string(util::utf8_prefix(chat::trim(title), kTitleChars)),
                                             std::move(summary),
                                             std::string(status_name(status)),
                                             sequence,
                                             std::move(*hash),
                                             gui::to_json_text(document)};
}

// Redacts the summary itself, so the prompt does not depend on the caller having done it. The
// catalog entries carry the id, version and schema hash that the system prompt tells the model to
// copy exactly; an empty catalog is sent as [].
Result<std::string> composer_user_prompt(std::string_view summary,
                                         const std::vector<tools::capability::ExecutableToolNodeV1>& catalog) {
  Json entries = Json::array();
  for (const auto& node : catalog)
    entries.push_back(Json{{"capabilityId", node.capability_id},
                           {"capabilityVersion", node.capability_version},
                           {"inputSchema", node.input_schema},
                           {"requiresConfirmation", node.safety.requires_approval},
                           {"schemaHash", node.schema_hash},
                           {"title", node.title}});
  return "Completed task summary (already redacted by host):\n" + io::redaction::redact_sensitive_text(summary) +
         "\n\nHost action catalog:\n" + util::compact_json(entries);
}

// Gathers the facts and decides without asking the model. A missing message, a role other than
// assistant or a failed query is an error; a message that merely does not qualify is a success
// with eligible=false and a reason. Both ids are trimmed first, and the trimmed forms are used
// from here on.
runtime::Task<Result<ComposeSource>> compose_source_for_message(storage::StorageEngine& storage, Owner owner,
                                                               std::string session_id, std::string message_id) {
  ComposeSource source;
  source.session_id = std::string(chat::trim(session_id));
  source.message_id = std::string(chat::trim(message_id));

  constexpr std::string_view message_sql =
      "SELECT m.content, m.metadata, m.role FROM chat_messages m JOIN chat_sessions s ON s.id = m.session_id "
      "WHERE m.id = ? AND m.session_id = ? AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?) LIMIT 1";
  std::vector<Json> message_params{Json(source.message_id), Json(source.session_id), util::or_null(owner), util::or_null(owner)};
  auto messages = co_await storage::query_rows(storage.pool(), message_sql, std::move(message_params),
                                               [](storage::sqlite::Statement& s) {
                                                 return MessageRow{s.column_text(0), s.column_optional_text(1),
                                                                   s.column_text(2)};
                                               });
  if (!messages) co_return fail(std::move(messages.error()));
  if (messages->empty()) co_return fail(OrvaneError::validation("assistant message not found in owned session"));
  const MessageRow& message = messages->front();
  if (message.role != "assistant") co_return fail(OrvaneError::validation("UI composer only accepts assistant messages"));

  std::optional<Json> metadata;
  if (message.metadata) {
    // The `false` turns off exceptions, so malformed metadata yields a discarded value and is
    // treated as absent. The run can still be found through its link to the message.
    Json parsed = Json::parse(*message.metadata, nullptr, false);
    if (!parsed.is_discarded()) metadata = std::move(parsed);
  }
  const auto named_run = metadata_execution_id(metadata);

  // A run matches by its own link to the message or by the id named in the metadata. The linked
  // run sorts first even when the other is newer; created_at decides only between equals. With no
  // named id the comparison is against NULL and matches nothing. The message id is bound a second
  // time, last, for the ORDER BY.
  constexpr std::string_view run_sql =
      "SELECT r.id, r.status FROM agent_runs r JOIN agent_sessions a ON a.id = r.agent_session_id "
      "JOIN chat_sessions s ON s.id = a.chat_session_id WHERE a.chat_session_id = ? "
      "AND (r.assistant_message_id = ? OR r.id = ?) AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?) "
      "ORDER BY CASE WHEN r.assistant_message_id = ? THEN 0 ELSE 1 END, r.created_at DESC LIMIT 1";
  std::vector<Json> run_params{Json(source.session_id), Json(source.message_id), util::or_null(named_run),
                               util::or_null(owner),            util::or_null(owner),           Json(source.message_id)};
  auto runs = co_await storage::query_rows(storage.pool(), run_sql, std::move(run_params),
                                           [](storage::sqlite::Statement& s) {
                                             return RunRow{s.column_text(0), s.column_text(1)};
                                           });
  if (!runs) co_return fail(std::move(runs.error()));

  std::int64_t activity = 0;
  if (!runs->empty()) {
    source.execution_id = runs->front().id;
    // The run id may be stored in the audit detail under either spelling, so it is bound twice.
    // Any count above zero lets a plain-looking answer qualify below.
    constexpr std::string_view audit_sql =
        "SELECT COUNT(*) FROM audit_log WHERE action LIKE 'agent.%' AND "
        "(json_extract(detail, '$.execution_id') = ? OR json_extract(detail, '$.executionId') = ?)";
    std::vector<Json> audit_params{Json(*source.execution_id), Json(*source.execution_id)};
    auto counted = co_await storage::query_count(storage.pool(), audit_sql, std::move(audit_params));
    if (!counted) co_return fail(std::move(counted.error()));
    activity = *counted;
  }

  // Redaction comes before the cut: cutting first could split a sensitive value and leave a piece
  // that redaction no longer recognises. The structure test below sees this shortened text, so a
  // table beyond the first 4000 characters does not count.
  auto redacted = io::redaction::redact_sensitive_text(chat::trim(message.content));
  source.summary = std::string(util::utf8_prefix(redacted, kSummaryChars));
  // The first matching case gives the reason, so an unfinished run is turned away even if its text
  // has tables. Failed and aborted runs count as finished and can still qualify.
  if (runs->empty()) {
    source.reason = "no_execution";
  } else if (const auto& status = runs->front().status; status != "failed" && status != "settled" && status != "aborted") {
    source.reason = "execution_not_terminal";
  } else if (content_has_workspace_structure(source.summary) || activity > 0) {
    source.reason = "eligible_scheduled";
    source.eligible = true;
  } else {
    source.reason = "plain_text_response";
  }
  co_return source;
}

// On success the output is marked eligible and holds a document that passed both checks.
// compose_artifact_background relies on this when it dereferences the document without testing it.
runtime::Task<Result<UiComposerOutputV1>> compose_document(llm::LlmGateway& gateway,
                                                           tools::registry::ToolRegistry& registry,
                                                           ComposeSource source) {
  auto nodes = co_await registry.list_capability_nodes();
  if (!nodes) co_return fail(std::move(nodes.error()));
  std::vector<tools::capability::ExecutableToolNodeV1> available;
  // Unavailable capabilities are left out of the prompt, so the model is not offered an action
  // that cannot run now.
  for (const auto& node : *nodes)
    if (node.availability.is_available()) available.push_back(node);
  auto prompt = composer_user_prompt(source.summary, available);
  if (!prompt) co_return fail(std::move(prompt.error()));

  llm::CompletionParams params;
  params.messages.push_back(llm::LlmMessage{.role = "system", .content = composer_system_prompt()});
  params.messages.push_back(llm::LlmMessage{.role = "user", .content = std::move(*prompt)});
  params.metadata = llm::Metadata{{"feature", std::string(kFeature)}};
  params.temperature = 0.0f;
  params.max_tokens = 6000;
  params.response_format = llm::json_output::json_object_response_format();
  auto completion = co_await gateway.complete_raw(std::move(params));
  if (!completion) co_return fail(std::move(completion.error()));
  auto output = llm::json_output::parse_json_object_response<UiComposerOutputV1>(*completion, read_composer_output);
  if (!output) co_return fail(std::move(output.error()));

  // The message already qualified by the fixed rules, so a refusal by the model is an error. The
  // artifact then ends as failed with "composer_failed" and is not removed.
  if (!output->eligible) co_return fail(OrvaneError::validation("composer declined deterministic eligible task"));
  if (!output->document) co_return fail(OrvaneError::validation("composer returned eligible without document"));
  if (auto valid = validate_ui_document(*output->document); !valid) co_return fail(valid.error());
  if (auto valid = validate_document_action_catalog(*output->document, *nodes); !valid) co_return fail(valid.error());
  co_return std::move(*output);
}

// Tries each step regardless of the one before: if the row cannot be built or written, the audit
// entry and the event are still attempted. The results are dropped because this runs at the end of
// a detached task. The failure code also takes the place of the artifact's summary.
runtime::Task<void> write_compose_failure(platform::Shell& app, storage::StorageEngine& storage,
                                          std::string artifact_id, Owner owner, ComposeSource source,
                                          std::string failure_code) {
  auto placeholder = composer_placeholder_document("工作台生成失败，原始任务结果仍可正常使用");
  auto row = artifact_row_for_document(artifact_id, owner, source, "工作台不可用", failure_code,
                                       gui::UiArtifactStatus::Failed, 1, placeholder);
  if (row) {
    auto written = co_await write_artifact(storage, std::move(*row));
    (void)written;
  }
  Json detail{{"artifact_id", artifact_id},
              {"execution_id", util::or_null(source.execution_id)},
              {"session_id", source.session_id},
              {"status", "failed"},
              {"error_code", failure_code}};
  std::string action = "ui.composer.failed";
  auto audited = co_await write_ui_audit(storage, std::move(action), std::move(detail));
  (void)audited;
  // Sent after the write attempt, so a listener that reloads the artifact on this event finds the
  // failed state if the write succeeded.
  emit_changed(app, Json{{"artifactId", artifact_id},
                         {"errorCode", failure_code},
                         {"sessionId", source.session_id},
                         {"status", "failed"}});
}

// The shared pointers are taken by value, so the coroutine keeps storage, gateway and registry
// alive after the command has returned. `app` is a plain reference and must outlive the task. A
// failing step sets `failure` and falls through to the call at the end; success returns before it.
runtime::Task<void> compose_artifact_background(platform::Shell& app, std::shared_ptr<storage::StorageEngine> storage,
                                                std::shared_ptr<llm::LlmGateway> gateway,
                                                std::shared_ptr<tools::registry::ToolRegistry> registry,
                                                std::string artifact_id, Owner owner, ComposeSource source) {
  std::string failure;
  auto composed = co_await compose_document(*gateway, *registry, source);
  if (!composed) {
    // The error text goes to the log, redacted; the artifact, audit entry and event get just the
    // short code.
    logging::warn(kTarget, "UI composer failed without affecting assistant response",
                  {{"error", io::redaction::redact_sensitive_text(composed.error().display())}});
    failure = "composer_failed";
  } else {
    std::optional<std::string> summary;
    if (composed->summary) summary = io::redaction::redact_sensitive_text(*composed->summary);
    auto row = artifact_row_for_document(artifact_id, owner, source, composed->title, std::move(summary),
                                         gui::UiArtifactStatus::Ready, 1, *composed->document);
    if (!row) {
      failure = "composer_validation_failed";
    } else {
      // Copied because the next statement moves the row away, while the audit entry and the event
      // still need the hash.
      const std::string hash = row->document_hash;
      auto written = co_await write_artifact(*storage, std::move(*row));
      if (!written) {
        logging::warn(kTarget, "UI composer artifact write failed",
                      {{"error", io::redaction::redact_sensitive_text(written.error().display())}});
        failure = "composer_write_failed";
      } else {
        Json detail{{"artifact_id", artifact_id},
                    {"execution_id", util::or_null(source.execution_id)},
                    {"session_id", source.session_id},
                    {"document_hash", hash},
                    {"status", "ready"}};
        std::string action = "ui.composer.completed";
        auto audited = co_await write_ui_audit(*storage, std::move(action), std::move(detail));
        (void)audited;
        emit_changed(app, Json{{"artifactId", artifact_id},
                               {"documentHash", hash},
                               {"sessionId", source.session_id},
                               {"status", "ready"}});
        co_return;
      }
    }
  }
  co_await write_compose_failure(app, *storage, std::move(artifact_id), std::move(owner), std::move(source),
                                 std::move(failure));
}

// Returns without waiting for the model: the caller gets the draft and learns the outcome from the
// change event. A message that does not qualify is a normal result with its reason, and no
// artifact is created for it.
runtime::Task<FaultOr<UiComposeForMessageResultV1>> ui_compose_for_message(
    platform::Shell& app, runtime::Runtime& runtime, std::shared_ptr<storage::StorageEngine> storage, Owner owner,
    std::shared_ptr<llm::LlmGateway> gateway, std::shared_ptr<tools::registry::ToolRegistry> registry,
    UiComposeForMessageRequestV1 request) {
  auto source = co_await compose_source_for_message(*storage, owner, std::move(request.session_id),
                                                    std::move(request.message_id));
  if (!source) co_return std::unexpected(fault(std::move(source.error()), "ui_compose.source"));
  if (!source->eligible) co_return UiComposeForMessageResultV1{false, source->reason, std::nullopt};

  auto artifact_id = util::new_uuid_v4();
  auto placeholder = composer_placeholder_document("正在准备专用工作台");
  // The draft has sequence 0 and both background outcomes have 1, so the replacement is numbered
  // after the row it overwrites.
  auto row = artifact_row_for_document(artifact_id, owner, *source, "专用工作台", std::string("composer_pending"),
                                       gui::UiArtifactStatus::Draft, 0, placeholder);
  if (!row) co_return std::unexpected(fault(std::move(row.error()), "ui_compose.draft"));
  if (auto written = co_await write_artifact(*storage, std::move(*row)); !written)
    co_return std::unexpected(fault(std::move(written.error()), "ui_compose.draft.write"));
  // Read before the background task starts, so the returned artifact is the draft and cannot
  // already be the finished version.
  auto draft = co_await get_artifact(*storage, artifact_id, owner);
  if (!draft) co_return std::unexpected(fault(std::move(draft.error()), "ui_compose.draft.read"));

  // Started once the draft is stored, so the task's write cannot be overtaken by the draft's. The
  // id, owner and source are passed as copies, because this frame can end while the task is still
  // running.
  runtime.spawn(compose_artifact_background(app, storage, std::move(gateway), std::move(registry), artifact_id, owner,
                                            *source));
  co_return UiComposeForMessageResultV1{true, "eligible_scheduled", std::move(*draft)};
}

}  // namespace orvane::generative_ui::artifacts
