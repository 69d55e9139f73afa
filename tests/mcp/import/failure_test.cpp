// The MCP failure record: classification of error texts, the module name
// taken from them, the JSON key order and the apply result.
#include <gtest/gtest.h>

#include "mcp/import/failure.hpp"

namespace orvane::mcp::import {
namespace {

// Feeds error texts to McpFailureV1::from_enable_error and checks the JSON that to_json makes of
// the records. A Case row holds one text with the fields expected for it, and the first test walks
// a table of such rows. The later tests compare two records of one text, read the key order and
// the fixed records, and follow a record into an apply result. The tests share no state, so they
// can run in any order.
struct Case {
  std::string text;
  std::string code, stage, kind;
  bool retryable;
  std::string module;  // "" for none
};

TEST(McpFailureV1Test, ClassifiesEnableErrorTexts) {
  // Some rows pin which rule wins. The text with a blank module= before "No module named 'yaml'"
  // is a dependency_missing, yet it yields no name: the quoted yaml is not used instead. Matching
  // minds case: "initialize timed out" is a protocol_handshake, while "Initialize timed out" ends
  // as process_startup, just as the empty text does.
  const std::vector<Case> cases = {
      {"ModuleNotFoundError: No module named 'yaml'", "OVX-MCP-6002", "process_startup", "dependency_missing", true,
       "yaml"},
      {"ImportError: No module named 'pkg.sub_mod-2'", "OVX-MCP-6002", "process_startup", "dependency_missing", true,
       "pkg.sub_mod-2"},
      {"No module named 'two words'", "OVX-MCP-6002", "process_startup", "dependency_missing", true, ""},
      {"No module named 'unclosed", "OVX-MCP-6002", "process_startup", "dependency_missing", true, ""},
      {"probe failed module=markitdown extra", "OVX-MCP-6002", "process_startup", "process_startup", true,
       "markitdown"},
      {"probe module=    ; No module named 'yaml'", "OVX-MCP-6002", "process_startup", "dependency_missing", true, ""},
      {"x module=" + std::string(129, 'a'), "OVX-MCP-6002", "process_startup", "process_startup", true, ""},
      {"x module=a/b", "OVX-MCP-6002", "process_startup", "process_startup", true, ""},
      {"x module=模块", "OVX-MCP-6002", "process_startup", "process_startup", true, ""},
      {"a dependency_missing signal", "OVX-MCP-6002", "process_startup", "dependency_missing", true, ""},
      {"tools/list failed; 缺少必填配置: API Key", "OVX-MCP-6001", "configuration", "credential_missing", false, ""},
      {"MCP 密钥不存在，请重新填写配置。", "OVX-MCP-6001", "configuration", "credential_missing", false, ""},
      {"请先在插件详情完成 OAuth 授权，再启用。", "OVX-MCP-6001", "configuration", "credential_missing", false, ""},
      {"认证要求尚未得到可信确认", "OVX-MCP-6001", "configuration", "credential_missing", false, ""},
      {"MCP initialize 成功，但 tools/list 未返回任何工具；插件不会标记为已启用。", "OVX-MCP-6003", "tools_list",
       "tool_discovery", true, ""},
      {"读取 MCP 工具列表超时 (30s)", "OVX-MCP-6003", "tools_list", "tool_discovery", true, ""},
      {"读取 MCP 工具列表失败: closed", "OVX-MCP-6003", "tools_list", "tool_discovery", true, ""},
      {"initialize timed out", "OVX-MCP-6003", "initialize", "protocol_handshake", true, ""},
      {"MCP 初始化失败", "OVX-MCP-6003", "initialize", "protocol_handshake", true, ""},
      {"Initialize timed out", "OVX-MCP-6002", "process_startup", "process_startup", true, ""},
      {"", "OVX-MCP-6002", "process_startup", "process_startup", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto failure = McpFailureV1::from_enable_error(c.text);
    // Parsing the dumped text gives a plain nlohmann::json, which sorts its keys, so this test
    // says nothing about key order.
    auto json = nlohmann::json::parse(to_json(failure).dump());
    EXPECT_EQ(json["code"], c.code);
    EXPECT_EQ(json["stage"], c.stage);
    EXPECT_EQ(json["kind"], c.kind);
    EXPECT_EQ(json["retryable"], c.retryable);
    // Without a usable name safeParams must still be there as an empty object; a null or a missing
    // key would fail the comparison.
    if (c.module.empty()) EXPECT_EQ(json["safeParams"], nlohmann::json::object());
    else EXPECT_EQ(json["safeParams"], (nlohmann::json{{"moduleName", c.module}}));
  }
}

TEST(McpFailureV1Test, RecordsOfOneTextDifferOnlyInTheirIncidentId) {
  auto first = to_json(McpFailureV1::from_enable_error("No module named 'yaml'"));
  auto second = to_json(McpFailureV1::from_enable_error("No module named 'yaml'"));
  ASSERT_NE(first["incidentId"], second["incidentId"]);
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(first["incidentId"].get<std::string>().size(), 36u);
  first.erase("incidentId");
  second.erase("incidentId");
  EXPECT_EQ(first, second);
}

TEST(McpFailureV1Test, WritesItsKeysInOrderAndTheFixedRecords) {
  auto json = to_json(McpFailureV1::storage());
  std::vector<std::string> keys;
  // The keys are read from to_json's own result, because a trip through nlohmann::json would sort
  // them and put incidentId before kind.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "stage", "kind", "incidentId", "retryable", "safeParams"}));
  EXPECT_EQ(json["code"], "OVX-STORAGE-4103");
  EXPECT_EQ(json["stage"], "persistence");
  EXPECT_EQ(json["kind"], "storage_write");
  EXPECT_EQ(json["retryable"], true);
  EXPECT_EQ(json["safeParams"].dump(), "{}");

  auto security = to_json(McpFailureV1::security("unsafe_url"));
  EXPECT_EQ(security["code"], "OVX-MCP-6004");
  EXPECT_EQ(security["stage"], "config_validation");
  EXPECT_EQ(security["kind"], "unsafe_url");
  EXPECT_EQ(security["retryable"], false);

  auto activation = McpFailureV1::from_activation_error(OrvaneError::timeout("initialize"));
  EXPECT_EQ(activation.stage, "initialize");
}

TEST(McpFailureV1Test, FailedResultCarriesTheFailureAndOnlyThen) {
  auto failure = McpFailureV1::from_enable_error("boom");
  auto failed = to_json(failed_result("files", failure));
  EXPECT_EQ(failed["pluginId"], "files");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["toolCount"], 0);
  // The whole record is compared, incidentId included, so the result has to carry this very
  // failure and not one classified afresh.
  EXPECT_EQ(failed["failure"], to_json(failure));
  // With std::nullopt the key has to be left out altogether; contains would also be true for a
  // failure written as null.
  auto enabled = to_json(McpServerApplyResult{"files", McpServerApplyStatus::Enabled, 3, std::nullopt});
  EXPECT_FALSE(enabled.contains("failure"));
  EXPECT_EQ(enabled["status"], "enabled");
}

}  // namespace
}  // namespace orvane::mcp::import
