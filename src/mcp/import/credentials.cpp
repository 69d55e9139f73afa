/*
 * Puts the literal values of a parsed server into the credential store and takes them out again.
 * Staging writes the database rows before the secrets, and removal deletes the secrets before the
 * rows, so an interruption between the two steps leaves a row by which the orphan query can still
 * find the id. The cleanups of staged and replaced credentials share one best-effort removal,
 * while the orphan cleanup reports storage errors to its caller.
 */
#include "mcp/import/credentials.hpp"

#include <algorithm>

#include "mcp/import/transaction.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "storage/sqlite.hpp"
#include "util/uuid.hpp"

namespace orvane::mcp::import {

namespace {

using nlohmann::json;
namespace wa = storage::write_actor;

// Marks a credential name as an HTTP header, as in "HTTP_HEADER::X-Key". document.cpp builds its
// targets with the same text, and the two must stay equal.
constexpr std::string_view kHeaderTarget = "HTTP_HEADER::";

constexpr std::string_view kStageSql = R"sql(INSERT INTO connector_credentials (id, connector, encrypted_data, created_at, updated_at)
         VALUES (?, 'mcp-import-staging', ?, datetime('now'), datetime('now')))sql";

constexpr std::string_view kDeleteSql = "DELETE FROM connector_credentials WHERE id = ?";

// GLOB, unlike LIKE, compares the prefix in its exact letter case; json_each
// only ever sees valid JSON.
constexpr std::string_view kOrphanSql = R"sql(SELECT credential.id FROM connector_credentials AS credential
         WHERE credential.id GLOB 'mcp-import:*'
           AND NOT EXISTS (
             SELECT 1 FROM mcp_plugin_configs AS config,
                  json_each(CASE WHEN json_valid(config.env_credential_refs) THEN config.env_credential_refs ELSE '{}' END) AS ref
             WHERE json_valid(config.env_credential_refs) AND ref.value = credential.id))sql";

// Hands one DELETE per id to a single transaction and returns its error, so each caller decides
// whether a failure matters.
runtime::Task<Checked<void>> delete_rows(const wa::WriteTx& writer, const std::vector<std::string>& ids) {
  std::vector<wa::Statement> statements;
  for (const auto& id : ids) statements.emplace_back(std::string(kDeleteSql), std::vector<json>{id});
  co_return co_await execute_transaction(writer, std::move(statements));
}

// Deletes the entries and then their rows; errors of either are ignored.
runtime::Task<void> remove_credentials(const wa::WriteTx& writer, secret_store::McpSecretStore& secrets,
                                       const std::vector<std::string>& ids) {
  if (ids.empty()) co_return;
  for (const auto& id : ids) (void)secrets.delete_secret(id);
  auto deleting = delete_rows(writer, ids);
  (void)co_await std::move(deleting);
}

}  // namespace

// Keeps only names and ids; the secret values are not part of the staged records.
CredentialRefs reference_map(const std::vector<StagedCredential>& staged) {
  CredentialRefs refs;
  for (const auto& credential : staged) refs.emplace(credential.name, credential.id);
  return refs;
}

runtime::Task<Checked<std::vector<StagedCredential>>> stage_literal_credentials(const wa::WriteTx& writer,
                                                                                secret_store::McpSecretStore& secrets,
                                                                                const ParsedServer& server) {
  // Entry i here belongs to staged[i] below. The loop that stores the secrets relies on this
  // shared index, so neither list may be filtered or reordered alone.
  std::vector<std::pair<std::string, std::string>> literals;
  for (const auto& [name, value] : server.env)
    if (!value.placeholder) literals.emplace_back(name, value.text);
  if (const auto* remote = remote_of(server.transport)) {
    for (const auto& [name, value] : remote->headers)
      if (!value.placeholder) literals.emplace_back(std::string(kHeaderTarget) + name, value.text);
  }
  std::vector<StagedCredential> staged;
  if (literals.empty()) co_return staged;

  std::vector<wa::Statement> statements;
  for (const auto& [name, value] : literals) {
    // A fresh id for each import means that the secret of the present configuration is not
    // overwritten while the new one may still fail.
    staged.push_back({name, std::string(kImportCredentialPrefix) + util::new_uuid_v4()});
    // The row describes where the credential is kept: its account id, the provider and the state.
    // The value itself does not go into the database.
    nlohmann::ordered_json ordered = {{"account", staged.back().id}, {"provider", "system_keyring"}, {"state", "staging"}};
    statements.emplace_back(std::string(kStageSql), std::vector<json>{staged.back().id, ordered.dump()});
  }
  auto staging = execute_transaction(writer, std::move(statements));
  // Must succeed before any secret is stored; on failure the credential store has not been
  // touched.
  if (auto written = co_await std::move(staging); !written) co_return std::unexpected(std::move(written.error()));

  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (secrets.set_secret(staged[i].id, literals[i].second)) continue;
    // Removes every staged id, including those after i that have a row but no secret yet.
    auto removing = cleanup_staged_credentials(writer, secrets, staged);
    co_await std::move(removing);
    co_return std::unexpected(McpFailureV1::make(contracts::desktop_fault::DesktopErrorCode::Mcp6002,
                                                 "credential_store", "credential_store_unavailable", true));
  }
  co_return staged;
}

runtime::Task<void> cleanup_staged_credentials(const wa::WriteTx& writer, secret_store::McpSecretStore& secrets,
                                               const std::vector<StagedCredential>& staged) {
  std::vector<std::string> ids;
  for (const auto& credential : staged) ids.push_back(credential.id);
  co_await remove_credentials(writer, secrets, ids);
}

runtime::Task<void> cleanup_replaced_credentials(secret_store::McpSecretStore& secrets,
                                                 const std::optional<ExistingConfig>& existing,
                                                 const wa::WriteTx& writer, const CredentialRefs& refs) {
  if (!existing) co_return;
  std::vector<std::string> replaced;
  // Compares ids, not names. With old references TOKEN to a and KEY to b, and new ones TOKEN to c
  // and KEY to b, only a is removed. Call this once the new references are stored, or the stored
  // configuration would name deleted credentials.
  for (const auto& [name, id] : existing->credential_refs) {
    const bool kept = std::ranges::any_of(refs, [&](const auto& entry) { return entry.second == id; });
    if (!kept) replaced.push_back(id);
  }
  co_await remove_credentials(writer, secrets, replaced);
}

// A staged row that no configuration refers to yet looks just like an orphan to the query, so this
// must not run while an import is between staging and its upsert.
runtime::Task<Checked<std::uint64_t>> cleanup_orphaned_credentials(storage::StorageEngine& storage,
                                                                   secret_store::McpSecretStore& secrets) {
  std::vector<json> no_params;
  auto querying = storage::query_rows(storage.pool(), kOrphanSql, std::move(no_params),
                                      [](storage::sqlite::Statement& s) { return s.column_text(0); });
  auto ids = co_await std::move(querying);
  if (!ids) co_return std::unexpected(McpFailureV1::storage());
  if (ids->empty()) co_return std::uint64_t{0};
  for (const auto& id : *ids) (void)secrets.delete_secret(id);
  auto deleting = delete_rows(storage.writer(), *ids);
  if (auto deleted = co_await std::move(deleting); !deleted) co_return std::unexpected(std::move(deleted.error()));
  // Counts the ids that the query found, whether or not the store still held a secret for each.
  co_return static_cast<std::uint64_t>(ids->size());
}

}  // namespace orvane::mcp::import
