// Catalog entries rendered as mcp.json documents, over the real database.
#include "mcp/market/catalog_document.hpp"

#include "mcp/market/market_test_support.hpp"

namespace {

using orvane::testing::error_text;

using orvane::testing::McpMarketTest;
namespace market = orvane::mcp::market;

TEST_F(McpMarketTest, CatalogEntriesAsMcpJsonDocuments) {
  // Callers unwrap with value_or, so an unexpected error shows up as a mismatch instead of an
  // access to a missing value.
  auto document = [&](const std::string& id) { return run(market::catalog_mcp_json(*engine, id)); };
  // The comparison is on exact text, which works because nlohmann's json sorts object keys.
  // Credentials appear as ${NAME} placeholders, never as values.
  EXPECT_EQ(document("brave-search").value_or(""),
            R"({"mcpServers":{"brave-search":{"args":["-y","@modelcontextprotocol/server-brave-search"],)"
            R"("autoConnect":true,"command":"npx","env":{"BRAVE_API_KEY":"${BRAVE_API_KEY}"}}}})");
  // A remote entry has type, url and headers in place of command, args and env.
  EXPECT_EQ(document("notion").value_or(""),
            R"({"mcpServers":{"notion":{"autoConnect":true,"headers":{"Authorization":"${MCP_AUTHORIZATION}"},)"
            R"("type":"http","url":"https://mcp.notion.com/mcp"}}})");
  auto learn = nlohmann::json::parse(document("microsoft-learn").value_or("null"));
  // With no credential to fill in, headers stays as an empty object rather than being left out.
  EXPECT_EQ(learn["mcpServers"]["microsoft-learn"]["headers"], nlohmann::json::object());
  auto filesystem = nlohmann::json::parse(document("filesystem").value_or("null"));
  EXPECT_EQ(filesystem["mcpServers"]["filesystem"]["args"].back(), "<allowed-dir>");
  EXPECT_EQ(filesystem["mcpServers"]["filesystem"]["env"], nlohmann::json::object());
  auto kingdee = nlohmann::json::parse(document("kingdee").value_or("null"));
  EXPECT_EQ(kingdee["mcpServers"]["kingdee"]["env"].size(), 5u);

  EXPECT_EQ(error_text(document("wecom-bot")), "目录条目缺少启动命令");
  EXPECT_EQ(error_text(document("nope")), "MCP 插件不存在: nope");
  // The reserved check takes only the id, so "bundle-x" is recognised without looking at this row.
  stored_row("bundle-x", {{"source_kind", "'bundle'"}, {"command", "'npx'"}});
  for (const char* reserved : {"playwright", "bundle-x"}) {
    EXPECT_TRUE(market::is_reserved_plugin_id(reserved));
    EXPECT_TRUE(error_text(document(reserved)).starts_with("Orvane 托管的 MCP 服务不能")) << reserved;
  }

  // Imported rows: their own launch and one placeholder per missing credential.
  stored_row("imported", {{"source_kind", "'mcp_json'"}, {"command", "'./srv'"}, {"args_json", R"('["a"]')"},
                          {"non_secret_inputs_json", R"('{"missing_credentials":["TOKEN","KEY"]}')"}});
  // The row lists TOKEN before KEY, but the sorted output puts KEY first.
  EXPECT_EQ(document("imported").value_or(""),
            R"({"mcpServers":{"imported":{"args":["a"],"autoConnect":true,"command":"./srv",)"
            R"("env":{"KEY":"${KEY}","TOKEN":"${TOKEN}"}}}})");
  // An http row stored without an address, so there is nothing to write as its url.
  stored_row("remote-import", {{"source_kind", "'mcp_json'"}, {"transport", "'http'"}});
  EXPECT_EQ(error_text(document("remote-import")), "目录条目缺少远程 MCP 地址");
}

}  // namespace
