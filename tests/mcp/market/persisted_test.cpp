// Saving, loading and marking stored MCP plugin configurations on a real
// database file, and reading one stored row.
#include "mcp/market/persisted.hpp"

#include "mcp/market/market_test_support.hpp"
#include "storage/sqlite.hpp"

namespace {

using orvane::testing::error_text;

using orvane::ipc::Json;
using orvane::testing::McpMarketTest;
namespace market = orvane::mcp::market;

// Looks an entry up by id and returns a copy. A miss records a non-fatal failure and hands back an
// empty plugin, so the calling test runs on with blank fields.
market::McpMarketPlugin curated_entry(const std::string& id) {
  for (const auto& p : market::curated_market_plugins())
    if (p.id == id) return p;
  // FAIL() could not stand here: it returns without a value, which a function with a return type
  // does not allow.
  ADD_FAILURE() << "no curated entry " << id;
  return {};
}

// The queries in this test have no WHERE clause, so they rely on the github row being the only one
// in the table.
TEST_F(McpMarketTest, MarkingRefusesEnabledWithoutToolsAndStampsEnabledAt) {
  stored_row("github", {{"status", "'draft'"}, {"last_error", "NULL"}});
  auto refused = run(market::mark_plugin_status(engine->writer(), "github", "enabled", std::nullopt, 0));
  EXPECT_EQ(error_text(refused), "MCP tools/list returned zero tools; refusing to mark the plugin enabled.");
  // The refusal has to come before any write: the row still holds the draft status it was stored
  // with.
  EXPECT_EQ(scalar("SELECT status FROM mcp_plugin_configs"), "draft");

  auto enabled = run(market::mark_plugin_status(engine->writer(), "github", "enabled", std::nullopt, 3));
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  // In SQL, joining with NULL gives NULL, so a missing status or count would also fail this
  // comparison.
  EXPECT_EQ(scalar("SELECT status || ':' || tool_count FROM mcp_plugin_configs"), "enabled:3");
  std::string stamped = scalar("SELECT enabled_at FROM mcp_plugin_configs");
  EXPECT_NE(stamped, "NULL");

  // A fixed old time makes a later change visible: if the next marking stamped or cleared
  // enabled_at, 2020 would be gone.
  sql("UPDATE mcp_plugin_configs SET enabled_at = '2020-01-01 00:00:00'");
  // Zero tools are accepted here because the status is draft; only the marking as enabled was
  // refused for that count above. The error code passed in ends up in last_error.
  auto drafted = run(market::mark_plugin_status(engine->writer(), "github", "draft", "mcp_enable_failed", 0));
  ASSERT_TRUE(drafted.has_value()) << drafted.error();
  EXPECT_EQ(scalar("SELECT enabled_at || ' ' || last_error FROM mcp_plugin_configs"),
            "2020-01-01 00:00:00 mcp_enable_failed");

  // Marking an id that has no row succeeds, so a caller cannot learn from the result whether a row
  // was there.
  auto no_row = run(market::mark_plugin_status(engine->writer(), "absent", "failed", std::nullopt, 0));
  EXPECT_TRUE(no_row.has_value());
}

// Both saves use the github catalogue entry, first with no stored row for the id and then over an
// imported row, to separate what a save overwrites from what it leaves alone.
TEST_F(McpMarketTest, SavingWritesTheCatalogFactsAndKeepsAnImportedRowsOrigin) {
  auto github = curated_entry("github");
  // Designated initializers must follow the order in which the struct declares its fields, so
  // reordering them here breaks the build. The environment variable maps to a credential id, not
  // to the secret.
  market::PersistedMcpConfig config{.plugin_id = "github", .server_name = "github", .transport = "stdio",
                                    .command = "github-mcp-server", .args = {"stdio"},
                                    .env_credential_refs = {{"GITHUB_PERSONAL_ACCESS_TOKEN", "cred-1"}},
                                    .non_secret_inputs = {{"cwd", "/w"}}, .status = "draft",
                                    .auto_connect = true, .tool_count = 0};
  auto saved = run(market::save_persisted_config(engine->writer(), github, config));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The approval policy and risk level are not set in the config above; they come from the
  // catalogue entry. The flag is stored as 1 and the arguments as compact JSON text.
  EXPECT_EQ(scalar("SELECT source_kind || '|' || approval_policy || '|' || risk_level || '|' || auto_connect || '|' ||"
                   " args_json || '|' || env_credential_refs FROM mcp_plugin_configs"),
            R"(market|private_data_requires_each_call_approval|high|1|["stdio"]|{"GITHUB_PERSONAL_ACCESS_TOKEN":"cred-1"})");

  auto loaded = run(market::load_persisted_config(engine->pool(), "github"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->command, "github-mcp-server");
  EXPECT_EQ((*loaded)->non_secret_inputs, Json({{"cwd", "/w"}}));
  EXPECT_TRUE((*loaded)->auto_connect);
  // The result has two layers: the outer one reports a failed read, the inner optional a missing
  // row. An unknown id is therefore a success holding nothing.
  auto none = run(market::load_persisted_config(engine->pool(), "absent"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Seeds values that the config does not carry, so their survival shows that saving over an
  // existing row does not rebuild it from the config alone.
  stored_row("imported", {{"source_kind", "'mcp_json'"}, {"launch_fingerprint", "'fp-1'"},
                          {"last_error", "'boom'"}, {"enabled_at", "'2020-01-01 00:00:00'"}});
  config.plugin_id = config.server_name = "imported";
  config.status = "enabled";
  config.tool_count = 2;
  auto resaved = run(market::save_persisted_config(engine->writer(), github, config));
  ASSERT_TRUE(resaved.has_value()) << resaved.error();
  // The source kind, fingerprint and first enabling time stay, the old error is cleared, and the
  // display name changes from imported to GitHub. Without ifnull the cleared error would turn the
  // whole joined text into NULL.
  EXPECT_EQ(scalar("SELECT source_kind || '|' || launch_fingerprint || '|' || ifnull(last_error, 'NULL') || '|' ||"
                   " enabled_at || '|' || display_name FROM mcp_plugin_configs WHERE plugin_id = 'imported'"),
            "mcp_json|fp-1|NULL|2020-01-01 00:00:00|GitHub");
}

TEST_F(McpMarketTest, ReadingOneStoredRow) {
  auto conn = orvane::storage::testing::open_db(engine->db_path());
  // Rows are built from literal SELECTs, so a test can feed in any column value without storing
  // it. The statement has to be stepped onto its row before it is read; value_or(false) makes a
  // step error fail the same expectation as a missing row.
  auto read = [&](const std::string& select) {
    auto stmt = conn.prepare("SELECT " + select);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return market::row_to_persisted_config(*stmt);
  };
  // The flag is 2 rather than 1 to check that a non-zero number other than 1 also reads as true.
  const std::string ids = "'p' AS plugin_id, 's' AS server_name, 'draft' AS status, 2 AS auto_connect, ";
  auto lenient = read(ids + "NULL AS transport, NULL AS command, '[\"a\"]' AS args_json, '{}' AS env_credential_refs,"
                            " NULL AS non_secret_inputs_json, -1 AS tool_count");
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ(lenient->transport, "stdio");
  EXPECT_EQ(lenient->non_secret_inputs, Json::object());
  // The count is unsigned, so a stored -1 has to become 0; a plain conversion would wrap to a huge
  // number.
  EXPECT_EQ(lenient->tool_count, 0u);
  EXPECT_TRUE(lenient->auto_connect);
  EXPECT_FALSE(lenient->command.has_value());

  // One element that is not a string fails the whole row instead of being skipped.
  auto bad_args = read(ids + "'stdio' AS transport, NULL AS command, '[1]' AS args_json, '{}' AS env_credential_refs,"
                             " '{}' AS non_secret_inputs_json, 0 AS tool_count");
  EXPECT_TRUE(error_text(bad_args).starts_with("invalid type: integer")) << error_text(bad_args);
  // NULL arguments are an error, unlike the NULL transport and inputs above, which fall back to
  // stdio and an empty object.
  auto no_args = read(ids + "'stdio' AS transport, NULL AS command, NULL AS args_json, '{}' AS env_credential_refs,"
                            " '{}' AS non_secret_inputs_json, 0 AS tool_count");
  EXPECT_FALSE(no_args.has_value());
}

TEST(McpStoredCredentials, ImportedSecretsAndBundleValues) {
  market::PersistedMcpConfig config;
  // Covers two odd shapes: the number 3 inside the list is skipped, giving A and B, and a bare
  // string in place of a list gives no targets.
  config.non_secret_inputs = Json::parse(R"({"credential_targets":{"key":["A","B",3],"other":"A"}})");
  EXPECT_EQ(market::imported_credential_targets(config, "key"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(market::imported_credential_targets(config, "other").empty());
  EXPECT_FALSE(market::imported_secret_is_configured(config, "key"));
  config.env_credential_refs = {{"A", "c1"}};
  // Every target needs its own credential reference: with A alone the secret is still
  // unconfigured, and adding B completes it.
  EXPECT_FALSE(market::imported_secret_is_configured(config, "key"));
  config.env_credential_refs["B"] = "c2";
  EXPECT_TRUE(market::imported_secret_is_configured(config, "key"));
  EXPECT_FALSE(market::imported_secret_is_configured(config, "missing"));
  // A key without targets is looked up under its own name, so a reference called missing is
  // enough.
  config.env_credential_refs["missing"] = "c3";
  EXPECT_TRUE(market::imported_secret_is_configured(config, "missing"));

  EXPECT_TRUE(market::is_bundle_managed_server_id("bundle-"));
  EXPECT_FALSE(market::is_bundle_managed_server_id("bundle"));
  for (const char* yes : {"  ${TOKEN}  ", "<name>", "$X"}) EXPECT_TRUE(market::value_contains_bundle_placeholder(yes)) << yes;
  // A lone dollar sign or an unclosed angle bracket does not count as a placeholder, nor does
  // empty text.
  for (const char* no : {"$", " < ", "word", "", "<a"}) EXPECT_FALSE(market::value_contains_bundle_placeholder(no)) << no;
}

}  // namespace
