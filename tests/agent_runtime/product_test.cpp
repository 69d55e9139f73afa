#include <gtest/gtest.h>

#include "agent_runtime/product/records.hpp"
#include "agent_runtime/product/requests.hpp"

namespace orvane::agent_runtime::product {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const json kRoute = {{"accessMode", "managed"}, {"providerId", "orvane"}, {"modelId", "m"}};

TEST(AgentProductRecords, RuntimeStateReady) {
  auto idle = to_json(ProductAgentRuntimeState::ready(0));
  EXPECT_EQ(keys_of(idle), (std::vector<std::string>{"runtimeId", "engine", "version", "phase", "capabilities",
                                                     "activeRunCount", "lastErrorCode", "updatedAt"}));
  EXPECT_EQ(idle["runtimeId"], "pi");
  EXPECT_EQ(idle["engine"], "pi");
  EXPECT_EQ(idle["version"], "0.82.1");
  EXPECT_EQ(idle["phase"], "ready");
  EXPECT_EQ(idle["capabilities"], ordered_json({"messages", "thinking", "tools", "compaction", "retry", "extensions",
                                                "packages", "session_tree", "steering", "follow_up"}));
  EXPECT_EQ(idle["activeRunCount"], 0);
  EXPECT_TRUE(idle["lastErrorCode"].is_null());
  EXPECT_TRUE(idle["updatedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(ProductAgentRuntimeState::ready(7).phase, "running");
}

TEST(AgentProductRecords, AbsentValuesAreWrittenAsNull) {
  AgentRunSummary run;
  run.execution_id = "e";
  run.status = "running";
  auto written = to_json(run);
  for (const char* key : {"settledAt", "durationMs", "stopReason", "usage", "fault"}) {
    ASSERT_TRUE(written.contains(key)) << key;
    EXPECT_TRUE(written[key].is_null()) << key;
  }
  EXPECT_EQ(written["messageCount"], 0);

  AgentSessionTreeNode leaf;
  leaf.entry_id = "a";
  auto node = to_json(leaf);
  EXPECT_EQ(node["children"], ordered_json::array());
  EXPECT_TRUE(node["parentEntryId"].is_null());
  EXPECT_EQ(keys_of(node), (std::vector<std::string>{"entryId", "parentEntryId", "kind", "label", "preview",
                                                     "createdAt", "isCurrentLeaf", "children"}));

  SessionBinding bound;
  bound.model_route = llm::provider::ModelRoute::managed("m");
  auto binding = to_json(bound);
  EXPECT_TRUE(binding.contains("lastUsedAt") && binding["lastUsedAt"].is_null());
  EXPECT_EQ(binding["modelRoute"]["accountId"], nullptr);
}

TEST(AgentProductRecords, SignInRecordsReadLeniently) {
  auto status = read_provider_auth_status({{"providerId", "openai"}, {"authenticated", true}, {"extra", 1}});
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_FALSE(status->account_id);
  EXPECT_FALSE(read_provider_auth_status({{"providerId", "openai"}}));
  EXPECT_FALSE(read_provider_auth_status({{"providerId", "openai"}, {"authenticated", "true"}}));
  EXPECT_TRUE(read_provider_auth_status(json::array({"p", nullptr, false, nullptr, nullptr})));
  EXPECT_FALSE(read_provider_auth_status(json::array({"p", nullptr, false})));

  json method = {{"authType", "oauth"}, {"label", "Sign in"}, {"interactive", true}};
  auto catalog = read_provider_auth_catalog(
      json::array({{{"providerId", "p"}, {"displayName", "P"}, {"authMethods", {method}}, {"modelIds", json::array()}}}));
  ASSERT_TRUE(catalog) << catalog.error().display();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_TRUE((*catalog)[0].auth_methods[0].interactive);
  auto no_models =
      read_provider_auth_catalog(json::array({{{"providerId", "p"}, {"displayName", "P"}, {"authMethods", {method}}}}));
  ASSERT_FALSE(no_models);
  EXPECT_EQ(no_models.error().detail(), "missing field `modelIds`");
}

json full_run_request() {
  return {{"sessionId", "s"},
          {"prompt", "hi"},
          {"modelRoute", kRoute},
          {"preferredPluginIds", {"a"}},
          {"permissionMode", "default"},
          {"clientUserMessageId", "u"},
          {"clientAssistantMessageId", "m"},
          {"thinkingLevel", "high"},
          {"fileReferences", {{{"filename", "f"}, {"path", "/p"}, {"mimeType", "text/plain"}}}}};
}

TEST(AgentProductRequests, RunRequestStrictReading) {
  auto full = read_run_request(full_run_request());
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->permission_mode, chat::ChatPermissionMode::Default);
  EXPECT_EQ(full->file_references.size(), 1u);

  auto minimal = read_run_request({{"sessionId", "s"},
                                   {"prompt", "hi"},
                                   {"modelRoute", kRoute},
                                   {"clientUserMessageId", "u"},
                                   {"clientAssistantMessageId", "m"},
                                   {"thinkingLevel", nullptr}});
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_TRUE(minimal->preferred_plugin_ids.empty());
  EXPECT_EQ(minimal->permission_mode, chat::ChatPermissionMode::FullAccess);
  EXPECT_FALSE(minimal->thinking_level);

  struct Case {
    std::string change;
    json request;
    std::string message;
  };
  auto with = [](const char* key, json value) {
    json request = full_run_request();
    request[key] = std::move(value);
    return request;
  };
  auto without = [](const char* key) {
    json request = full_run_request();
    request.erase(key);
    return request;
  };
  const std::vector<Case> cases = {
      {"unknown key", with("allowInternetSearch", true),
       "unknown field `allowInternetSearch`, expected one of `sessionId`, `prompt`, `modelRoute`, "
       "`preferredPluginIds`, `permissionMode`, `clientUserMessageId`, `clientAssistantMessageId`, "
       "`thinkingLevel`, `fileReferences`"},
      {"null list", with("fileReferences", nullptr), "invalid type: null, expected a sequence"},
      {"missing id", without("clientAssistantMessageId"), "missing field `clientAssistantMessageId`"},
      {"bad mode", with("permissionMode", "root"),
       "unknown variant `root`, expected one of `default`, `auto_review`, `full_access`, `custom`"},
  };
  for (const auto& c : cases) {
    auto refused = read_run_request(c.request);
    ASSERT_FALSE(refused) << c.change;
    EXPECT_EQ(refused.error().detail(), c.message) << c.change;
  }

  json values = json::array();
  for (const char* key : {"sessionId", "prompt", "modelRoute", "preferredPluginIds", "permissionMode",
                          "clientUserMessageId", "clientAssistantMessageId", "thinkingLevel"})
    values.push_back(full_run_request()[key]);
  auto eight = read_run_request(values);
  ASSERT_TRUE(eight) << eight.error().display();
  EXPECT_TRUE(eight->file_references.empty());
  values.erase(values.size() - 1);
  auto seven = read_run_request(values);
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().detail(), "invalid length 7, expected struct AgentRunRequest with 9 elements");
}

TEST(AgentProductRequests, OtherRecordsRefuseAndDefaultAsSpecified) {
  auto bind = read_bind_request({{"sessionId", "s"}, {"modelRoute", kRoute}, {"responseLocale", "zh-CN"}});
  ASSERT_TRUE(bind) << bind.error().display();
  EXPECT_EQ(bind->permission_mode, chat::ChatPermissionMode::FullAccess);
  EXPECT_FALSE(read_bind_request({{"sessionId", "s"}, {"modelRoute", kRoute}}));

  EXPECT_FALSE(read_compaction_request({{"sessionId", "s"}, {"customInstructions", "x"}}));
  auto clone = read_session_clone_request({{"sessionId", "s"}});
  ASSERT_TRUE(clone);
  EXPECT_FALSE(clone->entry_id);
  EXPECT_FALSE(read_session_clone_request(json::array({"s"})));
  EXPECT_FALSE(read_session_entry_request({{"sessionId", "s"}}));
  EXPECT_FALSE(read_auto_retry_request({{"sessionId", "s"}, {"enabled", "true"}}));
  EXPECT_FALSE(read_package_install_request(
      {{"source", "npm:x"}, {"scope", "global"}, {"trustConfirmed", true}}));
  auto install = read_package_install_request(
      {{"source", "npm:x"}, {"scope", "user"}, {"sessionId", nullptr}, {"trustConfirmed", true}});
  ASSERT_TRUE(install) << install.error().display();
  EXPECT_EQ(install->scope, packages::PackageScope::User);

  auto answer = read_extension_ui_response({{"id", "q"}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->value || answer->confirmed || answer->cancelled);
  EXPECT_TRUE(read_extension_ui_response(json::array({"q"})));
  EXPECT_TRUE(read_queue_message_request({{"executionId", "e"}, {"message", "m"}}));
  EXPECT_TRUE(read_model_request({{"sessionId", "s"}, {"providerId", "p"}, {"modelId", "m"}}));
  EXPECT_FALSE(read_provider_auth_start_request("text"));
}

}  // namespace
}  // namespace orvane::agent_runtime::product
