// The MCP market tests' fixture: the real dispatcher with a storage engine on
// a real database file, the fake MCP Registry as the registry base address,
// and the registry cache emptied before every test (the cache and the event
// ring are process-wide).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_mcp_registry.hpp"
#include "mcp/market/catalog.hpp"
#include "support/storage_dispatch.hpp"

namespace orvane::testing {

// The failure text of a market result; "" when it succeeded.
template <typename T>
std::string error_text(const mcp::market::Text<T>& result) {
  return result ? std::string() : result.error();
}

class McpMarketTest : public StorageDispatchTest {
 protected:
  void SetUp() override {
    StorageDispatchTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("ORVANE_MCP_REGISTRY_URL", registry.base_url().c_str(), 1);
    ASSERT_TRUE(mcp::market::cache_remote_plugins({}, 0).has_value());
  }
  void TearDown() override {
    ::unsetenv("ORVANE_MCP_REGISTRY_URL");
    (void)mcp::market::cache_remote_plugins({}, 0);
  }

  // The answer as the page reads it.
  ipc::Json ok_json(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return ipc::Json::parse(answer.value.dump());
  }
  std::vector<std::string> ids(const std::string& command) {
    std::vector<std::string> out;
    for (const auto& p : ok_json(command)) out.push_back(p["id"].get<std::string>());
    return out;
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(harness.runtime(), std::move(task));
  }

  // One column of a plugin's mcp_plugin_configs row, as text.
  std::string column(const std::string& id, const std::string& name) {
    return scalar("SELECT " + name + " FROM mcp_plugin_configs WHERE plugin_id = '" + id + "'");
  }
  // One mcp_plugin_configs row; `columns` override the defaults, each value an
  // SQL expression.
  void stored_row(const std::string& id, std::map<std::string, std::string> columns = {}) {
    std::map<std::string, std::string> values = {
        {"plugin_id", "'" + id + "'"},   {"server_name", "'" + id + "'"}, {"display_name", "'" + id + "'"},
        {"transport", "'stdio'"},        {"approval_policy", "'all_ask'"}, {"risk_level", "'high'"},
    };
    for (auto& [k, v] : columns) values[k] = v;
    std::string names, exprs;
    for (const auto& [k, v] : values) {
      names += (names.empty() ? "" : ", ") + k;
      exprs += (exprs.empty() ? "" : ", ") + v;
    }
    sql("INSERT INTO mcp_plugin_configs (" + names + ") VALUES (" + exprs + ")");
  }

  fakes::FakeMcpRegistry registry{harness.runtime().executor()};
};

}  // namespace orvane::testing
