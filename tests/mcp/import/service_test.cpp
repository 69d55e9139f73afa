// The import through the dispatcher with the reference servers and the real
// Secret Service: previews (limits, reserved ids, replacement, expiry), the
// apply paths of each server with what ends up in the rows, the credential
// store and the runtime, and re-imports.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/import/import_test_support.hpp"
#include "util/uuid.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the import commands as a page would and then looks at each place they may leave
// something: the answer, the configuration row, the credential rows, the secret store, the events
// and the tool registry. A document goes through prepare, which answers with a preview id, and
// apply, which uses that id up and returns one outcome per server. The tests steer the service
// through the fixture: now moves the clock for expiry, flaky refuses a secret, and publish makes a
// commit fail. Several of them import the same id twice to see what a replacement keeps.
class McpImportServiceTest : public McpImportTest {
 protected:
  // The "mcp-import:" ids a row refers to.
  std::vector<std::string> refs_of(const std::string& id) {
    std::vector<std::string> ids;
    const json refs = json::parse(column(id, "env_credential_refs"));
    for (const auto& [name, ref] : refs.items()) ids.push_back(ref);
    return ids;
  }
  // Any error reads as "<missing>", not just an absent entry.
  std::string secret(const std::string& account) { return secrets->get_secret(account).value_or("<missing>"); }
  void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
    // statement, so the file is complete when the service opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(McpImportServiceTest, PreviewsOfSourcesAndStoredIds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The values are pieces of SQL, hence the inner quotes.
  stored_row("from-market", {{"source_kind", "'market'"}});
  stored_row("their-bundle", {{"source_kind", "'bundle'"}});
  stored_row("browser", {{"source_kind", "'managed_browser'"}});
  auto preview = prepare({{"mcpServers", {{"from-market", {{"command", "npx"}}},
                                          {"fresh", {{"url", "https://h/mcp"}, {"headers", {{"Authorization", "${AUTH}"}}}}}}}});
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(util::is_uuid_v4(preview["previewId"].get<std::string>()));
  // The expiry shown is wall-clock time, so it is bracketed by readings taken before and after the
  // call: with before = 1000 and after = 1005 it must lie between 601000 and 601005. Whether a
  // preview has really expired follows the movable clock instead, as later tests show.
  EXPECT_GE(preview["expiresAtUnixMs"].get<std::int64_t>(), before + 600000);
  EXPECT_LE(preview["expiresAtUnixMs"].get<std::int64_t>(), after + 600000);
  ASSERT_EQ(preview["servers"].size(), 2u);
  // nlohmann::json sorts object keys, so fresh comes before from-market although the literal above
  // names it second. The placeholder ${AUTH} is reported by its variable name, and the header by
  // its name alone.
  EXPECT_EQ(preview["servers"][0], json::parse(R"({"pluginId":"fresh","serverName":"fresh","transport":"http",
      "missingCredentialNames":["AUTH"],"replacesExistingPlugin":false,"explicitDependencyOverrides":[],
      "disabled":false,"autoConnect":true,"launch":{"serverName":"fresh","transport":"http","envNames":[],
      "url":"https://h/mcp","headerNames":["Authorization"]}})"));
  EXPECT_EQ(preview["servers"][1]["replacesExistingPlugin"], true);
  EXPECT_EQ(preview["servers"][1]["launch"], json::parse(R"({"serverName":"from-market","transport":"stdio",
      "envNames":[],"command":"npx","args":[],"cwd":null,"headerNames":[]})"));
  // What will run is shown by name: a literal credential never leaves the back end.
  auto literal = prepare({{"mcpServers", {{"lit", {{"command", "node"}, {"args", {"s.js"}}, {"env", {{"API_KEY", "sk-literal-1"}}}}}}}});
  EXPECT_EQ(literal["servers"][0]["launch"]["envNames"], json::array({"API_KEY"}));
  EXPECT_EQ(literal.dump().find("sk-literal-1"), std::string::npos);
  // The three are the rows stored at the top of this test.
  EXPECT_EQ(count("mcp_plugin_configs"), "3") << "a preview writes nothing";

  // The first three ids have no row and are refused by their names; the last two have ordinary
  // names and are refused for the source_kind of their stored rows. A stored 'market' row, by
  // contrast, could be replaced above.
  for (std::string id : {"playwright", "bundle-x", "managed-y", "their-bundle", "browser"})
    EXPECT_EQ(refused_kind({{"kind", "json"}, {"mcpJson", json{{"mcpServers", {{id, {{"command", "npx"}}}}}}.dump()}}),
              "managed_identity_reserved") << id;

  storage::testing::TempDir files;
  // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it, so the file is not
  // valid UTF-8.
  write_file(files.path() / "latin1.json", "{\"mcpServers\":{\"caf\xE9\":{\"command\":\"npx\"}}}");
  // A byte order mark is valid UTF-8, so this file is refused as invalid_json and not for its
  // encoding.
  write_file(files.path() / "bom.json", "\xEF\xBB\xBF{\"mcpServers\":{\"a\":{\"command\":\"npx\"}}}");
  // 2097152 spaces are no JSON document either, so the expected config_too_large also shows that
  // the size is judged before the content.
  write_file(files.path() / "big.json", std::string(2 * 1048576, ' '));
  const std::pair<json, std::string> refused[] = {
      {{{"kind", "file"}, {"path", "relative/mcp.json"}}, "relative_config_path"},
      {{{"kind", "file"}, {"path", (files.path() / "latin1.json").string()}}, "config_not_utf8"},
      {{{"kind", "file"}, {"path", (files.path() / "bom.json").string()}}, "invalid_json"},
      {{{"kind", "file"}, {"path", (files.path() / "big.json").string()}}, "config_too_large"},
      {{{"kind", "file"}, {"path", (files.path() / "missing.json").string()}}, "config_file_unreadable"},
      {{{"kind", "file"}, {"path", files.path().string()}}, "config_file_unreadable"},
      {{{"kind", "json"}, {"mcpJson", R"({"mcpServers":{"a":{"command":"npx"}}})"}, {"baseDir", "rel"}},
       "relative_base_dir"},
      {{{"kind", "json"}, {"mcpJson", R"({"mcpServers":{"a":{"command":"npx","cwd":"d"}}})"}, {"baseDir", nullptr}},
       "relative_cwd_without_base"},
  };
  for (const auto& [source, kind] : refused) EXPECT_EQ(refused_kind(source), kind) << source.dump();

  // A file's own folder resolves relative working directories.
  write_file(files.path() / "ok.json", R"({"mcpServers":{"a":{"command":"npx","cwd":"data"}}})");
  // The same kind of relative cwd was refused above for pasted JSON without a base. The folder
  // "data" does not exist here, and the preview is given all the same.
  auto from_file = ok_json("mcp_config_prepare_import",
                           {{"request", {{"source", {{"kind", "file"}, {"path", (files.path() / "ok.json").string()}}},
                                         {"origin", "plugin"}}}});
  EXPECT_EQ(from_file["servers"][0]["pluginId"], "a");
  EXPECT_FALSE(call("mcp_config_prepare_import", {{"request", {{"source", {{"kind", "zip"}}}, {"origin", "plugin"}}}}).ok);
  EXPECT_FALSE(call("mcp_config_prepare_import",
                    {{"request", {{"source", {{"kind", "json"}, {"mcpJson", "{}"}}}, {"origin", "someone"}}}}).ok);
}

TEST_F(McpImportServiceTest, AtMostEightPreviewsWaitAndDiscardFreesOne) {
  const json document = {{"mcpServers", {{"a", {{"command", "npx"}}}}}};
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(prepare(document)["previewId"]);
  // Eight previews of one and the same document fill the limit: they are counted by preview, not
  // by content.
  EXPECT_EQ(refused_kind({{"kind", "json"}, {"mcpJson", document.dump()}}), "too_many_pending_previews");
  EXPECT_EQ(ok_json("mcp_config_discard_import", {{"previewId", ids[0]}}), true);
  // Discarding an id that is gone or was never issued answers false and is not an error.
  EXPECT_EQ(ok_json("mcp_config_discard_import", {{"previewId", ids[0]}}), false);
  EXPECT_EQ(ok_json("mcp_config_discard_import", {{"previewId", "never-issued"}}), false);
  prepare(document);
  // After 600 s the next prepare purges them all.
  now = now.load() + 600s;
  // All eight fit only if every earlier preview is gone; a single one left over would have the
  // last prepare refused. Exactly 600 s already counts as expired.
  for (int i = 0; i < 8; ++i) prepare(document);
  EXPECT_EQ(ok_json("mcp_config_discard_import", {{"previewId", ids[1]}}), false);
}

TEST_F(McpImportServiceTest, AServerWithALiteralSecretIsEnabledAndItsSecretKeptApart) {
  auto preview = prepare(everything("everything", {{"API_KEY", "s3cret-value"}}));
  const std::string preview_id = preview["previewId"];
  auto results = apply(preview_id);
  // A refused apply answers with a failure object instead of a list, so the shape is checked
  // first.
  ASSERT_TRUE(results.is_array()) << results.dump();
  EXPECT_EQ(results, json::parse(R"([{"pluginId":"everything","status":"enabled","toolCount":13}])"));
  EXPECT_EQ(tools("mcp__everything__").size(), 13u);

  EXPECT_EQ(column("everything", "source_kind"), "mcp_json");
  EXPECT_EQ(column("everything", "display_name"), "everything MCP");
  EXPECT_EQ(column("everything", "status"), "enabled");
  EXPECT_EQ(column("everything", "auth_type"), "api_key");
  EXPECT_EQ(column("everything", "approval_policy"), "all_ask");
  EXPECT_NE(column("everything", "enabled_at"), "NULL");
  auto refs = refs_of("everything");
  ASSERT_EQ(refs.size(), 1u);
  // 47 is the 11 characters of "mcp-import:" plus a UUID of 36, which is why the UUID is taken
  // from position 11.
  EXPECT_EQ(refs[0].size(), 47u);
  EXPECT_TRUE(refs[0].starts_with("mcp-import:") && util::is_uuid_v4(refs[0].substr(11)));
  // Once applied, the credential row names its plugin as connector and no longer the staging mark.
  EXPECT_EQ(scalar("SELECT connector FROM connector_credentials WHERE id = '" + refs[0] + "'"), "mcp:everything");
  // The row holds only a pointer to the keyring entry; the value itself is read from the secret
  // store below.
  EXPECT_EQ(json::parse(scalar("SELECT encrypted_data FROM connector_credentials WHERE id = '" + refs[0] + "'")),
            (json{{"account", refs[0]}, {"key", "API_KEY"}, {"plugin_id", "everything"}, {"provider", "system_keyring"}}));
  EXPECT_EQ(secret(refs[0]), "s3cret-value");
  EXPECT_EQ(count("mcp_plugin_configs WHERE non_secret_inputs_json LIKE '%s3cret%' OR args_json LIKE '%s3cret%'"), "0");
  EXPECT_EQ(scalar("SELECT action || '/' || status || '/' || message FROM mcp_plugin_events WHERE plugin_id = 'everything'"),
            "config_import/ok/mcp_config_import:enabled");

  // The variable reached the server.
  auto env = run(registry->execute("mcp__everything__get_env", "call-1", json::object()));
  ASSERT_TRUE(env) << env.error().display();
  // The stored configuration has just a reference, so the value can show up here only if it was
  // resolved when the server was launched.
  EXPECT_NE(env->output.dump().find("s3cret-value"), std::string::npos);

  EXPECT_EQ(apply(preview_id)["kind"], "preview_missing_or_consumed");
  const std::string expiring = prepare(everything("other"))["previewId"];
  now = now.load() + 600s;
  // The answer preview_expired also uses the preview up, so asking again finds nothing. No prepare
  // may come between the clock change and this call, as it would purge the preview first.
  EXPECT_EQ(apply(expiring)["kind"], "preview_expired");
  EXPECT_EQ(apply(expiring)["kind"], "preview_missing_or_consumed");
}

TEST_F(McpImportServiceTest, FilesystemIsImportedOnItsAllowedDirectory) {
  storage::testing::TempDir allowed;
  std::ofstream(allowed.path() / "hello.txt") << "hi";
  const auto server = mcp::testing::peers_dir() / "node_modules" / "@modelcontextprotocol" / "server-filesystem" /
                      "dist" / "index.js";
  auto results = import({{"mcpServers", {{"filesystem", {{"command", "node"}, {"args", {server.string(), allowed.path().string()}}}}}}});
  ASSERT_EQ(results[0]["status"], "enabled") << results.dump();
  // Only a positive number is asked for, so the test does not depend on how many tools this server
  // offers.
  EXPECT_GT(results[0]["toolCount"].get<int>(), 0);
  EXPECT_EQ(column("filesystem", "auth_type"), "none");
  EXPECT_EQ(column("filesystem", "env_credential_refs"), "{}");
  auto listed = run(registry->execute("mcp__filesystem__list_directory", "c", json{{"path", allowed.path().string()}}));
  ASSERT_TRUE(listed) << listed.error().display();
  // Finding the file shows that the directory argument reached the server and that its tools can
  // be called through the registry.
  EXPECT_NE(listed->output.dump().find("hello.txt"), std::string::npos);
}

TEST_F(McpImportServiceTest, APlaceholderLeavesTheServerNeedingConfigWithItsLiteralsStored) {
  auto results = import({{"mcpServers", {{"keys", {{"command", "node"}, {"args", {mcp::testing::everything_js(), "stdio"}},
                                                   {"env", {{"A", "alpha"}, {"B", "${B_TOKEN}"}, {"C", "gamma"}}}}}}}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "needs_config");
  EXPECT_EQ(results[0]["toolCount"], 0);
  EXPECT_EQ(results[0]["failure"]["kind"], "credential_missing");
  EXPECT_EQ(results[0]["failure"]["code"], "OVX-MCP-6001");
  auto refs = json::parse(column("keys", "env_credential_refs"));
  // Only the literals A and C get a credential; B has no value to store.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_NE(refs["A"], refs["C"]);
  EXPECT_EQ(secret(refs["A"]), "alpha");
  EXPECT_EQ(secret(refs["C"]), "gamma");
  EXPECT_EQ(flaky->written, (std::vector<std::string>{refs["A"], refs["C"]})) << "staged in name order";
  // The missing credential is listed under the variable inside the placeholder, B_TOKEN, and not
  // under the environment name B.
  EXPECT_EQ(json::parse(column("keys", "non_secret_inputs_json"))["missing_credentials"], json::array({"B_TOKEN"}));
  EXPECT_EQ(json::parse(column("keys", "last_error"))["kind"], "credential_missing");
  EXPECT_TRUE(run(import_manager->manager.list_connected()).empty());
  // No row may keep the staging mark, even though the server was never started.
  EXPECT_EQ(count("connector_credentials WHERE connector = 'mcp-import-staging'"), "0");
}

TEST_F(McpImportServiceTest, ADisabledImportStopsTheServerThatRanBefore) {
  ASSERT_EQ(import(everything("srv"))[0]["status"], "enabled");
  ASSERT_EQ(run(import_manager->manager.list_connected()).size(), 1u);
  // The unfilled placeholder alone would lead to needs_config; disabled takes precedence, so the
  // outcome is draft and carries no failure.
  auto document = everything("srv", {{"TOKEN", "${TOKEN}"}});
  document["mcpServers"]["srv"]["disabled"] = true;
  auto results = import(document);
  EXPECT_EQ(results, json::parse(R"([{"pluginId":"srv","status":"draft","toolCount":0}])"));
  EXPECT_EQ(column("srv", "status"), "draft");
  EXPECT_TRUE(run(import_manager->manager.list_connected()).empty());
  EXPECT_TRUE(tools("mcp__srv__").empty());
}

TEST_F(McpImportServiceTest, FailuresOfOneServer) {
  // No tools: rolled back and stored as failed.
  auto empty = import(zero_tools("empty"))[0];
  EXPECT_EQ(empty["status"], "failed");
  EXPECT_EQ(empty["failure"]["kind"], "zero_tools");
  EXPECT_EQ(empty["failure"]["stage"], "tools_list");
  // A server that started but offered no tools keeps a row marked failed, unlike the two failures
  // below, which leave no row.
  EXPECT_EQ(column("empty", "status"), "failed");
  EXPECT_TRUE(tools("mcp__empty__").empty());

  // The credential store refuses the 2nd of 3 secrets: nothing stays staged.
  flaky->refuse_set = 2;
  // Secrets are staged in name order and the import before had none, so the second write is B. A
  // is already stored by then and has to be taken back.
  auto refused = import(everything("three", {{"A", "1"}, {"B", "2"}, {"C", "3"}}))[0];
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["failure"]["kind"], "credential_store_unavailable");
  EXPECT_EQ(refused["failure"]["stage"], "credential_store");
  EXPECT_EQ(refused["failure"]["retryable"], true);
  EXPECT_EQ(count("connector_credentials"), "0");
  EXPECT_EQ(column("three", "status"), "<no row>");
  // A and B were attempted, since a refused write is recorded too; C was not tried after the
  // refusal.
  ASSERT_EQ(flaky->written.size(), 2u);
  EXPECT_EQ(secret(flaky->written[0]), "<missing>");
  EXPECT_EQ(flaky->deletes, 3) << "also the entries never written";
  flaky->refuse_set = 0;

  // A failing commit of a new plugin leaves no row and no credentials.
  publish->refused.insert("mcp:committed");
  // The refusal comes when the tools are published, after the row was enabled, so the import has
  // to undo the row, the credential and the tools.
  auto uncommitted = import(everything("committed", {{"A", "1"}}))[0];
  EXPECT_EQ(uncommitted["status"], "failed");
  EXPECT_EQ(uncommitted["toolCount"], 0);
  EXPECT_EQ(column("committed", "status"), "<no row>");
  EXPECT_EQ(count("connector_credentials"), "0");
  EXPECT_EQ(secret(flaky->written.back()), "<missing>");
  EXPECT_TRUE(tools("mcp__committed__").empty());
  EXPECT_EQ(count("mcp_plugin_events WHERE plugin_id = 'committed'"), "1") << "the ok event of the enabled row stays";
}

TEST_F(McpImportServiceTest, AFailedReplacementKeepsTheEnabledServer) {
  ASSERT_EQ(import(everything("kept"))[0]["status"], "enabled");
  const std::string fingerprint = column("kept", "launch_fingerprint");
  // The first replacement lacks a credential and the second offers no tools. Both run against the
  // server enabled above, so the second pass also proves that the first left it intact.
  for (const json& document : {everything("kept", {{"T", "${T}"}}), zero_tools("kept")}) {
    auto result = import(document)[0];
    EXPECT_EQ(result["status"], "enabled") << result.dump();
    EXPECT_EQ(result["toolCount"], 13);
    // The status describes the server that is still running, while the failure tells why the
    // replacement was not taken.
    EXPECT_TRUE(result.contains("failure"));
    EXPECT_EQ(column("kept", "status"), "enabled");
    // An unchanged fingerprint shows that the row still describes the old launch and was not
    // overwritten by the new one.
    EXPECT_EQ(column("kept", "launch_fingerprint"), fingerprint);
    EXPECT_EQ(tools("mcp__kept__").size(), 13u);
    EXPECT_EQ(run(import_manager->manager.list_connected()), std::vector<std::string>{"kept"});
  }
  EXPECT_EQ(count("mcp_plugin_events WHERE plugin_id = 'kept' AND status = 'error'"), "2");
}

TEST_F(McpImportServiceTest, ServersOfOneDocumentEachGetAnOutcomeInOrder) {
  json document = everything("a-first");
  // The helper wraps its server in a document of its own, so the definition is taken out from
  // under "x" and filed under a new id.
  document["mcpServers"]["b-second"] = zero_tools("x")["mcpServers"]["x"];
  document["mcpServers"]["c-third"] = {{"command", "node"}, {"env", {{"K", "${K}"}}}};
  auto results = import(document);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["pluginId"], "a-first");
  EXPECT_EQ(results[0]["status"], "enabled");
  EXPECT_EQ(results[1]["pluginId"], "b-second");
  EXPECT_EQ(results[1]["status"], "failed");
  EXPECT_EQ(results[2]["pluginId"], "c-third");
  // The failure of b-second does not stop the servers after it. The ids are in alphabetical order
  // because the json object sorts them anyway.
  EXPECT_EQ(results[2]["status"], "needs_config");
}

TEST_F(McpImportServiceTest, ReImports) {
  // An unchanged placeholder-only launch writes nothing and reports what is stored.
  const json placeholder = everything("same", {{"T", "${T}"}});
  ASSERT_EQ(import(placeholder)[0]["status"], "needs_config");
  // The marker and the count 4 are values no import would write here. Getting 4 back and finding
  // the marker in place proves that the row was read and not rewritten.
  sql("UPDATE mcp_plugin_configs SET updated_at = 'marked', tool_count = 4 WHERE plugin_id = 'same'");
  EXPECT_EQ(import(placeholder), json::parse(R"([{"pluginId":"same","status":"needs_config","toolCount":4}])"));
  EXPECT_EQ(column("same", "updated_at"), "marked");
  EXPECT_EQ(count("mcp_plugin_events WHERE plugin_id = 'same'"), "1");

  // A re-import keeps what the user set and replaces the earlier secret.
  ASSERT_EQ(import(everything("again", {{"K", "one"}}))[0]["status"], "enabled");
  // Values set by hand, so that anything the re-import fills in afresh would show.
  sql("UPDATE mcp_plugin_configs SET created_at = '2020-01-01 00:00:00', permissions_json = '[\"x\"]', "
      "install_notes = 'mine', enabled_at = '2020-02-02 00:00:00' WHERE plugin_id = 'again'");
  const std::string old_ref = refs_of("again").at(0);
  auto document = everything("again", {{"K", "two"}});
  document["mcpServers"]["again"]["disabled"] = true;
  // The second import is disabled because enabling sets enabled_at anew, as the last import below
  // shows; a draft has to keep the old time.
  ASSERT_EQ(import(document)[0]["status"], "draft");
  EXPECT_EQ(column("again", "created_at"), "2020-01-01 00:00:00");
  EXPECT_EQ(column("again", "permissions_json"), "[\"x\"]");
  EXPECT_EQ(column("again", "install_notes"), "mine");
  EXPECT_EQ(column("again", "enabled_at"), "2020-02-02 00:00:00");
  // The earlier secret and its row go once the replacement is stored. The new value gets an id of
  // its own, although the variable name is the same.
  EXPECT_EQ(secret(old_ref), "<missing>");
  EXPECT_EQ(count("connector_credentials WHERE id = '" + old_ref + "'"), "0");
  const std::string new_ref = refs_of("again").at(0);
  EXPECT_NE(new_ref, old_ref);
  EXPECT_EQ(secret(new_ref), "two");

  ASSERT_EQ(import(everything("again", {{"K", "three"}}))[0]["status"], "enabled");
  EXPECT_NE(column("again", "enabled_at"), "2020-02-02 00:00:00");
  EXPECT_EQ(column("again", "created_at"), "2020-01-01 00:00:00");
}

}  // namespace
}  // namespace orvane::testing
