// The import tests' fixture: the live MCP fixture (dispatcher, real
// database, real Secret Service, real tool registry) with an MCP manager
// for the reference servers and an import service in
// the state whose monotonic clock the test moves, whose secret store can
// refuse a chosen write, and whose manager's registry can refuse to publish a
// chosen server (a failing commit). Every "mcp-import:" secret a test leaves
// is deleted afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "fakes/block_on.hpp"
#include "mcp/import/service.hpp"
#include "mcp/market/live_test_support.hpp"
#include "mcp/mcp_peers.hpp"
#include "support/forwarding_tool_registry.hpp"

namespace orvane::testing {

// The secret store with counted calls and an injected refusal of one write.
class FlakySecretStore final : public mcp::secret_store::McpSecretStore {
 public:
  explicit FlakySecretStore(std::shared_ptr<mcp::secret_store::McpSecretStore> inner) : inner_(std::move(inner)) {}

  Result<void> set_secret(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex_);
    written.emplace_back(key);
    if (++sets == refuse_set) return fail(OrvaneError::internal("injected credential store refusal"));
    return inner_->set_secret(key, value);
  }
  Result<std::string> get_secret(std::string_view key) override { return inner_->get_secret(key); }
  Result<void> delete_secret(std::string_view key) override {
    std::lock_guard lock(mutex_);
    ++deletes;
    return inner_->delete_secret(key);
  }

  int refuse_set = 0;  // the 1-based number of the write to refuse; 0 for none
  int sets = 0;
  int deletes = 0;
  std::vector<std::string> written;

 private:
  std::shared_ptr<mcp::secret_store::McpSecretStore> inner_;
  std::mutex mutex_;
};

// The registry, except that publishing the tools of a listed source, or
// registering a listed capability, fails; registrations are recorded.
class RefusingPublishRegistry final : public ForwardingToolRegistry {
 public:
  using ForwardingToolRegistry::ForwardingToolRegistry;

  runtime::Task<Result<void>> publish_source(std::string tag) override {
    if (refused.contains(tag)) co_return fail(OrvaneError::internal("injected publish failure"));
    co_return co_await inner().publish_source(std::move(tag));
  }
  runtime::Task<Result<void>> register_capability(tools::RegisteredTool tool,
                                                  tools::capability::ToolCapabilityRegistrationV1 r) override {
    attempted.push_back(tool.name);
    if (refused_capabilities.contains(tool.name)) co_return fail(OrvaneError::validation("injected refusal"));
    co_return co_await inner().register_capability(std::move(tool), std::move(r));
  }

  std::set<std::string> refused;
  std::set<std::string> refused_capabilities;
  std::vector<std::string> attempted;
};

class McpImportTest : public McpLiveTest {
 protected:
  void SetUp() override {
    McpLiveTest::SetUp();
    if (HasFatalFailure()) return;
    publish = std::make_shared<RefusingPublishRegistry>(registry);
    import_manager = live_manager(publish);
    flaky = std::make_shared<FlakySecretStore>(secrets);
    service = std::make_shared<mcp::import::McpConfigImportService>(
        engine, import_manager, flaky, harness.runtime().blocking().get_executor(), [this] { return now.load(); });
    harness.state.manage(service);
  }

  void TearDown() override {
    if (import_manager) disconnect_all(*import_manager);
    if (flaky)
      for (const auto& account : flaky->written) (void)secrets->delete_secret(account);
    McpLiveTest::TearDown();
  }

  // The preview of a document from the page (origin "plugin").
  nlohmann::json prepare(const nlohmann::json& document, std::string origin = "plugin") {
    return ok_json("mcp_config_prepare_import",
                   {{"request", {{"source", {{"kind", "json"}, {"mcpJson", document.dump()}}}, {"origin", origin}}}});
  }
  // The kind of a refused prepare of this source.
  std::string refused_kind(const nlohmann::json& source, std::string origin = "plugin") {
    auto answer = call("mcp_config_prepare_import", {{"request", {{"source", source}, {"origin", origin}}}});
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.ok ? "" : answer.value.value("kind", std::string("(not a failure record)"));
  }
  nlohmann::json apply(const std::string& preview_id) {
    auto answer = call("mcp_config_apply_import", {{"previewId", preview_id}});
    return nlohmann::json::parse(answer.value.dump());
  }
  // Prepared and applied; the outcome list.
  nlohmann::json import(const nlohmann::json& document) { return apply(prepare(document)["previewId"]); }

  static nlohmann::json everything(std::string id, nlohmann::json env = nlohmann::json::object()) {
    return {{"mcpServers", {{std::move(id), {{"command", "node"}, {"args", {mcp::testing::everything_js(), "stdio"}},
                                             {"env", std::move(env)}}}}}};
  }
  static nlohmann::json zero_tools(std::string id) {
    return {{"mcpServers", {{std::move(id), {{"command", "node"}, {"args", {mcp::testing::scripted_js(), "tools", "0"}}}}}}};
  }

  std::string count(const std::string& from_where) { return scalar("SELECT count(*) FROM " + from_where); }

  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  std::shared_ptr<RefusingPublishRegistry> publish;
  std::shared_ptr<mcp::SharedMcpManager> import_manager;
  std::shared_ptr<FlakySecretStore> flaky;
  std::shared_ptr<mcp::import::McpConfigImportService> service;
};

}  // namespace orvane::testing
