// The MCP configuration import: a document is validated into a preview kept
// in memory for 600 s (at most 8 at once, expiry on the monotonic clock),
// then applied once, server by server under the MCP lifecycle lock and then
// the manager's mutex, or discarded. Nothing is written or started before the
// apply. One instance for the process, shared by reference count: the apply
// task holds its own reference.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mcp/fwd.hpp"
#include "mcp/import/credentials.hpp"
#include "runtime/async_mutex.hpp"

namespace orvane::mcp::import {

struct JsonImportSource {
  std::string mcp_json;
  std::optional<std::string> base_dir;
};
struct FileImportSource {
  std::string path;
};
using McpConfigImportSource = std::variant<JsonImportSource, FileImportSource>;

enum class McpConfigImportOrigin { Plugin, Agent };

struct McpConfigPrepareImportRequest {
  McpConfigImportSource source;
  McpConfigImportOrigin origin = McpConfigImportOrigin::Plugin;
};

// {"source": {"kind": "json"|"file", ...}, "origin": "plugin"|"agent"}; other
// keys ignored. The error is the reader's text.
Result<McpConfigPrepareImportRequest> read_prepare_request(const nlohmann::json& value);

struct McpConfigImportServerPreview {
  std::string plugin_id;
  std::string server_name;
  std::string transport;
  std::vector<std::string> missing_credential_names;
  bool replaces_existing_plugin = false;
  std::vector<std::string> explicit_dependency_overrides;
  bool disabled = false;
  bool auto_connect = true;
  // What will run (command, arguments, folder or address, the names of the
  // variables and headers, never their values), for the user's confirmation.
  nlohmann::json launch;
};

struct McpConfigImportPreview {
  std::string preview_id;
  std::uint64_t expires_at_unix_ms = 0;
  std::vector<McpConfigImportServerPreview> servers;
};

nlohmann::ordered_json to_json(const McpConfigImportPreview& preview);

class McpConfigImportService : public std::enable_shared_from_this<McpConfigImportService> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kPreviewLifetime{600};
  static constexpr std::size_t kMaxPendingPreviews = 8;

  // File sources are read on `blocking`; `clock` is the monotonic clock.
  McpConfigImportService(std::shared_ptr<storage::StorageEngine> storage, std::shared_ptr<SharedMcpManager> manager,
                         std::shared_ptr<secret_store::McpSecretStore> secrets, boost::asio::any_io_executor blocking,
                         Clock clock = std::chrono::steady_clock::now);

  runtime::Task<Checked<McpConfigImportPreview>> prepare_import(McpConfigPrepareImportRequest request);
  runtime::Task<bool> discard_import(std::string preview_id);
  runtime::Task<Checked<std::vector<McpServerApplyResult>>> apply_import(std::string preview_id);
  runtime::Task<McpServerApplyResult> apply_server(ParsedServer server);
  runtime::Task<Checked<std::uint64_t>> cleanup_orphaned_credentials();

  storage::StorageEngine& storage() const { return *storage_; }

 private:
  struct PendingPreview {
    std::vector<ParsedServer> servers;
    std::chrono::steady_clock::time_point expires_at;
  };
  // What one server's apply has done so far.
  struct ServerApply {
    ParsedServer server;
    std::optional<ExistingConfig> existing;
    std::vector<StagedCredential> staged;
  };

  runtime::Task<Checked<std::pair<std::string, std::optional<std::filesystem::path>>>> read_source(
      McpConfigImportSource source);
  static runtime::Task<std::vector<McpServerApplyResult>> apply_all(std::shared_ptr<McpConfigImportService> self,
                                                                    std::vector<ParsedServer> servers);
  runtime::Task<McpServerApplyResult> finish_non_active_apply(ServerApply& apply, Checked<void> persisted,
                                                              std::string status, std::optional<McpFailureV1> failure);
  runtime::Task<McpServerApplyResult> persist_new_failure_or_preserve_old(ServerApply& apply, McpFailureV1 failure);
  runtime::Task<McpServerApplyResult> keep_enabled(ServerApply& apply, McpFailureV1 failure);
  runtime::Task<McpServerApplyResult> activate(ServerApply& apply);

  std::shared_ptr<storage::StorageEngine> storage_;
  std::shared_ptr<SharedMcpManager> manager_;
  std::shared_ptr<secret_store::McpSecretStore> secrets_;
  boost::asio::any_io_executor blocking_;
  Clock clock_;
  runtime::AsyncMutex pending_lock_;
  std::unordered_map<std::string, PendingPreview> pending_;
};

}  // namespace orvane::mcp::import
