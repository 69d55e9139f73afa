// The MCP plugin lifecycle tests' fixture: the live MCP fixture with its
// registry and an MCP manager in the state, and the build's managed Node
// runtime as the shell's resources (prepared once per test process in a shared
// data folder). Live servers are disconnected after each test so no child
// outlives it.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/block_on.hpp"
#include "mcp/market/live_test_support.hpp"
#include "mcp/market/services.hpp"
#include "mcp/mcp_peers.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orvane::testing {

namespace fs = std::filesystem;

class McpLifecycleTest : public McpLiveTest {
 protected:
  static void SetUpTestSuite() {
    static platform_node_runtime::testing::TempDir data;
    static platform_node_runtime::testing::TempDir resources;
    data_dir_ = data.path();
    resources_dir_ = resources.path();
    auto build_resources = binary_path().parent_path() / "resources";
    if (!fs::exists(resources_dir_ / "platform-node-runtime") && fs::exists(build_resources / "platform-node-runtime"))
      fs::create_directory_symlink(build_resources / "platform-node-runtime", resources_dir_ / "platform-node-runtime");
    // Unpacked once for all test processes (the preparation locks its folder;
    // later processes reuse it as the commands do, without its process
    // checks), then hard-linked into this process's data folder, where the
    // commands find it ready.
    if (fs::exists(data_dir_ / "platform-node-runtime")) return;
    auto shared = binary_path().parent_path() / "test-mcp-node-runtime";
    runtime::Runtime rt(2);
    auto target = std::string(platform_node_runtime::current_platform_node_runtime_target());
    auto root = platform_node_runtime::resolve_runtime_resource_root(build_resources, target);
    auto reused =
        fakes::block_on(rt, platform_node_runtime::reuse_platform_node_runtime_in_dirs(rt, root, shared, target));
    if (!reused || !*reused) {
      auto prepared =
          fakes::block_on(rt, platform_node_runtime::prepare_platform_node_runtime_in_dirs(rt, root, shared, target));
      if (!prepared) return;
    }
    std::error_code ec;
    fs::copy(shared, data_dir_ / "platform-node-runtime",
             fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks, ec);
  }

  void SetUp() override {
    McpLiveTest::SetUp();
    ASSERT_TRUE(fs::exists(resources_dir_ / "platform-node-runtime")) << "the build's managed Node runtime is missing";
    harness.shell.data_dir = data_dir_;
    manager = live_manager(registry);
    harness.state.manage(manager);
    harness.state.manage<mcp::secret_store::McpSecretStore>(
        std::shared_ptr<mcp::secret_store::McpSecretStore>(secrets));
  }

  void TearDown() override {
    disconnect_all(*manager);
    std::error_code ec;
    fs::remove_all(data_dir_ / "browser-profiles", ec);
    McpLiveTest::TearDown();
  }

  mcp::market::McpServices services() {
    return {*engine, secrets, *manager, harness.runtime().blocking().get_executor()};
  }

  // An imported row (source mcp_json) that starts `args` with "node".
  void imported_node_row(const std::string& id, const std::vector<std::string>& args,
                         std::map<std::string, std::string> columns = {}) {
    std::map<std::string, std::string> values = {{"command", "'node'"},
                                                 {"args_json", "'" + nlohmann::json(args).dump() + "'"},
                                                 {"source_kind", "'mcp_json'"},
                                                 {"auth_type", "'none'"},
                                                 {"status", "'needs_config'"},
                                                 {"category", "'custom'"},
                                                 {"provider", "'user'"},
                                                 {"official_status", "'custom'"}};
    for (auto& [k, v] : columns) values[k] = v;
    stored_row(id, values);
  }

  // The managed runtime's resources hidden: Node launchers then have no runtime.
  orvane::testing::ScopedEnv no_node_runtime() {
    return {"ORVANE_RESOURCE_DIR", (dir.path() / "no-resources").string()};
  }

  static inline fs::path data_dir_;
  static inline fs::path resources_dir_;
  orvane::testing::ScopedEnv resource_env{"ORVANE_RESOURCE_DIR", resources_dir_.string()};
  std::shared_ptr<mcp::SharedMcpManager> manager;
};

}  // namespace orvane::testing
