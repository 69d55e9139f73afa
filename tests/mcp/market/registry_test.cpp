// Registry server entries read from JSON and turned into catalog records,
// and the catalog draft's reading of a command preview.
#include "mcp/market/registry.hpp"

#include <gtest/gtest.h>

#include "mcp/market/market_test_support.hpp"

#include "mcp/market/drafts.hpp"

namespace {

using orvane::testing::error_text;

using nlohmann::json;
namespace market = orvane::mcp::market;

// Sends one entry through the reader and then the converter, so a test sees both steps. A failed
// read is recorded as a non-fatal failure and gives an empty record, which the caller's own
// expectations then report as well.
market::McpMarketPlugin converted(const json& entry) {
  auto read = market::read_registry_servers(json{{"servers", json::array({entry})}});
  EXPECT_TRUE(read.has_value()) << error_text(read);
  if (!read || read->servers.empty()) return {};
  return market::registry_entry_to_plugin(read->servers.front());
}

TEST(McpRegistryConversion, EntriesBecomeCatalogRecords) {
  auto named = converted(json::parse(R"({"server":{"name":"io.github.user/My Server!"}})"));
  // Letters are lowered and each run of other characters becomes one hyphen, with none left at the
  // end for the exclamation mark. The provider is the part before the slash, and the full name
  // stands in for the missing title.
  EXPECT_EQ(named.id, "io-github-user-my-server");
  EXPECT_EQ(named.provider, "io.github.user");
  EXPECT_EQ(named.display_name, "io.github.user/My Server!");
  EXPECT_EQ(named.description, "Remote MCP server from the official registry.");
  // With only a name and title given, the values below are the converter's defaults. The source
  // link falls back to the registry's base address because there is neither a repository nor a
  // remote.
  auto plain = converted(json::parse(R"({"server":{"name":"x/plain","title":"Plain"}})"));
  EXPECT_EQ(plain.display_name, "Plain");
  EXPECT_EQ(plain.risk_level, market::McpRiskLevel::Low);
  EXPECT_FALSE(plain.requires_approval);
  EXPECT_EQ(plain.permissions, std::vector<std::string>{"public metadata"});
  EXPECT_EQ(plain.auth_type, "manual");
  EXPECT_EQ(plain.official_status, "unknown");
  EXPECT_EQ(plain.category, "knowledge");
  EXPECT_EQ(plain.source_urls, std::vector<std::string>{std::string(market::kDefaultRegistryBaseUrl)});
  EXPECT_EQ(plain.status, market::McpPluginStatus::Market);
  EXPECT_EQ(plain.tool_count, 0u);
  // A name without letters or digits leaves an empty id, which the converter returns instead of
  // failing.
  EXPECT_EQ(converted(json::parse(R"({"server":{"name":"!!/??"}})")).id, "");

  // No version is given, so the preview uses latest: name w becomes uvx w==latest.
  auto pypi = converted(json::parse(R"({"server":{"name":"x/w","packages":[{"registry_name":"pypi","name":"w"}]}})"));
  EXPECT_EQ(pypi.command_preview, "uvx w==latest");
  EXPECT_EQ(pypi.required_dependencies, (std::vector<std::string>{"python", "uvx"}));
  EXPECT_EQ(pypi.transport, "stdio");
  // Two packages are listed and the first decides the command; the pypi one leaves no trace in the
  // preview.
  auto npm = converted(json::parse(
      R"({"server":{"name":"x/y","packages":[{"registry_name":"npmjs","name":"@x/y","version":"1.2","runtime_hint":"npx"},
         {"registry_name":"pypi","name":"ignored"}]}})"));
  EXPECT_EQ(npm.command_preview, "npx -y @x/y@1.2");
  // An unknown registry adds no dependencies, and its name opens the preview. The package has no
  // name, so the server's name x/z follows. In the next case the registry name is missing and the
  // word package takes its place.
  auto other = converted(json::parse(R"({"server":{"name":"x/z","packages":[{"registry_name":"oci"}]}})"));
  EXPECT_EQ(other.command_preview, "oci x/z");
  EXPECT_TRUE(other.required_dependencies.empty());
  auto bare = converted(json::parse(R"({"server":{"name":"x/b","packages":[{"name":"b"}]}})"));
  EXPECT_EQ(bare.command_preview, "package b");

  // An sse remote does not change the transport, which stays stdio with no command. Its address is
  // kept only as a source link.
  auto sse = converted(json::parse(R"({"server":{"name":"x/s","remotes":[{"type":"sse","url":"https://s.example/sse"}]}})"));
  EXPECT_EQ(sse.transport, "stdio");
  EXPECT_FALSE(sse.command_preview.has_value());
  EXPECT_EQ(sse.install_notes, "来自官方 MCP Registry。启用前需要确认命令、环境变量和权限。");
  EXPECT_EQ(sse.source_urls, std::vector<std::string>{"https://s.example/sse"});
  auto http = converted(json::parse(
      R"({"server":{"name":"x/h","repository":{"url":"https://r.example","source":"gitlab"},
         "remotes":[{"type":"streamable-http","url":"https://h.example/mcp","headers":[{"name":"X-Key"}]}]}})"));
  EXPECT_EQ(http.transport, "http");
  // The remote's address is not copied into remote_url; it appears after the repository in the
  // source links. The single declared header is what turns the authentication type into api_key.
  EXPECT_FALSE(http.remote_url.has_value());
  EXPECT_EQ(http.auth_type, "api_key");
  EXPECT_EQ(http.official_status, "community");
  EXPECT_EQ(http.source_urls, (std::vector<std::string>{"https://r.example", "https://h.example/mcp"}));
  EXPECT_EQ(http.install_notes, "来自官方 MCP Registry。远程 HTTP/OAuth 插件暂不支持直接启用。");
  EXPECT_EQ(http.risk_level, market::McpRiskLevel::Medium);
  // Null headers are read as no headers, so the type stays manual instead of becoming api_key or
  // failing the read.
  auto null_headers = converted(json::parse(R"({"server":{"name":"x/n","remotes":[{"type":"sse","headers":null}]}})"));
  EXPECT_EQ(null_headers.auth_type, "manual");

  // The presence of the remotes key matters, not its content: an empty list already raises the
  // risk to Medium, while the entry without the key above was Low.
  auto empty_remotes = converted(json::parse(R"({"server":{"name":"x/e","remotes":[]}})"));
  EXPECT_EQ(empty_remotes.risk_level, market::McpRiskLevel::Medium);
  EXPECT_EQ(empty_remotes.permissions, (std::vector<std::string>{"remote MCP server", "third-party requests"}));

  // The active status in the official metadata outranks the repository. The same github source
  // without it, in the next case, gives only verified.
  auto active = converted(json::parse(
      R"({"server":{"name":"x/a","repository":{"source":"github"}},
         "_meta":{"io.modelcontextprotocol.registry/official":{"status":"active"}}})"));
  EXPECT_EQ(active.official_status, "official");
  auto github_repo = converted(json::parse(R"({"server":{"name":"x/g","repository":{"source":"github"}}})"));
  EXPECT_EQ(github_repo.official_status, "verified");
}

TEST(McpRegistryConversion, KeywordRulesForCategoryAndRisk) {
  struct Case {
    std::string description;
    std::string category;
    market::McpRiskLevel risk;
  };
  using R = market::McpRiskLevel;
  // Category and risk are judged separately: the sitemap text stays in the default category
  // knowledge but is High. A match inside a longer word counts too, as payload landing in payment
  // shows.
  const Case cases[] = {
      {"carries a payload", "payment", R::Critical},
      {"an endpoint helper", "travel", R::Low},
      {"keeps memory", "search", R::Low},
      {"writes a sitemap", "knowledge", R::High},
      {"Reads GitHub issues", "code", R::High},
      {"plain tool", "knowledge", R::Low},
      {"Notes for the team", "reading", R::Low},
  };
  for (const auto& c : cases) {
    // Adds the description to failures inside the loop, including those recorded by converted,
    // which could not otherwise be told apart.
    SCOPED_TRACE(c.description);
    // The name stays the same for every case, so differences between the results come from the
    // description alone.
    json entry = {{"server", {{"name", "x/t"}, {"description", c.description}}}};
    auto p = converted(entry);
    EXPECT_EQ(p.category, c.category);
    EXPECT_EQ(p.risk_level, c.risk);
    EXPECT_EQ(p.requires_approval, c.risk != R::Low);
  }
}

TEST(McpRegistryConversion, AnswersOfTheWrongShapeFailWhole) {
  // In order: no servers key, servers as an object, an entry without its server, packages as an
  // object, and a numeric title. Each makes the read return an error rather than a shortened list.
  const char* bad[] = {
      R"({"items":[]})",
      R"({"servers":{}})",
      R"({"servers":[{"_meta":{}}]})",
      R"({"servers":[{"server":{"name":"x","packages":{}}}]})",
      R"({"servers":[{"server":{"name":"x","title":5}}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(market::read_registry_servers(json::parse(text)).has_value()) << text;
  // Null optional fields and unknown keys are tolerated, unlike wrong types. The null _meta reads
  // as absent, and an entry without metadata counts as the latest.
  auto lenient = market::read_registry_servers(
      json::parse(R"({"servers":[{"server":{"name":"x","title":null,"extra":1},"_meta":null}],"metadata":{}})"));
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_FALSE(lenient->servers[0].meta.has_value());
  EXPECT_TRUE(market::registry_entry_is_latest(lenient->servers[0]));
}

// One plugin record is reused and changed throughout, so later checks inherit the fields set here
// and the last preview from the loop.
TEST(McpCatalogDraft, CommandPreviewWords) {
  market::McpMarketPlugin p;
  p.id = "x";
  p.transport = "stdio";
  p.auth_type = "none";
  p.risk_level = market::McpRiskLevel::Low;
  p.requires_approval = false;
  struct Case {
    std::string preview;
    std::optional<std::string> command;
    std::vector<std::string> args;
  };
  // Words split at runs of blanks, tabs and the ideographic space; the escape takes exactly four
  // hex digits, so the b after it is a separate letter. In the last case nested outer quotes are
  // stripped down to x, the empty pair is dropped, and the quote inside a"b stays.
  const Case cases[] = {
      {"run \t  a\u3000b", "run", {"a", "b"}},
      {"   ", std::nullopt, {}},
      {"\"tool\" \"\" \"'x'\" a\"b", "tool", {"x", "a\"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview);
    p.command_preview = c.preview;
    auto d = market::plugin_config_draft(p);
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(d.args, c.args);
  }
  // With this transport the draft asks for the remote address. Risk and approval are unchanged
  // from the top of the test, and the draft's policy is the automatic one for public reads.
  p.transport = "sse";
  auto sse = market::plugin_config_draft(p);
  ASSERT_EQ(sse.required_inputs.size(), 1u);
  EXPECT_EQ(sse.required_inputs[0].key, "remote_url");
  EXPECT_EQ(sse.notes.size(), 1u);
  EXPECT_EQ(sse.approval_policy, "public_read_only_auto");
  p.auth_type = "local_token";
  auto token = market::plugin_config_draft(p);
  EXPECT_EQ(token.env_placeholders, std::vector<std::string>{"MCP_LOCAL_TOKEN"});
  // The transport is still sse, but the token input now comes first, where remote_url stood
  // before.
  EXPECT_EQ(token.required_inputs[0].label, "Local token");
}

}  // namespace
