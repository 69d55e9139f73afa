// The market list, sync, events and draft commands through the real
// dispatcher, over a real database file and the fake MCP Registry.
#include "mcp/market/drafts.hpp"
#include "mcp/market/market_test_support.hpp"
#include "mcp/market/persisted.hpp"

namespace {

using orvane::testing::error_text;

using orvane::fakes::registry_entry;
using orvane::ipc::Json;
using orvane::testing::McpMarketTest;
namespace market = orvane::mcp::market;

// A registry list of `n` distinct servers named "io.example/server-<i>".
Json numbered_servers(int n) {
  // The index keeps the names distinct, and so the ids: "io.example/server-0" is listed as
  // "io-example-server-0", which the sync tests look up by position.
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(registry_entry("io.example/server-" + std::to_string(i)));
  return list;
}

// Returns the first entry with the id, or JSON null if there is none, which lets a test assert
// that an entry was dropped.
Json find_id(const Json& plugins, const std::string& id) {
  for (const auto& p : plugins)
    if (p["id"] == id) return p;
  return nullptr;
}

TEST_F(McpMarketTest, ListBeforeAnySyncIsTheCuratedTable) {
  auto answer = call("mcp_market_list");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto& list = answer.value;
  // The 31 curated entries are the base of the counts in the later tests, such as 34 after three
  // synced servers. Asserted so that front() and back() are not called on an empty list.
  ASSERT_EQ(list.size(), 31u);
  EXPECT_EQ(list.front()["id"], "context7");
  EXPECT_EQ(list.back()["id"], "kingdee");
  std::vector<std::string> members;
  // Members are walked in the order the answer holds them, so the comparison fixes their order as
  // well as their names.
  for (const auto& [key, value] : list.front().items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "displayName", "description", "category", "provider",
                                               "officialStatus", "transport", "riskLevel", "authType",
                                               "requiredDependencies", "permissions", "sourceUrls", "commandPreview",
                                               "remoteUrl", "installNotes", "status", "toolCount",
                                               "requiresApproval", "english"}));
  // Every curated entry carries its texts for English pages beside the Chinese ones.
  for (const auto& p : list) {
    // Asserted because the checks below read members of this object.
    ASSERT_TRUE(p["english"].is_object()) << p["id"];
    EXPECT_FALSE(p["english"]["description"].get<std::string>().empty()) << p["id"];
    EXPECT_FALSE(p["english"]["installNotes"].get<std::string>().empty()) << p["id"];
  }
  // Counts the entries reached over http. Those must have an https address and no command line;
  // the others must have no address.
  int remote = 0;
  for (const auto& p : list) {
    SCOPED_TRACE(p["id"].get<std::string>());
    EXPECT_EQ(p["status"], "market");
    EXPECT_FALSE(p["sourceUrls"].empty());
    if (p["transport"] == "http") {
      ++remote;
      EXPECT_TRUE(p["commandPreview"].is_null());
      EXPECT_TRUE(p["remoteUrl"].get<std::string>().starts_with("https://"));
    } else {
      EXPECT_TRUE(p["remoteUrl"].is_null());
    }
  }
  EXPECT_EQ(remote, 6);
  const auto& context7 = list.front();
  EXPECT_EQ(context7["commandPreview"], "npx -y @upstash/context7-mcp");
  EXPECT_EQ(context7["toolCount"], 2);
  EXPECT_EQ(context7["requiresApproval"], false);
  // The round trip through text turns the answer into the Json type that find_id takes.
  auto playwright = find_id(Json::parse(list.dump()), "playwright");
  EXPECT_EQ(playwright["riskLevel"], "high");
  EXPECT_EQ(playwright["toolCount"], 25);
  EXPECT_TRUE(find_id(Json::parse(list.dump()), "wecom-bot")["commandPreview"].is_null());
}

TEST_F(McpMarketTest, SyncClampsTheLimitAndKeepsWhatFitsBehindTheCuratedEntries) {
  // Sixty servers lie above the default limit of 50 and below the maximum of 100, so both the
  // limit and the supply get to decide a case.
  registry.serve(numbered_servers(60));
  // The target is the request the registry should see; the count is the size of the whole list,
  // curated entries included.
  struct Case {
    Json args;
    std::string target;
    std::size_t count;
  };
  // The limit caps the whole list, but curated entries are not cut. The default 50 leaves room for
  // 19 servers after the 31; 0 is raised to 1 and still gives 31; 32 admits one server; 500 is
  // lowered to 100, and 31 + 60 gives 91.
  const Case cases[] = {
      {Json::object(), "/v0.1/servers?limit=50", 50},
      {{{"limit", 0}}, "/v0.1/servers?limit=1", 31},
      {{{"limit", 32}}, "/v0.1/servers?limit=32", 32},
      {{{"limit", 500}}, "/v0.1/servers?limit=100", 91},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto result = ok_json("mcp_market_sync_remote", c.args);
    EXPECT_EQ(registry.targets().back(), c.target);
    EXPECT_EQ(result["source"], "official_mcp_registry");
    EXPECT_EQ(result["rankingBasis"], "builtin_curated_plus_official_registry_order");
    EXPECT_EQ(result["fallbackUsed"], false);
    EXPECT_EQ(result["count"], c.count);
    EXPECT_EQ(result["plugins"].size(), c.count);
    // The cached list follows the latest sync: it shrinks from 50 to 31 between the first two
    // cases, so a sync replaces the earlier entries and does not add to them.
    EXPECT_EQ(ids("mcp_market_list").size(), c.count);
    // A limit of 1 returns the newest event, which is the one for the sync just made.
    auto events = ok_json("mcp_market_list_events", {{"limit", 1}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "sync");
    EXPECT_EQ(events[0]["status"], "ok");
    // A sync concerns the whole market, so its event names no plugin.
    EXPECT_TRUE(events[0]["pluginId"].is_null());
    EXPECT_EQ(events[0]["message"], "已从官方 MCP Registry 同步 " + std::to_string(c.count) + " 个目录条目。");
  }
  auto list = ids("mcp_market_list");
  // Curated entries fill positions 0 to 30, so the first registry server is at 31.
  EXPECT_EQ(list[31], "io-example-server-0");
}

TEST_F(McpMarketTest, FailedSyncFallsBackAndKeepsTheEarlierCache) {
  registry.serve(numbered_servers(3));
  // Fills the cache with 31 + 3 entries, which the failures below must leave in place.
  ASSERT_EQ(ok_json("mcp_market_sync_remote")["count"], 34);
  // The four failures are an error status, a body without a server list, a list whose entry has a
  // number for a name, and no answer.
  const char* failures[] = {"503", "not a list", "array", "nothing"};
  for (std::string failure : failures) {
    SCOPED_TRACE(failure);
    if (failure == "503") registry.fail_with(503);
    else if (failure == "not a list") registry.answer_body(R"({"items":[]})");
    else if (failure == "array") registry.answer_body(R"({"servers":[{"server":{"name":7}}]})");
    else registry.answer_nothing();
    // The command itself succeeds in each case; the failure shows in fallbackUsed, the source and
    // the event.
    auto result = ok_json("mcp_market_sync_remote");
    EXPECT_EQ(result["source"], "builtin_snapshot");
    EXPECT_EQ(result["rankingBasis"], "builtin_curated_snapshot");
    EXPECT_EQ(result["fallbackUsed"], true);
    EXPECT_EQ(result["count"], 34);
    // The source says builtin snapshot, yet the last server from the earlier sync is still at
    // position 31 + 2.
    EXPECT_EQ(result["plugins"][33]["id"], "io-example-server-2");
    auto events = ok_json("mcp_market_list_events", {{"limit", 1}});
    EXPECT_EQ(events[0]["status"], "warn");
    EXPECT_EQ(events[0]["message"], "MCP Registry 同步失败，已回退内置精选目录。");
  }
  EXPECT_EQ(ids("mcp_market_list").size(), 34u);
}

TEST_F(McpMarketTest, SyncKeepsCuratedIdsAndDropsOnlyEntriesMarkedNotLatest) {
  // The metadata key under which a registry entry carries its isLatest mark.
  const std::string official = "io.modelcontextprotocol.registry/official";
  // "GitHub" clashes with the curated id "github" and loses; "old" is dropped for isLatest false;
  // "odd" stays because the text "no" is not the boolean false; of the two "new" entries the first
  // wins. That leaves 31 + 2 = 33.
  registry.serve(Json::array({
      registry_entry("GitHub", {{"description", "impostor"}}),
      registry_entry("io.example/old", {}, {{official, {{"isLatest", false}}}}),
      registry_entry("io.example/odd", {}, {{official, {{"isLatest", "no"}}}}),
      registry_entry("io.example/new", {}, {{official, {{"isLatest", true}}}}),
      registry_entry("io.example/new", {{"title", "second"}}),
  }));
  auto result = ok_json("mcp_market_sync_remote");
  auto list = result["plugins"];
  ASSERT_EQ(list.size(), 33u);
  EXPECT_EQ(find_id(list, "github")["officialStatus"], "official");
  EXPECT_EQ(list[31]["id"], "io-example-odd");
  EXPECT_EQ(list[32]["id"], "io-example-new");
  // The first "new" entry has no title and shows its name; "second" here would mean that the
  // duplicate had replaced it.
  EXPECT_EQ(list[32]["displayName"], "io.example/new");
  EXPECT_TRUE(find_id(list, "io-example-old").is_null());
}

TEST_F(McpMarketTest, EventsAnswerTheNewestFirstUpToTheLimit) {
  // Pushed directly, without a command, and read back through one, so both work on the same event
  // store.
  for (int i = 1; i <= 5; ++i) market::push_market_event("draft", "p" + std::to_string(i), "ok", "m");
  auto events = ok_json("mcp_market_list_events", {{"limit", 3}});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["pluginId"], "p5");
  EXPECT_EQ(events[1]["pluginId"], "p4");
  EXPECT_EQ(events[2]["pluginId"], "p3");
  std::vector<std::string> members;
  auto newest = call("mcp_market_list_events", {{"limit", 1}});
  for (const auto& [key, value] : newest.value[0].items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"occurredAtMs", "action", "status", "pluginId", "message"}));
  // Tells milliseconds from seconds: a present-day time in seconds has only ten digits and would
  // fail.
  EXPECT_GT(events[0]["occurredAtMs"].get<std::uint64_t>(), 1'700'000'000'000u);

  // A ring of its own, so the capacity check does not depend on events from the commands.
  market::MarketEventRing ring;
  EXPECT_TRUE(ring.recent(50).empty());
  // With room for 100, the 101st push drops message "1", leaving "101" as the newest and "2" as
  // the oldest.
  for (int i = 1; i <= 101; ++i) ring.push({0, "a", "ok", std::nullopt, std::to_string(i)});
  // Asking for more than the ring holds returns what is there.
  auto all = ring.recent(1000);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().message, "101");
  EXPECT_EQ(all.back().message, "2");
}

TEST_F(McpMarketTest, CatalogDraftsThroughTheCommand) {
  auto playwright = ok_json("mcp_plugin_get_config_draft", {{"pluginId", "playwright"}});
  EXPECT_EQ(playwright["approvalPolicy"], "browser_scoped");
  EXPECT_EQ(playwright["serverName"], "playwright");
  EXPECT_EQ(playwright["command"], "npx");

  auto kingdee = ok_json("mcp_plugin_get_config_draft", {{"pluginId", "kingdee"}});
  std::vector<std::string> keys;
  for (const auto& i : kingdee["requiredInputs"]) keys.push_back(i["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"kingdee_server_url", "kingdee_acct_id", "kingdee_username",
                                            "kingdee_app_id", "kingdee_app_secret"}));
  // The placeholder is not just the input key in capitals: the key is kingdee_app_secret, the
  // variable ends in _SEC.
  EXPECT_EQ(kingdee["envPlaceholders"].back(), "KINGDEE_APP_SEC");
  EXPECT_EQ(kingdee["envPlaceholders"].size(), 5u);
  EXPECT_EQ(kingdee["command"], "uvx");
  // Compared in order, because uvx takes its own options, with the version limits, before the name
  // of the program to run.
  EXPECT_EQ(kingdee["args"], Json::parse(R"(["--with","mcp<2","--from","kingdee-mcp==0.1.0","kingdee-mcp"])"));
  EXPECT_EQ(kingdee["requiredInputs"][4]["secret"], true);
  EXPECT_EQ(kingdee["requiredInputs"][0]["secret"], false);

  auto filesystem = ok_json("mcp_plugin_get_config_draft", {{"pluginId", "filesystem"}});
  ASSERT_EQ(filesystem["requiredInputs"].size(), 1u);
  EXPECT_EQ(filesystem["requiredInputs"][0]["key"], "allowed_dir");
  EXPECT_EQ(filesystem["requiredInputs"][0]["inputType"], "path");
  // A path is not a secret, so a draft that asks only for one needs no secret storage.
  EXPECT_EQ(filesystem["requiresSecretStorage"], false);
  // The directory is still open in the draft, so the argument holds a literal marker in its place.
  EXPECT_EQ(filesystem["args"].back(), "<allowed-dir>");

  auto notion = ok_json("mcp_plugin_get_config_draft", {{"pluginId", "notion"}});
  std::vector<std::string> draft_members;
  // Fetched again through call(), whose value is walked in the answer's own member order for the
  // comparison below.
  auto ordered = call("mcp_plugin_get_config_draft", {{"pluginId", "notion"}});
  for (const auto& [key, value] : ordered.value.items()) draft_members.push_back(key);
  EXPECT_EQ(draft_members, (std::vector<std::string>{"pluginId", "serverName", "transport", "command", "args",
                                                     "envPlaceholders", "requiredInputs", "approvalPolicy",
                                                     "requiresSecretStorage", "notes"}));
  // A remote plugin is connected to and not started, so the draft has no command.
  EXPECT_TRUE(notion["command"].is_null());
  ASSERT_EQ(notion["requiredInputs"].size(), 2u);
  for (const auto& input : notion["requiredInputs"]) EXPECT_EQ(input["required"], false);
  EXPECT_EQ(notion["requiredInputs"][1]["secret"], true);
  // Storage follows the secret flag and not the required one: both inputs are optional, but the
  // second is secret.
  EXPECT_EQ(notion["requiresSecretStorage"], true);
  ASSERT_EQ(notion["notes"].size(), 3u);
  EXPECT_EQ(notion["notes"][1], "远程 MCP 会通过 Streamable HTTP 连接，token 只进本机密钥库。");
  EXPECT_EQ(notion["approvalPolicy"], "private_data_requires_each_call_approval");

  // An unknown id fails with a plain text that names it.
  auto unknown = call("mcp_plugin_get_config_draft", {{"pluginId", "nope"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "MCP 插件不存在: nope");
}

TEST_F(McpMarketTest, StoredRowsOutsideTheMarketBecomeTheirOwnDrafts) {
  // Column values are SQL literals, which is why text carries its own single quotes inside the C++
  // string.
  stored_row("imported", {{"source_kind", "'mcp_json'"},
                          {"command", "'./run-server'"},
                          {"args_json", R"('["--port","1"]')"},
                          {"non_secret_inputs_json", R"('{"missing_credentials":["A"]}')"}});
  auto draft = ok_json("mcp_plugin_get_config_draft", {{"pluginId", "imported"}});
  EXPECT_EQ(draft["command"], "./run-server");
  EXPECT_EQ(draft["args"], Json::parse(R"(["--port","1"])"));
  // The names under missing_credentials become the placeholders, and each also becomes a required
  // secret input with the name as both key and label.
  EXPECT_EQ(draft["envPlaceholders"], Json::parse(R"(["A"])"));
  ASSERT_EQ(draft["requiredInputs"].size(), 1u);
  EXPECT_EQ(draft["requiredInputs"][0],
            Json::parse(R"({"key":"A","label":"A","inputType":"secret","required":true,"secret":true,)"
                        R"("help":"保存到本机密钥存储，不写入日志或普通配置。"})"));
  EXPECT_EQ(draft["requiresSecretStorage"], true);
  EXPECT_EQ(draft["notes"].size(), 1u);
  EXPECT_EQ(draft["approvalPolicy"], "private_data_requires_each_call_approval");

  // A catalog plugin configured from the market keeps the catalog's launch,
  // and its stored arguments are never read.
  stored_row("github", {{"command", "'other'"}, {"args_json", "'{}'"}});
  // "{}" is not a list of arguments and would fail if it were read, as it does for "imported"
  // below; success with the catalog's own command shows that neither stored value is used.
  auto github = ok_json("mcp_plugin_get_config_draft", {{"pluginId", "github"}});
  EXPECT_EQ(github["command"], "github-mcp-server");
  EXPECT_EQ(github["args"], Json::parse(R"(["stdio"])"));

  // A row outside the catalog has only its stored launch, so arguments of the wrong JSON type fail
  // the draft instead of counting as none.
  sql("UPDATE mcp_plugin_configs SET args_json = '{}' WHERE plugin_id = 'imported'");
  auto broken = call("mcp_plugin_get_config_draft", {{"pluginId", "imported"}});
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("invalid type: map")) << broken.value.dump();
}

TEST_F(McpMarketTest, RecordedAuthRequirementOfStoredRows) {
  using K = market::RegisteredAuthKind;
  // A boolean auth_unknown outweighs the recorded "none", so the kind is Unknown.
  stored_row("unknown-auth", {{"source_kind", "'mcp_json'"}, {"auth_type", "'none'"},
                              {"non_secret_inputs_json", R"('{"auth_unknown":true}')"}});
  // The text "true" is not the boolean, so the flag is ignored and "none" stands.
  stored_row("string-flag", {{"source_kind", "'mcp_json'"}, {"auth_type", "'none'"},
                             {"non_secret_inputs_json", R"('{"auth_unknown":"true"}')"}});
  // A stored credential reference contradicts "none": the kind becomes Unknown, and the reference
  // is something that can be verified.
  stored_row("none-with-ref", {{"source_kind", "'mcp_json'"}, {"auth_type", "'none'"},
                               {"env_credential_refs", R"('{"TOKEN":"mcp-import:1"}')"}});
  // The match is case-sensitive: "None" is not "none", so authentication counts as required.
  stored_row("capital-none", {{"source_kind", "'legacy_registration'"}, {"auth_type", "'None'"}});
  // For a bundle row the auth_type is not taken as a record, even though it says api_key.
  stored_row("bundle-x", {{"source_kind", "'bundle'"}, {"auth_type", "'api_key'"}});
  // References that do not parse are treated as absent and not as an error, so "none" stands.
  stored_row("broken-refs", {{"source_kind", "'mcp_json'"}, {"auth_type", "'none'"},
                             {"env_credential_refs", "'not json'"}});
  // Expected kind for each stored id, and whether the row holds items that can be verified.
  struct Case {
    std::string id;
    K kind;
    bool verifiable;
  };
  const Case cases[] = {
      {"unknown-auth", K::Unknown, false},   {"string-flag", K::NotRequired, false},
      {"none-with-ref", K::Unknown, true},   {"capital-none", K::Required, false},
      {"bundle-x", K::NotRecorded, false},   {"broken-refs", K::NotRequired, false},
      {"no-row", K::NotRecorded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An id without a row is a normal answer, NotRecorded, and not an error.
    auto r = run(market::registered_auth_requirement(engine->pool(), c.id));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->has_verifiable_items, c.verifiable);
  }
}

TEST_F(McpMarketTest, StoredRowsLaidOverTheCatalog) {
  // Stored as enabled but with no tools, which the list reports as failed.
  stored_row("context7", {{"status", "'enabled'"}, {"tool_count", "0"}});
  stored_row("github", {{"status", "'enabled'"}, {"tool_count", "40"}});
  // An unknown status falls back to "market", while the tool count of 5 is still taken over.
  stored_row("fetch", {{"status", "'weird'"}, {"tool_count", "5"}});
  // A row outside the catalog with out-of-range values: the count of -3 is shown as 0 and the
  // unknown risk level as "high".
  stored_row("imported", {{"status", "'needs_config'"}, {"source_kind", "'mcp_json'"}, {"tool_count", "-3"},
                          {"permissions_json", R"('["files"]')"}, {"risk_level", "'odd'"}});

  auto configured = ok_json("mcp_market_list_configured");
  // The 31 catalog entries keep their places, and the imported row is appended as the 32nd.
  ASSERT_EQ(configured.size(), 32u);
  EXPECT_EQ(configured[0]["status"], "failed");
  EXPECT_EQ(configured[0]["toolCount"], 0);
  EXPECT_EQ(find_id(configured, "github")["status"], "enabled");
  EXPECT_EQ(find_id(configured, "fetch")["status"], "market");
  EXPECT_EQ(find_id(configured, "fetch")["toolCount"], 5);
  const auto& last = configured.back();
  EXPECT_EQ(last["id"], "imported");
  EXPECT_EQ(last["status"], "needs_config");
  EXPECT_EQ(last["toolCount"], 0);
  EXPECT_EQ(last["riskLevel"], "high");
  EXPECT_EQ(last["requiresApproval"], true);
  EXPECT_EQ(last["permissions"], Json::parse(R"(["files"])"));
  EXPECT_TRUE(last["commandPreview"].is_null());

  // "fetch" is missing because its status fell back to "market"; "context7" counts as installed
  // although it failed. Catalog entries come first, then the imported row.
  const std::vector<std::string> installed = {"context7", "github", "imported"};
  EXPECT_EQ(ids("mcp_plugin_list_installed"), installed);
  EXPECT_EQ(ids("mcp_plugin_list_configured"), installed);
  // The plain market list takes nothing from the stored rows: it has no imported entry, and
  // context7 is back to "market".
  auto plain = ids("mcp_market_list");
  EXPECT_EQ(plain.size(), 31u);
  EXPECT_EQ(ok_json("mcp_market_list")[0]["status"], "market");

  // With a pool the lookup also covers stored rows; with a null pool it has only the market
  // entries, so the same id is not found.
  auto found = run(market::find_market_plugin(&engine->pool(), "imported"));
  ASSERT_TRUE(found.has_value()) << found.error();
  auto without_rows = run(market::find_market_plugin(nullptr, "imported"));
  EXPECT_EQ(error_text(without_rows), "MCP 插件不存在: imported");

  // One row with permissions of the wrong JSON type fails the whole configured list; the row is
  // not skipped.
  sql("UPDATE mcp_plugin_configs SET permissions_json = '{}' WHERE plugin_id = 'imported'");
  auto broken = call("mcp_market_list_configured");
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("invalid type: map")) << broken.value.dump();
}

}  // namespace
