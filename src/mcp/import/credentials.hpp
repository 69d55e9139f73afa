// The literal secrets of an imported document: each goes to the OS credential
// store under a fresh "mcp-import:" id, staged (a connector_credentials row of
// "mcp-import-staging") before anything refers to it, promoted by the
// configuration upsert, removed when the apply fails or a newer import stops
// referring to it. Removal never fails: what it misses, the start-up clean-up
// of orphans finds (ids that no configuration's env_credential_refs names).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/fwd.hpp"
#include "mcp/import/persistence.hpp"

namespace orvane::mcp::import {

inline constexpr std::string_view kImportCredentialPrefix = "mcp-import:";

struct StagedCredential {
  std::string name;
  std::string id;
};

CredentialRefs reference_map(const std::vector<StagedCredential>& staged);

runtime::Task<Checked<std::vector<StagedCredential>>> stage_literal_credentials(
    const storage::write_actor::WriteTx& writer, secret_store::McpSecretStore& secrets, const ParsedServer& server);

runtime::Task<void> cleanup_staged_credentials(const storage::write_actor::WriteTx& writer,
                                               secret_store::McpSecretStore& secrets,
                                               const std::vector<StagedCredential>& staged);

runtime::Task<void> cleanup_replaced_credentials(secret_store::McpSecretStore& secrets,
                                                 const std::optional<ExistingConfig>& existing,
                                                 const storage::write_actor::WriteTx& writer,
                                                 const CredentialRefs& refs);

// The number of orphaned "mcp-import:" ids removed.
runtime::Task<Checked<std::uint64_t>> cleanup_orphaned_credentials(storage::StorageEngine& storage,
                                                                   secret_store::McpSecretStore& secrets);

}  // namespace orvane::mcp::import
