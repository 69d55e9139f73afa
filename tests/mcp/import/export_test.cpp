// mcp_config_export_json through the dispatcher: the document text the
// writer makes of the configurations the page passes, and the argument check.
#include <gtest/gtest.h>

#include <fstream>

#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

// Holds a dispatcher harness per test and builders for configurations in the form the page sends,
// so that the tests pass through argument decoding as well as the writer.
class McpConfigExportTest : public ::testing::Test {
 protected:
  // A missing answer fails the test and is replaced by a rejection, so callers can read ok and
  // value without a check of their own.
  ipc::Answer export_json(json configs) {
    auto answer = harness.call("mcp_config_export_json", {{"configs", std::move(configs)}});
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(ipc::Answer::reject("unknown"));
  }
  // For calls expected to succeed. An answer that is not a string gives "", which shows up as a
  // failed comparison instead of an exception from get.
  std::string text(json configs) {
    auto answer = export_json(std::move(configs));
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : "";
  }
  // Without env the key is sent as null, and the writer then has to produce an empty object.
  static json stdio(std::string name, std::vector<std::string> args, json env = nullptr, bool auto_connect = false) {
    return {{"name", std::move(name)},
            {"transport", {{"type", "stdio"}, {"command", "npx"}, {"args", std::move(args)}, {"cwd", "/work"}}},
            {"auto_connect", auto_connect},
            {"env", std::move(env)},
            {"tool_security_policy", "all_ask"}};
  }
  // A null token leaves auth_token out altogether. Environment and policy are not sent either, so
  // remote configurations also cover absent keys.
  static json http(std::string type, json headers, json token = nullptr) {
    json transport = {{"type", std::move(type)}, {"url", "https://h/mcp"}, {"headers", std::move(headers)}};
    if (!token.is_null()) transport["auth_token"] = std::move(token);
    return {{"name", "remote"}, {"transport", std::move(transport)}, {"auto_connect", true}};
  }

  DispatchHarness harness;
};

TEST_F(McpConfigExportTest, AnEmptyListIsAnEmptyDocument) {
  EXPECT_EQ(text(json::array()), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(McpConfigExportTest, AStdioServerGetsAllSevenKeysInOrder) {
  // Compared as text, since parsing would lose the order of the keys. A stdio server still gets
  // "url": null and empty headers.
  EXPECT_EQ(text(json::array({stdio("files", {"-y", "pkg"})})),
            "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\n        \"-y\",\n"
            "        \"pkg\"\n      ],\n      \"env\": {},\n      \"url\": null,\n      \"transport\": \"stdio\",\n"
            "      \"headers\": {},\n      \"autoConnect\": false\n    }\n  }\n}");
}

TEST_F(McpConfigExportTest, NamesEnvironmentAndHeaders) {
  // Two servers share the name "a"; the later one replaces the earlier, so its argument "second"
  // is what remains.
  auto doc = json::parse(text(json::array({stdio("b", {}), stdio("a", {"first"}), stdio("a", {"second"}, {{"Z", "1"}, {"A", "2"}, {"a", "3"}})})));
  std::vector<std::string> names;
  for (const auto& [name, entry] : doc["mcpServers"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc["mcpServers"]["a"]["args"], json::array({"second"}));
  // Order is looked up in the raw text because json sorts its keys when parsing. Byte order puts
  // both capitals before the small letter: A, Z, a.
  const std::string written = text(json::array({stdio("a", {}, {{"Z", "1"}, {"A", "2"}, {"a", "3"}})}));
  const auto env = written.find("\"env\"");
  // The search starts at "env" because the server itself is named "a", and its key comes earlier
  // in the text.
  EXPECT_LT(written.find("\"A\"", env), written.find("\"Z\"", env));
  EXPECT_LT(written.find("\"Z\"", env), written.find("\"a\"", env));
  EXPECT_EQ(written.find("/work"), std::string::npos) << "the working directory is not written";

  // The bearer token replaces "Authorization"; another letter case stays beside it.
  auto bearer = json::parse(
      text(json::array({http("streamable_http", {{"Authorization", "Basic x"}, {"authorization", "y"}, {"X-Z", "z"}}, "tok")})));
  const auto& entry = bearer["mcpServers"]["remote"];
  EXPECT_EQ(entry["headers"], (json{{"Authorization", "Bearer tok"}, {"X-Z", "z"}, {"authorization", "y"}}));
  EXPECT_EQ(entry["transport"], "streamable_http");
  // The counterpart of the stdio case: a remote server gets a null command and an empty argument
  // list.
  EXPECT_EQ(entry["command"], nullptr);
  EXPECT_EQ(entry["args"], json::array());
  EXPECT_EQ(entry["url"], "https://h/mcp");
  EXPECT_EQ(entry["autoConnect"], true);

  // Without a token no Authorization header is added.
  auto sse = json::parse(text(json::array({http("sse", {{"X", "1"}})})));
  EXPECT_EQ(sse["mcpServers"]["remote"]["headers"], (json{{"X", "1"}}));
  EXPECT_EQ(sse["mcpServers"]["remote"]["transport"], "sse");
}

TEST_F(McpConfigExportTest, SomethingElseThanConfigurationsIsRefusedBeforeTheWriter) {
  EXPECT_FALSE(export_json("not a list").ok);
  // A list is not enough: this element has a name but no transport.
  EXPECT_FALSE(export_json(json::array({{{"name", "x"}}})).ok);
}

TEST_F(McpConfigExportTest, SavingWritesTheDocumentWhereTheDialogPoints) {
  storage::testing::TempDir dir;
  const auto configs = json::array({stdio("files", {"-y", "pkg"})});
  const auto target = dir.path() / "servers.json";
  // Answers for the first two dialogs, in order: a path, then a cancel.
  harness.shell.save_answers = {target, std::nullopt};

  auto saved = harness.call("mcp_config_save_json", {{"configs", configs}});
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->value.dump() : "no answer");
  EXPECT_EQ(saved->value, true);
  ASSERT_EQ(harness.shell.save_requests.size(), 1u);
  EXPECT_EQ(harness.shell.save_requests[0].default_name, "mcp.json");
  EXPECT_EQ(harness.shell.save_requests[0].filters,
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"JSON", {"json"}}}));
  std::ifstream in(target);
  // The saved file is the same text as the export command returns for these configurations.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text(configs));

  // A cancelled dialog writes nothing; unreadable configurations open no dialog.
  auto cancelled = harness.call("mcp_config_save_json", {{"configs", json::array()}});
  ASSERT_TRUE(cancelled && cancelled->ok);
  EXPECT_EQ(cancelled->value, false);
  auto refused = harness.call("mcp_config_save_json", {{"configs", "not a list"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  // Still two after three calls: the cancelled one opened a dialog, the refused one did not.
  EXPECT_EQ(harness.shell.save_requests.size(), 2u);

  // A folder that went away is the file export's fault.
  harness.shell.save_answer = dir.path() / "gone" / "mcp.json";
  // The folder "gone" was never created, so the dialog's answer is a path that cannot be written.
  // This fails the call, whereas a cancel counts as success with false.
  auto failed = harness.call("mcp_config_save_json", {{"configs", configs}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->value.value("code", ""), "OVX-FILE-4002");
}

}  // namespace
}  // namespace orvane::testing
