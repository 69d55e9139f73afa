// The agent's MCP install tools in the real registry over the real import
// service: what they register, the two-call protocol with its host-approval
// block, the trusted continuation (only a mark bound to that very preview
// applies it), and the calls over the control socket as the agent makes
// them, where only the host's grant for the block's context id applies.
#include <gtest/gtest.h>

#include "agent_runtime/adapters/registry_tool_control.hpp"
#include "agent_runtime/control_test_support.hpp"
#include "auth/unicode_text.hpp"
#include "mcp/import/import_test_support.hpp"
#include "tools/mcp_install/install_tools.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace install = tools::mcp_install;

// Registers the install tools over the import fixture's registry and service, so tests can call
// them by name, as an agent would, and check the effects through the same fixture.
class McpInstallToolsTest : public McpImportTest {
 protected:
  void SetUp() override {
    McpImportTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check
    // registration would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run(install::register_mcp_install_tools(*registry, service)).has_value());
  }

  // The tool's output, or its failure text as the agent reads it.
  json call_tool(std::string_view name, json arguments, std::optional<tools::ToolRuntimeContext> context = std::nullopt) {
    auto result = run(registry->execute_with_runtime_context(std::string(name), "call-" + std::to_string(++calls),
                                                             std::move(arguments), std::move(context)));
    EXPECT_TRUE(result.has_value());
    if (!result) return nullptr;
    // Failure has two levels. An outer error means the registry gave no result at all and fails
    // the test, while a tool's own failure comes back as a result with success false and is turned
    // into a JSON string. That is why tests assert is_object() before they read the fields of an
    // applied result.
    return result->success ? result->output : json(result->error.value_or(""));
  }
  // The mark the control socket sets only after the user's yes, with the
  // context id of the block the yes was given for.
  static tools::ToolRuntimeContext granted(std::optional<std::string> context_id) {
    tools::ToolRuntimeContext context;
    context.session_id = "session-1";
    // The mark is set whatever the context id, so a test can pair a valid mark with no id or a
    // wrong one and see that the id decides.
    context.approval_granted = true;
    context.approved_context_id = std::move(context_id);
    return context;
  }
  json first_call(const json& document) {
    return call_tool(install::kConfigToolName, {{"mcpJson", document.dump()}});
  }
  bool discard(const std::string& preview_id) {
    auto out = call_tool(install::kConfigToolName, {{"previewId", preview_id}, {"discard", true}});
    // The status is cancelled whether or not the preview still existed; only the discarded flag
    // tells the two apart, so the helper checks the first and returns the second.
    EXPECT_EQ(out["executionStatus"], "cancelled") << out.dump();
    return out.value("discarded", false);
  }

  int calls = 0;
};

TEST_F(McpInstallToolsTest, BothToolsAreRegisteredAsCapabilities) {
  for (auto [name, main_field, description_chars, examples] :
       {std::tuple{install::kConfigToolName, "mcpJson", 467u, 6u}, std::tuple{install::kCatalogToolName, "pluginId", 322u, 4u}}) {
    auto node = run(registry->get_capability_node(std::string(name)));
    ASSERT_TRUE(node) << name;
    EXPECT_EQ(node->capability_version, "mcp-config-import-v1");
    EXPECT_EQ(node->prompt_snippet.value_or("").size(), 805u);
    EXPECT_EQ(auth::scalar_count(node->description), description_chars);
    EXPECT_EQ(node->prompt_guidelines.size(), 5u);
    EXPECT_EQ(node->direct_intent_examples.size(), examples);
    EXPECT_EQ(node->source.provider_id, "mcp_install");
    EXPECT_EQ(node->source.provider_version, "1");
    EXPECT_EQ(node->runtime.version, "1");
    EXPECT_EQ(node->safety, (tools::capability::ToolSafetyMetadataV1{false, false, true, false}));
    EXPECT_EQ(node->output_schema, json({{"type", "object"}}));
    const auto& schema = node->input_schema;
    EXPECT_EQ(schema["additionalProperties"], false);
    // oneOf demands exactly one match: the first call carries the main field, the continuation
    // both previewId and approvalSummary. Arguments with all three fit both branches and so do not
    // fit the schema.
    EXPECT_EQ(schema["oneOf"], json::parse(std::string(R"([{"required":[")") + main_field +
                                           R"("]},{"required":["previewId","approvalSummary"]}])"));
    EXPECT_EQ(schema["properties"][main_field]["minLength"], 1);
    auto tool = run(registry->get(std::string(name)));
    ASSERT_TRUE(tool && *tool);
    EXPECT_EQ((*tool)->source_tag(), "mcp_install");
    EXPECT_FALSE((*tool)->requires_approval);
  }
}

TEST_F(McpInstallToolsTest, ARefusedConfigToolMeansTheCatalogToolIsNeverTried) {
  publish->refused_capabilities.insert(std::string(install::kConfigToolName));
  auto registered = run(install::register_mcp_install_tools(*publish, service));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().diagnostic_category(), "validation");
  // Comparing the full list of attempts proves two things: the config tool is registered first,
  // and its refusal ends the registration before the catalog tool is attempted.
  EXPECT_EQ(publish->attempted, std::vector<std::string>{std::string(install::kConfigToolName)});
}

TEST_F(McpInstallToolsTest, TheCatalogToolProposesTheEntryForTheHostToConfirm) {
  auto out = call_tool(install::kCatalogToolName, {{"pluginId", "github"}});
  ASSERT_TRUE(out.is_object()) << out.dump();
  EXPECT_EQ(out["executionStatus"], "succeeded");
  const auto& block = out["_orvaneHostApproval"];
  const std::string preview_id = out["preview"]["previewId"];
  EXPECT_EQ(block["version"], 1);
  EXPECT_EQ(block["title"], "安装 MCP 插件");
  EXPECT_EQ(block["summary"], "github (stdio)；缺少凭证: GITHUB_PERSONAL_ACCESS_TOKEN");
  EXPECT_EQ(block["displayAction"], "install");
  EXPECT_EQ(block["displayTarget"], "Github MCP");
  EXPECT_EQ(block["followupCapabilityId"], "orvane.mcp.install_catalog");
  EXPECT_EQ(block["contextId"], preview_id);
  // The block carries the finished arguments of the second call, so the host can send them back
  // unchanged. The summary shown to the user is the same text that goes in as approvalSummary.
  EXPECT_EQ(block["arguments"], (json{{"previewId", preview_id}, {"approvalSummary", block["summary"]}}));
  // What will run, with the variable's name and never a value.
  ASSERT_EQ(block["launches"].size(), 1u);
  EXPECT_TRUE(block["launches"][0]["command"].is_string());
  EXPECT_EQ(block["launches"][0]["envNames"], json::array({"GITHUB_PERSONAL_ACCESS_TOKEN"}));

  auto unavailable = call_tool(install::kCatalogToolName, {{"pluginId", "wecom-bot"}});
  EXPECT_TRUE(unavailable.get<std::string>().starts_with(
      "业务校验失败: OVX-MCP-6004:config_validation:catalog_entry_unavailable:"))
      << unavailable.dump();
  EXPECT_EQ(unavailable.get<std::string>().size(), std::string("业务校验失败: OVX-MCP-6004:config_validation:catalog_entry_unavailable:").size() + 36);
}

TEST_F(McpInstallToolsTest, FirstCallInputs) {
  EXPECT_EQ(call_tool(install::kConfigToolName, {{"mcpJson", "   "}}), "非法输入: mcpJson 不能为空");
  // An empty previewId, or one that is not a string as in the next call, does not select the
  // continuation. The call counts as a first call and fails on its missing main field.
  EXPECT_EQ(call_tool(install::kConfigToolName, {{"previewId", ""}}), "非法输入: mcpJson 不能为空");
  EXPECT_EQ(call_tool(install::kCatalogToolName, {{"previewId", 7}}), "非法输入: pluginId 不能为空");
  // A literal env value is refused, while the placeholders of the form ${A} used further down are
  // accepted and reported by name as missing credentials.
  auto literal = first_call({{"mcpServers", {{"a", {{"command", "npx"}, {"env", {{"K", "secret"}}}}}}}});
  EXPECT_TRUE(literal.get<std::string>().starts_with(
      "业务校验失败: OVX-MCP-6004:config_validation:agent_literal_credential_rejected:"));

  json three = {{"mcpServers", {{"a", {{"command", "uvx"}, {"args", {"--from", "p==1", "p"}}}},
                                {"b", {{"url", "https://h/mcp"}, {"headers", {{"Authorization", "${A}"}, {"X", "${B}"}}}}},
                                {"c", {{"command", "npx"}}}}}};
  // The row has to exist before the preview is made, since it is what adds the replacement note to
  // c in the summary.
  stored_row("c", {{"source_kind", "'market'"}});
  auto out = first_call(three);
  const auto& block = out["_orvaneHostApproval"];
  EXPECT_EQ(block["displayTarget"], "3 个 MCP");
  // One line per server, with its notes after the transport: a pins its package through --from, b
  // has a url and so is http with two placeholders unfilled, c replaces the stored row.
  EXPECT_EQ(block["summary"], "a (stdio)；依赖覆盖: --from p==1\nb (http)；缺少凭证: A, B\nc (stdio)；替换现有配置");
  EXPECT_EQ(block["followupCapabilityId"], "orvane.mcp.install_config");
  // nlohmann's json keeps object keys sorted, so index 1 is b. The field lists the header names
  // and leaves out their values.
  EXPECT_EQ(block["launches"][1]["headerNames"], json::array({"Authorization", "X"}));
  EXPECT_EQ(block["launches"][1]["url"], "https://h/mcp");
}

TEST_F(McpInstallToolsTest, OnlyAGrantedContinuationApplies) {
  auto out = first_call(everything("srv"));
  const std::string id = out["preview"]["previewId"];
  const json arguments = out["_orvaneHostApproval"]["arguments"];
  const std::string refusal = "安全沙箱违规: MCP config preview requires trusted host approval";

  EXPECT_EQ(call_tool(install::kConfigToolName, arguments), refusal);
  tools::ToolRuntimeContext unmarked;
  unmarked.session_id = "session-1";
  EXPECT_EQ(call_tool(install::kConfigToolName, arguments, unmarked), refusal);
  auto not_a_discard = arguments;
  // The string "true" is not the boolean, so the call stays a continuation and meets the approval
  // check instead of dropping the preview.
  not_a_discard["discard"] = "true";
  EXPECT_EQ(call_tool(install::kConfigToolName, not_a_discard), refusal);
  // A plain tool-call approval names no preview; a grant for another one is none.
  for (const auto& other : {std::optional<std::string>(), std::optional<std::string>("other-preview")})
    EXPECT_EQ(call_tool(install::kConfigToolName, arguments, granted(other)), refusal) << other.value_or("(none)");
  EXPECT_EQ(call_tool(install::kConfigToolName, {{"previewId", id}}, granted(id)), "非法输入: approvalSummary 不能为空");
  // The id is used exactly as given. With the same padding in argument and grant the binding check
  // passes, yet no preview has that id, so the lookup fails.
  auto padded =
      call_tool(install::kConfigToolName, {{"previewId", "  " + id}, {"approvalSummary", "x"}}, granted("  " + id));
  EXPECT_TRUE(padded.get<std::string>().find("preview_missing_or_consumed") != std::string::npos) << padded.dump();
  EXPECT_TRUE(run(import_manager->manager.list_connected()).empty());

  // A preview made by one tool continues through the other.
  auto applied = call_tool(install::kCatalogToolName, arguments, granted(id));
  ASSERT_TRUE(applied.is_object()) << applied.dump();
  EXPECT_EQ(applied, json::parse(R"({"executionStatus":"succeeded",
      "results":[{"pluginId":"srv","status":"enabled","toolCount":13}]})"));
  EXPECT_EQ(tools("mcp__srv__").size(), 13u);
  // Applying consumes the preview, so the same grant and arguments fail the second time and there
  // is nothing left to discard.
  auto again = call_tool(install::kConfigToolName, arguments, granted(id));
  EXPECT_TRUE(again.get<std::string>().starts_with("业务校验失败: OVX-MCP-6004:config_validation:preview_missing_or_consumed:"));
  EXPECT_FALSE(discard(id));
}

TEST_F(McpInstallToolsTest, DiscardNeedsNoApprovalAndAFailedServerMakesThePartialResult) {
  auto out = first_call(everything("x"));
  const std::string id = out["preview"]["previewId"];
  EXPECT_TRUE(discard(id));
  EXPECT_FALSE(discard(id));

  json document = everything("a-one");
  // Adds a second server that offers no tools beside a working one. Results follow the sorted
  // names, so a-one is index 0 and b-empty index 1.
  document["mcpServers"]["b-empty"] = zero_tools("b")["mcpServers"]["b"];
  auto proposed = first_call(document);
  auto applied = call_tool(install::kConfigToolName, proposed["_orvaneHostApproval"]["arguments"],
                           granted(proposed["_orvaneHostApproval"]["contextId"].get<std::string>()));
  ASSERT_TRUE(applied.is_object()) << applied.dump();
  EXPECT_EQ(applied["executionStatus"], "partial");
  ASSERT_EQ(applied["results"].size(), 2u);
  EXPECT_EQ(applied["results"][0]["status"], "enabled");
  EXPECT_EQ(applied["results"][1]["failure"]["kind"], "zero_tools");
}

TEST_F(McpInstallToolsTest, TheAgentReachesTheToolsOverTheControlSocket) {
  namespace cs = agent_runtime::control_server;
  // The session runs under FullAccess, so the refusals below show that even this mode does not
  // stand in for the host's grant. The test keeps backend to play the host, since grants are given
  // on it and not over the socket.
  auto backend = agent_runtime::adapters::RegistryToolControl::for_session(
      registry, {}, {}, "session-1", chat::ChatPermissionMode::FullAccess, engine->writer());
  const std::string token = cs::generate_capability_token();
  cs::ControlServerConfig config{{dir.path() / "control.sock"}, token, cs::kDefaultMaxFrameBytes};
  cs::ControlServerDependencies dependencies{backend, std::make_shared<agent_runtime::testing::StubCredentials>(), nullptr};
  auto started = run(cs::ControlServer::start(std::move(config), std::move(dependencies)));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  auto client = agent_runtime::testing::ControlClient::connect(started->socket_path(), token);
  ASSERT_TRUE(client);

  json listed;
  const json list = client->request("tool.list");
  // The tool is found by capability id, and the listed name and schema hash are sent back with
  // each call, as the name on the wire need not equal the id.
  for (const auto& tool : list["result"]["tools"])
    if (tool["capabilityId"] == install::kConfigToolName) listed = tool;
  ASSERT_TRUE(listed.is_object()) << list.dump();
  auto tool_call = [&](std::string call_id, json arguments, bool approval_granted) {
    return client->request("tool.call", {{"name", listed["name"]},
                                         {"callId", std::move(call_id)},
                                         {"capabilityId", listed["capabilityId"]},
                                         {"schemaHash", listed["schemaHash"]},
                                         {"approvalGranted", approval_granted},
                                         {"arguments", std::move(arguments)}});
  };
  auto first = tool_call("c1", {{"mcpJson", R"({"mcpServers":{"files":{"command":"npx","env":{"T":"${T}"}}}})"}}, false);
  const json output = first["result"]["result"]["details"]["output"];
  // output is const, and nlohmann's const operator[] requires the key to exist, so its presence is
  // asserted before block is read.
  ASSERT_TRUE(output.contains("_orvaneHostApproval")) << first.dump();
  const json& block = output["_orvaneHostApproval"];
  const json arguments = block["arguments"];
  const std::string context_id = block["contextId"];
  const std::string capability = listed["capabilityId"], schema = listed["schemaHash"];

  // The agent saying it was approved, a plain yes to the call (as the per-call
  // prompt gives) and a yes to another preview's confirmation apply nothing;
  // the preview stays.
  struct Refused {
    std::string call_id;
    // Two levels of optional: the outer one says whether the host gives a grant at all, the inner
    // one which context id it names. So c2 has no grant, c3 a grant without an id, and c4 one for
    // another preview.
    std::optional<std::optional<std::string>> grant;
  };
  for (const auto& refused : {Refused{"c2", std::nullopt}, Refused{"c3", std::optional<std::string>()},
                              Refused{"c4", std::optional<std::string>("another-preview")}}) {
    if (refused.grant) backend->grant_approval(refused.call_id, capability, schema, *refused.grant);
    // approvalGranted is true in each round, so the agent's own claim is constant and only the
    // host's record varies.
    auto answer = tool_call(refused.call_id, arguments, true);
    EXPECT_EQ(answer["result"]["result"]["isError"], true) << refused.call_id << answer.dump();
    EXPECT_NE(answer.dump().find("安全沙箱违规: MCP config preview requires trusted host approval"), std::string::npos)
        << refused.call_id << answer.dump();
  }
  EXPECT_EQ(count("mcp_plugin_configs WHERE plugin_id = 'files'"), "0");

  // The host's grant for this block applies its preview, once.
  backend->grant_approval("c5", capability, schema, context_id);
  auto applied = tool_call("c5", arguments, true);
  EXPECT_EQ(applied["result"]["result"]["details"]["output"]["results"][0]["pluginId"], "files") << applied.dump();
  EXPECT_EQ(count("mcp_plugin_configs WHERE plugin_id = 'files'"), "1");
  // This goes straight through the registry and finds the preview gone, so the socket call
  // consumed it in the shared service.
  EXPECT_FALSE(discard(arguments["previewId"]));
  (void)run(started->shutdown());
}

}  // namespace
}  // namespace orvane::testing
