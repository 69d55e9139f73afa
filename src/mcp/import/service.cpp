/*
 * Turns a JSON or file request into a validated preview and later applies it server by server.
 * Preparation parses the text, checks its plugin ids against the stored rows and parks the servers
 * in pending_ under the preview id; apply and discard both take the entry out. An apply stages
 * literal credentials first, then writes a draft or needs_config row, or activates the server
 * through the manager and writes the row between prepare and commit. Failures undo earlier steps:
 * staged credentials go, a prepared activation is rolled back, a written row is restored. Replaced
 * credentials are cleaned up last, once the new row stands.
 */
#include "mcp/import/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <system_error>

#include "mcp/import/transaction.hpp"
#include "mcp/manager.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"
#include "util/file_read.hpp"
#include "util/path_text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::mcp::import {

namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace wa = storage::write_actor;
using contracts::desktop_fault::DesktopErrorCode;

std::unexpected<McpFailureV1> refuse_import(std::string kind) { return std::unexpected(McpFailureV1::security(std::move(kind))); }

std::unexpected<OrvaneError> bad_request(std::string text) {
  return std::unexpected(OrvaneError::invalid_input(std::move(text)));
}

// Absent and null both count as a missing field, while a value of another type gets its own
// message. An empty string passes.
Result<std::string> string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return bad_request("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return bad_request("invalid type: expected a string for `" + std::string(key) + "`");
  return it->get<std::string>();
}

// The text of `kind` selects the variant alternative, and fields of the other kind are ignored.
// Paths are taken as written here; read_source checks that they are absolute.
Result<McpConfigImportSource> read_source_value(const json& value) {
  if (!value.is_object()) return bad_request("invalid type: expected struct McpConfigImportSource");
  auto kind = string_member(value, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == "json") {
    auto text = string_member(value, "mcpJson");
    if (!text) return std::unexpected(std::move(text.error()));
    JsonImportSource source{std::move(*text), std::nullopt};
    // A null `baseDir` means the same as none, but a wrong type is refused rather than dropped.
    if (auto base = value.find("baseDir"); base != value.end() && !base->is_null()) {
      if (!base->is_string()) return bad_request("invalid type: expected a string for `baseDir`");
      source.base_dir = base->get<std::string>();
    }
    return source;
  }
  if (*kind == "file") {
    auto path = string_member(value, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    return FileImportSource{std::move(*path)};
  }
  return bad_request("unknown variant `" + *kind + "`, expected `json` or `file`");
}

// The wall-clock expiry shown in the preview. Enforcement uses the deadline kept in pending_, so a
// change of the system clock alters what is shown, not when the preview lapses.
std::uint64_t wall_expiry_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before the epoch gives a negative count, which would wrap to a huge value
  // in the unsigned cast below.
  if (now_ms <= 0) return 0;
  // The same 600 s as kPreviewLifetime, in milliseconds; the two must change together or the shown
  // expiry drifts from the enforced one.
  constexpr std::uint64_t kLifetimeMs = 600000;
  const auto now = static_cast<std::uint64_t>(now_ms);
  // The test subtracts from the maximum so that it cannot overflow itself. A now of 1000000 gives
  // 1600000; a value within the last 600000 of the range gives the maximum.
  return now > std::numeric_limits<std::uint64_t>::max() - kLifetimeMs ? std::numeric_limits<std::uint64_t>::max()
                                                                       : now + kLifetimeMs;
}

// Runs on the blocking pool: the size first, so an oversized file is never read.
runtime::Task<Checked<std::string>> read_config_file(std::string path) {
  // With an error code, a missing or inaccessible file comes back as a refusal instead of an
  // exception.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) co_return refuse_import("config_file_unreadable");
  if (size > kMaxDocumentBytes) co_return refuse_import("config_too_large");
  auto bytes = util::read_whole_file(path);
  if (!bytes) co_return refuse_import("config_file_unreadable");
  // The file can grow between the size query and the read, so the bytes actually obtained are
  // measured again. A document of exactly kMaxDocumentBytes passes both checks.
  if (bytes->size() > kMaxDocumentBytes) co_return refuse_import("config_too_large");
  co_return std::move(*bytes);
}

McpServerApplyResult outcome(const std::string& plugin_id, McpServerApplyStatus status, std::uint32_t tools,
                             std::optional<McpFailureV1> failure) {
  return {plugin_id, status, tools, std::move(failure)};
}

// Judges by the stored status, not by asking the manager. This answer decides whether a failed
// import must leave the old configuration in place.
bool was_enabled(const std::optional<ExistingConfig>& existing) {
  return existing && existing->launch.status == "enabled";
}

}  // namespace

Result<McpConfigPrepareImportRequest> read_prepare_request(const json& value) {
  if (!value.is_object()) return bad_request("invalid type: expected struct McpConfigPrepareImportRequest");
  auto source = value.find("source");
  if (source == value.end() || source->is_null()) return bad_request("missing field `source`");
  auto read = read_source_value(*source);
  if (!read) return std::unexpected(std::move(read.error()));
  auto origin = string_member(value, "origin");
  if (!origin) return std::unexpected(std::move(origin.error()));
  // The spelling must match exactly. After this check the conditional below can treat whatever is
  // not "agent" as "plugin".
  if (*origin != "plugin" && *origin != "agent")
    return bad_request("unknown variant `" + *origin + "`, expected `plugin` or `agent`");
  return McpConfigPrepareImportRequest{std::move(*read),
                                       *origin == "agent" ? McpConfigImportOrigin::Agent : McpConfigImportOrigin::Plugin};
}

// The ordered variant keeps the keys in the order written here, where plain json would sort them.
nlohmann::ordered_json to_json(const McpConfigImportPreview& preview) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& s : preview.servers) {
    // A braced list becomes a JSON object when its elements are pairs that start with a string, so
    // an entry added here needs its key first.
    servers.push_back({{"pluginId", s.plugin_id},
                       {"serverName", s.server_name},
                       {"transport", s.transport},
                       {"missingCredentialNames", s.missing_credential_names},
                       {"replacesExistingPlugin", s.replaces_existing_plugin},
                       {"explicitDependencyOverrides", s.explicit_dependency_overrides},
                       {"disabled", s.disabled},
                       {"autoConnect", s.auto_connect},
                       {"launch", s.launch}});
  }
  return {{"previewId", preview.preview_id},
          {"expiresAtUnixMs", preview.expires_at_unix_ms},
          {"servers", std::move(servers)}};
}

McpConfigImportService::McpConfigImportService(std::shared_ptr<storage::StorageEngine> storage,
                                               std::shared_ptr<SharedMcpManager> manager,
                                               std::shared_ptr<secret_store::McpSecretStore> secrets,
                                               asio::any_io_executor blocking, Clock clock)
    : storage_(std::move(storage)),
      manager_(std::move(manager)),
      secrets_(std::move(secrets)),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)) {}

// Yields the document text and the folder that goes with it. Inline JSON may have no folder; a
// file has its parent, so /a/b/mcp.json gives /a/b.
runtime::Task<Checked<std::pair<std::string, std::optional<fs::path>>>> McpConfigImportService::read_source(
    McpConfigImportSource source) {
  using Source = std::pair<std::string, std::optional<fs::path>>;
  if (auto* text = std::get_if<JsonImportSource>(&source)) {
    // Inline text obeys the same limit as a file and is refused before it reaches the parser.
    if (text->mcp_json.size() > kMaxDocumentBytes) co_return refuse_import("config_too_large");
    std::optional<fs::path> base;
    if (text->base_dir) {
      // A relative folder would depend on the working directory of the process, so it is refused
      // instead of resolved.
      if (!util::is_absolute_path_text(*text->base_dir)) co_return refuse_import("relative_base_dir");
      base = fs::path(*text->base_dir);
    }
    co_return Source{std::move(text->mcp_json), std::move(base)};
  }
  auto& file = std::get<FileImportSource>(source);
  if (!util::is_absolute_path_text(file.path)) co_return refuse_import("relative_config_path");
  // The read runs on the blocking executor so that disk waits do not hold up this coroutine's own.
  // The tuple form delivers an escaped exception as a value instead of rethrowing it here.
  auto reading = asio::co_spawn(blocking_, read_config_file(file.path), asio::as_tuple(asio::use_awaitable));
  auto [error, bytes] = co_await std::move(reading);
  // Two layers of failure: `error` is an exception that left the reading task, `bytes` carries the
  // refusal it returned itself.
  if (error) co_return refuse_import("config_file_unreadable");
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!util::is_valid_utf8(*bytes)) co_return refuse_import("config_not_utf8");
  // The directory as the request wrote it: no canonicalisation, no links followed.
  co_return Source{std::move(*bytes), fs::path(file.path).parent_path()};
}

// One refused server refuses the whole document, and nothing enters pending_ until the last one
// has passed.
runtime::Task<Checked<McpConfigImportPreview>> McpConfigImportService::prepare_import(
    McpConfigPrepareImportRequest request) {
  auto reading = read_source(std::move(request.source));
  auto source = co_await std::move(reading);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto parsed = parse_import_document(source->first, request.origin == McpConfigImportOrigin::Agent, source->second);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));

  for (auto& server : *parsed) {
    // Reserved ids are turned away before the database is asked, whether or not a row exists for
    // them.
    if (is_reserved_plugin_id(server.plugin_id)) co_return refuse_import("managed_identity_reserved");
    auto loading = load_existing_config(storage_->pool(), server.plugin_id);
    auto existing = co_await std::move(loading);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (!*existing) continue;
    // Rows from these two sources belong to the application's managed plugins, so an import may
    // not overwrite them even when the id itself is not reserved.
    if ((*existing)->source_kind == "managed_browser" || (*existing)->source_kind == "bundle")
      co_return refuse_import("managed_identity_reserved");
    server.replaces_existing_plugin = true;
  }

  McpConfigImportPreview preview{util::new_uuid_v4(), wall_expiry_ms(), {}};
  // The preview copies what it needs from the parsed servers and must be built before they are
  // moved into pending_ below.
  for (const auto& server : *parsed) {
    preview.servers.push_back({server.plugin_id, server.server_name, std::string(transport_name(server.transport)),
                               server.missing_credential_names, server.replaces_existing_plugin,
                               server.explicit_dependency_overrides, server.disabled, server.auto_connect,
                               launch_summary(server)});
  }
  // Taken after the file and database work, so the lock covers just the handling of the map.
  auto guard = co_await pending_lock_.lock();
  const auto now = clock_();
  // Sweeping before the count lets abandoned previews give up their places. The deadline itself
  // counts as expired: a preview stored at 0 s is erased by a prepare at 600 s.
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires_at <= now; });
  // With 8 live previews a ninth is refused; no older one is pushed out to make room.
  if (pending_.size() >= kMaxPendingPreviews) co_return refuse_import("too_many_pending_previews");
  pending_.emplace(preview.preview_id, PendingPreview{std::move(*parsed), now + kPreviewLifetime});
  co_return preview;
}

// Returns false when the id is unknown, already applied or already swept. An expired entry that no
// prepare has swept yet still counts as discarded.
runtime::Task<bool> McpConfigImportService::discard_import(std::string preview_id) {
  auto guard = co_await pending_lock_.lock();
  co_return pending_.erase(preview_id) > 0;
}

// The outer error means that the apply did not run or broke off. Failures of single servers are
// reported inside the returned list.
runtime::Task<Checked<std::vector<McpServerApplyResult>>> McpConfigImportService::apply_import(std::string preview_id) {
  std::optional<PendingPreview> taken;
  {
    // Finding and erasing under one lock lets just one of two concurrent applies win the id. The
    // scope ends here so that the long apply does not block other previews.
    auto guard = co_await pending_lock_.lock();
    if (auto it = pending_.find(preview_id); it != pending_.end()) {
      taken = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!taken) co_return refuse_import("preview_missing_or_consumed");
  // Checked after the removal, so an expired preview is used up as well: a second attempt gets
  // preview_missing_or_consumed.
  if (taken->expires_at <= clock_()) co_return refuse_import("preview_expired");

  // A task of its own that keeps the service alive; its end without a result
  // is a failure of the apply, not of the caller.
  auto executor = co_await asio::this_coro::executor;
  // Needs the service to be owned by a shared_ptr; otherwise this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  auto applying =
      asio::co_spawn(executor, apply_all(self, std::move(taken->servers)), asio::as_tuple(asio::use_awaitable));
  auto [error, results] = co_await std::move(applying);
  if (error) co_return std::unexpected(McpFailureV1::make(DesktopErrorCode::Mcp6003, "apply", "apply_task_failed", true));
  co_return std::move(results);
}

// Static, with the owner passed by value, so that the reference lives in the coroutine's own frame
// for as long as the task runs.
runtime::Task<std::vector<McpServerApplyResult>> McpConfigImportService::apply_all(
    std::shared_ptr<McpConfigImportService> self, std::vector<ParsedServer> servers) {
  std::vector<McpServerApplyResult> results;
  results.reserve(servers.size());
  // Servers run one after another and the results keep their order. A server that returns a failed
  // result does not stop those after it.
  for (auto& server : servers) {
    auto applying = self->apply_server(std::move(server));
    results.push_back(co_await std::move(applying));
  }
  co_return results;
}

// Holds the lifecycle lock until the result is ready, across the helpers it awaits. The manager's
// mutex is taken inside it by activate and finish_non_active_apply; code that needs both must keep
// that order or risk a deadlock.
runtime::Task<McpServerApplyResult> McpConfigImportService::apply_server(ParsedServer server) {
  auto lifecycle = co_await plugin_lifecycle_lock().lock();
  // A copy, because the server is moved into `apply` further down while the id is still needed.
  const std::string id = server.plugin_id;
  // Read again instead of relying on the preview, since the row may have changed while the user
  // was deciding.
  auto loading = load_existing_config(storage_->pool(), id);
  auto existing = co_await std::move(loading);
  if (!existing) co_return failed_result(id, std::move(existing.error()));
  // An equal fingerprint ends the apply before anything is staged, written or restarted. A row
  // stored as enabled with 5 tools is reported as just that.
  if (*existing && (*existing)->launch_fingerprint == server.launch_fingerprint)
    co_return outcome(id, status_from_db((*existing)->launch.status), (*existing)->launch.tool_count, std::nullopt);

  // Comes before any row is written, because the row names the credentials by the ids created
  // here. From this point on, an exit that does not keep the new row has to clean up what was
  // staged.
  auto staging = stage_literal_credentials(storage_->writer(), *secrets_, server);
  auto staged = co_await std::move(staging);
  if (!staged) co_return failed_result(id, std::move(staged.error()));
  ServerApply apply{std::move(server), std::move(*existing), std::move(*staged)};
  const auto refs = reference_map(apply.staged);

  // Tested before the missing credentials, so a disabled server that also lacks some becomes a
  // draft, not needs_config. It is stored with 0 tools and not started.
  if (apply.server.disabled) {
    std::string status = "draft";
    std::optional<McpFailureV1> none;
    auto persisting = persist_import_config(*storage_, status, none, apply.server, refs, 0);
    auto persisted = co_await std::move(persisting);
    co_return co_await finish_non_active_apply(apply, std::move(persisted), std::move(status), std::move(none));
  }
  if (!apply.server.missing_credential_names.empty()) {
    auto failure = McpFailureV1::make(DesktopErrorCode::Mcp6001, "configuration", "credential_missing", false);
    // A working server is not replaced by a configuration that cannot start yet; the old row stays
    // and the failure is recorded as an event.
    if (was_enabled(apply.existing)) co_return co_await keep_enabled(apply, std::move(failure));
    std::string status = "needs_config";
    std::optional<McpFailureV1> recorded = failure;
    auto persisting = persist_import_config(*storage_, status, recorded, apply.server, refs, 0);
    auto persisted = co_await std::move(persisting);
    co_return co_await finish_non_active_apply(apply, std::move(persisted), std::move(status), std::move(recorded));
  }
  co_return co_await activate(apply);
}

// Prepares the server, writes its row, then commits. With the row in the middle, a failed write
// can still roll back the runtime, and a failed commit can still put the old row back.
runtime::Task<McpServerApplyResult> McpConfigImportService::activate(ServerApply& apply) {
  const std::string& id = apply.server.plugin_id;
  const auto refs = reference_map(apply.staged);
  // Held from prepare through commit or rollback, so that no other holder of the mutex changes the
  // manager while an activation is half done.
  auto manager_guard = co_await manager_->mutex.lock();
  auto& manager = manager_->manager;
  auto config = runtime_config(apply.server);
  auto preparing = manager.prepare_server_activation(std::move(config));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    auto failure = McpFailureV1::from_activation_error(prepared.error());
    manager_guard.release();
    co_return co_await persist_new_failure_or_preserve_old(apply, std::move(failure));
  }
  const auto tool_count = static_cast<std::uint32_t>(prepared->snapshot.tools.size());
  // A server that starts but offers no tools counts as failed. The prepared activation is undone
  // before the failure is recorded.
  if (tool_count == 0) {
    auto rolling = manager.rollback_server_activation(std::move(*prepared));
    (void)co_await std::move(rolling);
    manager_guard.release();
    auto failure = McpFailureV1::make(DesktopErrorCode::Mcp6003, "tools_list", "zero_tools", false);
    co_return co_await persist_new_failure_or_preserve_old(apply, std::move(failure));
  }

  std::string enabled = "enabled";
  std::optional<McpFailureV1> none;
  // The row already says enabled although the commit is still to come; the branch for a failed
  // commit below has to take that back.
  auto persisting =
      persist_import_config(*storage_, std::move(enabled), std::move(none), apply.server, refs, tool_count);
  // No new row stands, so the runtime change and the staged credentials are both withdrawn and the
  // caller gets the write's own error.
  if (auto persisted = co_await std::move(persisting); !persisted) {
    auto rolling = manager.rollback_server_activation(std::move(*prepared));
    (void)co_await std::move(rolling);
    auto removing = cleanup_staged_credentials(storage_->writer(), *secrets_, apply.staged);
    co_await std::move(removing);
    co_return failed_result(id, std::move(persisted.error()));
  }

  auto committing = manager.commit_server_activation(std::move(*prepared));
  if (auto committed = co_await std::move(committing); !committed) {
    auto failure = McpFailureV1::from_activation_error(committed.error());
    // The commit undid its own runtime change; the rows go back to before.
    std::vector<wa::Statement> statements;
    // The reference rows and the configuration row change in one transaction. Two staged
    // credentials give three statements: two deletes and one restore.
    for (const auto& credential : apply.staged)
      statements.emplace_back("DELETE FROM connector_credentials WHERE id = ?", std::vector<json>{credential.id});
    statements.push_back(restore_statement(id, apply.existing));
    auto restoring = execute_transaction(storage_->writer(), std::move(statements));
    auto restored = co_await std::move(restoring);
    // Runs whether or not the restoring transaction succeeded, so the staged credentials are
    // withdrawn in both cases.
    auto removing = cleanup_staged_credentials(storage_->writer(), *secrets_, apply.staged);
    co_await std::move(removing);
    // If the rows could not be put back, that storage error takes the place of the commit failure.
    co_return failed_result(id, restored ? std::move(failure) : std::move(restored.error()));
  }
  manager_guard.release();
  // Waits for the commit because until then the old row might be restored, and it would then refer
  // to credentials that are gone.
  auto replacing = cleanup_replaced_credentials(*secrets_, apply.existing, storage_->writer(), refs);
  co_await std::move(replacing);
  co_return outcome(id, McpServerApplyStatus::Enabled, tool_count, std::nullopt);
}

// The shared ending for draft and needs_config, given the outcome of the write. The old
// credentials are cleaned up after a successful write; after a failed one the staged ones go and
// the old row is left alone.
runtime::Task<McpServerApplyResult> McpConfigImportService::finish_non_active_apply(ServerApply& apply,
                                                                                    Checked<void> persisted,
                                                                                    std::string status,
                                                                                    std::optional<McpFailureV1> failure) {
  const std::string& id = apply.server.plugin_id;
  if (!persisted) {
    auto removing = cleanup_staged_credentials(storage_->writer(), *secrets_, apply.staged);
    co_await std::move(removing);
    co_return failed_result(id, std::move(persisted.error()));
  }
  const auto refs = reference_map(apply.staged);
  auto replacing = cleanup_replaced_credentials(*secrets_, apply.existing, storage_->writer(), refs);
  co_await std::move(replacing);
  // In practice this is the disabled case: an enabled server with missing credentials has already
  // gone to keep_enabled.
  if (was_enabled(apply.existing)) {
    // The server running under the old configuration stops.
    auto guard = co_await manager_->mutex.lock();
    auto disconnecting = manager_->manager.disconnect_server(apply.server.server_name);
    (void)co_await std::move(disconnecting);
  }
  co_return outcome(id, status_from_db(status), 0, std::move(failure));
}

// The enabled server stays as it was: the staged credentials go and the
// failure is recorded beside it.
runtime::Task<McpServerApplyResult> McpConfigImportService::keep_enabled(ServerApply& apply, McpFailureV1 failure) {
  const std::string& id = apply.server.plugin_id;
  auto removing = cleanup_staged_credentials(storage_->writer(), *secrets_, apply.staged);
  co_await std::move(removing);
  // The outcome of this write is ignored, because a lost event should not change the result of the
  // apply.
  auto recording = persist_failure_event(*storage_, id, failure);
  (void)co_await std::move(recording);
  // Requires an existing row, which both callers ensure through was_enabled. The result pairs
  // Enabled and the old tool count with the failure, so the status alone does not tell that the
  // import was not taken over.
  co_return outcome(id, McpServerApplyStatus::Enabled, apply.existing->launch.tool_count, std::move(failure));
}

// Without an enabled predecessor the new configuration is stored as failed, replacing a draft or
// an earlier failure. Its staged credentials stay, because the stored row refers to them.
runtime::Task<McpServerApplyResult> McpConfigImportService::persist_new_failure_or_preserve_old(ServerApply& apply,
                                                                                                McpFailureV1 failure) {
  const std::string& id = apply.server.plugin_id;
  // The earlier server still runs: prepare or the rollback restored it.
  if (was_enabled(apply.existing)) co_return co_await keep_enabled(apply, std::move(failure));
  const auto refs = reference_map(apply.staged);
  std::string status = "failed";
  // A copy goes to the row, since the original is still needed for the returned result.
  std::optional<McpFailureV1> recorded = failure;
  auto persisting = persist_import_config(*storage_, std::move(status), std::move(recorded), apply.server, refs, 0);
  if (auto persisted = co_await std::move(persisting); !persisted) {
    auto removing = cleanup_staged_credentials(storage_->writer(), *secrets_, apply.staged);
    co_await std::move(removing);
    co_return failed_result(id, std::move(persisted.error()));
  }
  auto replacing = cleanup_replaced_credentials(*secrets_, apply.existing, storage_->writer(), refs);
  co_await std::move(replacing);
  co_return outcome(id, McpServerApplyStatus::Failed, 0, std::move(failure));
}

runtime::Task<Checked<std::uint64_t>> McpConfigImportService::cleanup_orphaned_credentials() {
  // The namespace qualifier is required: the bare name would find this member function, which
  // takes no arguments.
  co_return co_await import::cleanup_orphaned_credentials(*storage_, *secrets_);
}

}  // namespace orvane::mcp::import
