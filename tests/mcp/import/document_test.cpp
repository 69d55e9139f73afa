// The .mcp.json reader: its limits, the first failure by id order, the
// header, command and URL rules, placeholders, dependency pins, the launch
// fingerprint and the runtime configuration it hands to the manager.
#include <gtest/gtest.h>

#include "mcp/import/document.hpp"

namespace orvane::mcp::import {
namespace {

using nlohmann::json;

// Goes through text because the reader takes text. Input that a json value cannot express, such as
// trailing characters or a byte order mark, is passed to parse_import_document directly. By
// default the document does not come from an agent and there is no base folder.
Checked<std::vector<ParsedServer>> parse_doc(const json& document, bool agent = false,
                                             std::optional<std::filesystem::path> base = std::nullopt) {
  return parse_import_document(document.dump(), agent, base);
}

// Wraps one entry in a valid root with a valid id, so a refusal can come only from the entry
// itself.
json one(const json& entry) { return {{"mcpServers", {{"srv", entry}}}}; }

// The kind of the refusal, or "" when the document was read.
std::string kind_of(const Checked<std::vector<ParsedServer>>& parsed) { return parsed ? "" : parsed.error().kind; }

TEST(McpImportDocumentTest, DocumentLevelLimitsAndShapes) {
  // The two maps differ by one server and mark the upper limit: 32 are read, 33 are refused.
  json servers32 = json::object();
  json servers33 = json::object();
  for (int i = 0; i < 33; ++i) {
    if (i < 32) servers32["s" + std::to_string(i)] = {{"command", "npx"}};
    servers33["s" + std::to_string(i)] = {{"command", "npx"}};
  }
  struct Case {
    std::string text;
    std::string kind;
  };
  // A root without a server map and a root with an empty one are told apart: the first is
  // missing_servers, the second server_count_out_of_range. Having both mcpServers and servers is a
  // conflict even when their contents are equal.
  const Case cases[] = {
      {"{}", "missing_servers"},
      {"[]", "invalid_root"},
      {"{\"mcpServers\":{}} x", "invalid_json"},
      {"\xEF\xBB\xBF{}", "invalid_json"},
      {R"({"mcpServers":{"a":{"command":"x"}},"servers":{"a":{"command":"x"}}})", "conflicting_dialects"},
      {R"({"mcpServers":{"a":{"command":"x"}},"extra":1})", "unknown_root_field"},
      {R"({"servers":[]})", "servers_not_object"},
      {R"({"mcpServers":{}})", "server_count_out_of_range"},
      {json{{"mcpServers", servers33}}.dump(), "server_count_out_of_range"},
      {json{{"servers", servers32}}.dump(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(parse_import_document(c.text, false, std::nullopt)), c.kind) << c.text;
}

TEST(McpImportDocumentTest, ExactlyOneMebibyteIsReadAndOneByteMoreIsNot) {
  std::string text = R"({"mcpServers":{"a":{"command":"npx"}}})";
  // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing else.
  text += std::string(kMaxDocumentBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), 1048576u);
  EXPECT_TRUE(parse_import_document(text, false, std::nullopt).has_value());
  // This text has 1048577 bytes.
  EXPECT_EQ(kind_of(parse_import_document(text + " ", false, std::nullopt)), "config_too_large");
}

TEST(McpImportDocumentTest, EveryRefusalIsAValidationRecordWithoutDetail) {
  auto parsed = parse_doc(one({{"url", "http://10.0.0.1/mcp"}}));
  ASSERT_FALSE(parsed);
  // The record is written out and read back, so the checks see the keys as they appear in the
  // output.
  auto written = json::parse(to_json(parsed.error()).dump());
  EXPECT_EQ(written["code"], "OVX-MCP-6004");
  EXPECT_EQ(written["stage"], "config_validation");
  EXPECT_EQ(written["kind"], "insecure_remote_url");
  EXPECT_EQ(written["retryable"], false);
  EXPECT_EQ(written["safeParams"], json::object());
  // The id differs between refusals, so its length is checked, 36 characters as in a UUID's text
  // form.
  EXPECT_EQ(written["incidentId"].get<std::string>().size(), 36u);
  // Exactly the six keys above: a further one, for example with the refused URL, would fail here.
  EXPECT_EQ(written.size(), 6u);
}

TEST(McpImportDocumentTest, TheLowerSortingBadServerIsReported) {
  // "b" has a shell command, "a" an unsafe URL; "a" sorts first whatever the text order.
  auto parsed = parse_import_document(R"({"mcpServers":{"b":{"command":"a;b"},"a":{"url":"https://u:p@h/"}}})", false,
                                      std::nullopt);
  // Had "b" been checked first, the kind would be shell_command_rejected.
  EXPECT_EQ(kind_of(parsed), "unsafe_url");
}

// Some rows hold several faults and so fix the order of the checks. The first has an unknown key,
// a command beside a url and a url that is no string, and the unknown key is reported. Without
// that key the conflict comes before the wrong type.
TEST(McpImportDocumentTest, ServerEntryChecks) {
  struct Case {
    json entry;
    std::string kind;
  };
  // The long strings in this test lie one past a limit: 128 characters for an id, 128 arguments,
  // 4096 characters in an argument, 16384 in a credential value.
  const std::string long_id(129, 'a');
  // Fields of the other kind of server are tolerated while they are empty: headers {} beside a
  // command, or env {} and a null cwd beside a url. With content they are refused. Type names
  // ignore case, and an unknown type such as "websocket" is refused for a url but ignored for a
  // command.
  const Case cases[] = {
      {{{"command", "npx"}, {"autoconnect", true}, {"url", 1}}, "unknown_server_field"},
      {{{"command", "npx"}, {"url", 1}}, "command_url_conflict"},
      {{{"command", ""}}, "invalid_field_type"},
      {{{"command", "npx"}, {"cwd", nullptr}}, "invalid_field_type"},
      {{{"command", "npx"}, {"autoConnect", "yes"}}, "invalid_field_type"},
      {{{"command", "npx"}, {"disabled", nullptr}}, "invalid_field_type"},
      {{{"command", "npx"}, {"env", nullptr}}, "credential_map_not_object"},
      {{{"command", "npx"}, {"env", {{"A", 1}}}}, "invalid_credential_value"},
      {{{"command", "npx"}, {"env", {{"A\x01", "x"}}}}, "invalid_credential_name"},
      {{{"command", "npx"}, {"env", {{"A\xC2\x85", "x"}}}}, "invalid_credential_name"},
      {{{"command", "npx"}, {"env", {{"A", std::string(16385, 'x')}}}}, "invalid_credential_value"},
      {{{"command", "npx"}, {"args", "x"}}, "invalid_field_type"},
      {{{"command", "npx"}, {"args", json::array({1})}}, "invalid_arg"},
      {{{"command", "npx"}, {"args", json::array({std::string(4097, 'a')})}}, "invalid_arg"},
      {{{"command", "npx"}, {"args", std::vector<std::string>(129, "a")}}, "too_many_args"},
      {{{"command", "npx"}, {"args", json::array({""})}}, ""},
      {{{"command", "npx"}, {"cwd", "data"}}, "relative_cwd_without_base"},
      {{{"command", "npx"}, {"headers", json::object()}}, ""},
      {{{"command", "npx"}, {"headers", {{"X-Api-Key", "k"}}}}, "headers_on_stdio"},
      {{{"command", "npx"}, {"type", "websocket"}}, ""},
      {{{"command", "npx"}, {"type", "sse"}}, "transport_conflict"},
      {{{"url", "https://h/mcp"}, {"type", "SSE"}}, ""},
      {{{"url", "https://h/mcp"}, {"type", "stdio"}}, "transport_conflict"},
      {{{"url", "https://h/mcp"}, {"type", "grpc"}}, "unsupported_transport"},
      {{{"url", "https://h/mcp"}, {"transport", "http"}, {"type", "HTTP"}}, ""},
      {{{"url", "https://h/mcp"}, {"transport", "http"}, {"type", "sse"}}, "transport_type_conflict"},
      {{{"url", "https://h/mcp"}, {"env", json::object()}, {"cwd", nullptr}}, ""},
      {{{"url", "https://h/mcp"}, {"env", {{"A", "x"}}}}, "env_on_http"},
      {{{"args", json::array()}}, "missing_command_or_url"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(parse_doc(one(c.entry))), c.kind) << c.entry.dump();

  // Letters, digits, dot, underscore and hyphen pass up to 128 characters. A space, a slash or a
  // letter outside ASCII does not.
  for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
           {"a.b_c-1", ""}, {std::string(128, 'a'), ""}, {long_id, "invalid_server_id"}, {"a b", "invalid_server_id"},
           {"a/b", "invalid_server_id"}, {"é", "invalid_server_id"}})
    EXPECT_EQ(kind_of(parse_doc({{"mcpServers", {{id, {{"command", "npx"}}}}}})), kind) << id;
  // The id is fine here, but its value is a string instead of an object.
  EXPECT_EQ(kind_of(parse_doc({{"mcpServers", {{"a", "npx"}}}})), "server_not_object");
}

TEST(McpImportDocumentTest, HeaderNames) {
  // These names steer the connection or the message framing. They are refused in whatever letter
  // case they come.
  for (std::string name : {"Host", "TE", "connection", "Content-Length", "Transfer-Encoding", "UPGRADE", "Trailer",
                           "Proxy-Authorization", "proxy-authorization"})
    EXPECT_EQ(kind_of(parse_doc(one({{"url", "https://h/"}, {"headers", {{name, "v"}}}}))), "dangerous_header") << name;
  // A space or a colon cannot be part of an HTTP header name, which is a different refusal from a
  // forbidden name.
  for (std::string name : {"X Key", "X:Key"})
    EXPECT_EQ(kind_of(parse_doc(one({{"url", "https://h/"}, {"headers", {{name, "v"}}}}))), "invalid_header_name");
  // Authorization is allowed, unlike Proxy-Authorization above. The last name holds the
  // punctuation that HTTP permits in a header name.
  for (std::string name : {"Authorization", "X-Api-Key", "a!#$%&'*+-.^_|~`"})
    EXPECT_EQ(kind_of(parse_doc(one({{"url", "https://h/"}, {"headers", {{name, "v"}}}}))), "") << name;
}

TEST(McpImportDocumentTest, CommandsNeverGoThroughAShell) {
  // A space is accepted inside an absolute path but not in a bare name, where it would look like a
  // command with arguments. U+3000, the ideographic space, is refused as well. The row with \0
  // gives its length because the literal would otherwise end at the zero byte. A command over 4096
  // characters gets the same kind as the others.
  const std::pair<std::string, bool> cases[] = {
      {"npx", true},          {"/usr/local/bin/server", true}, {"/opt/My Tools/server", true}, {"my tool", false},
      {"a;b", false},         {"a|b", false},                  {"a<b", false},                 {"a>b", false},
      {"a\nb", false},        {std::string("a\0b", 3), false}, {"it's&$`", true},              {std::string(4097, 'a'), false},
      {"a\u3000b", false},
  };
  for (const auto& [command, accepted] : cases)
    EXPECT_EQ(kind_of(parse_doc(one({{"command", command}}))), accepted ? "" : "shell_command_rejected") << command;
}

TEST(McpImportDocumentTest, RemoteUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/mcp", ""},         {"http://localhost:8080/mcp", ""},
      {"http://LocalHost/mcp", ""},            {"http://127.0.0.1/mcp", ""},
      {"http://127.5.6.7/mcp", ""},            {"http://[::1]:9000/mcp", ""},
      {"http://10.0.0.1/mcp", "insecure_remote_url"}, {"http://example.com/mcp", "insecure_remote_url"},
      {"ws://localhost/mcp", "insecure_remote_url"},  {"ftp://example.com/x", "insecure_remote_url"},
      {"https://user@example.com/", "unsafe_url"},   {"https://:pw@example.com/", "unsafe_url"},
      {"https://example.com/#frag", "unsafe_url"},   {"https://example.com/#", "unsafe_url"},
      {"/relative/mcp", "invalid_url"},
  };
  for (const auto& [url, kind] : cases) EXPECT_EQ(kind_of(parse_doc(one({{"url", url}}))), kind) << url;
}

TEST(McpImportDocumentTest, PlaceholdersAndLiterals) {
  // A placeholder must fill the whole value apart from outer spaces, so prefix-${API_TOKEN} is a
  // literal. The name may begin with a digit but may not hold a hyphen or a space, and it ends at
  // 256 characters.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" ${API_TOKEN} ", "API_TOKEN"}, {"$env:API_TOKEN", "API_TOKEN"}, {"${1_A}", "1_A"},
      {"prefix-${API_TOKEN}", std::nullopt}, {"${API-TOKEN}", std::nullopt}, {"${}", std::nullopt},
      {"$env:", std::nullopt}, {"${A B}", std::nullopt}, {"${API_TOKEN", std::nullopt}, {"", std::nullopt},
      {"${" + std::string(257, 'A') + "}", std::nullopt}, {"${" + std::string(256, 'A') + "}", std::string(256, 'A')},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(placeholder_name(value), name) << value;
    // Each value is read twice. From an agent it must be a placeholder; from the page a literal is
    // accepted too.
    auto from_agent = parse_doc(one({{"command", "npx"}, {"env", {{"V", value}}}}), true);
    EXPECT_EQ(kind_of(from_agent), name ? "" : "agent_literal_credential_rejected") << value;
    auto from_page = parse_doc(one({{"command", "npx"}, {"env", {{"V", value}}}}), false);
    ASSERT_TRUE(from_page) << value;
    // For a placeholder the stored text is the bare name: " ${API_TOKEN} " becomes API_TOKEN.
    EXPECT_EQ(from_page->front().env.at("V").text, name.value_or(value)) << "literals are stored untrimmed";
  }
  // The rule for agents holds for header values as well as for the environment.
  auto agent_header = parse_doc(one({{"url", "https://h/"}, {"headers", {{"Authorization", "Bearer x"}}}}), true);
  EXPECT_EQ(kind_of(agent_header), "agent_literal_credential_rejected");
}

TEST(McpImportDocumentTest, MissingCredentialsAndTheirTargets) {
  // A and B ask for the same credential in the two spellings. It is listed as missing once, while
  // its targets name both variables. C is a literal and appears in neither.
  auto stdio = parse_doc(one({{"command", "npx"}, {"env", {{"A", "${TOKEN}"}, {"B", "$env:TOKEN"}, {"C", "lit"}}}}));
  ASSERT_TRUE(stdio);
  EXPECT_EQ(stdio->front().missing_credential_names, std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(credential_targets(stdio->front().env, stdio->front().transport),
            (CredentialTargets{{"TOKEN", {"A", "B"}}}));
  auto remote = parse_doc(one({{"url", "https://h/"}, {"headers", {{"Authorization", "${AUTH}"}, {"X", "v"}}}}));
  ASSERT_TRUE(remote);
  // Header targets carry the prefix HTTP_HEADER:: in front of the header name; environment targets
  // are the plain variable name.
  EXPECT_EQ(credential_targets(remote->front().env, remote->front().transport),
            (CredentialTargets{{"AUTH", {"HTTP_HEADER::Authorization"}}}));
}

TEST(McpImportDocumentTest, DependencyOverrides) {
  // An option such as --from takes the next argument along as one entry, so pinned-pkg==1.0 is not
  // listed a second time. A closing --with has no value and gives nothing. Plain arguments count
  // when they carry a version or a scope, and in the last row the repeated --package p appears
  // once, with the entries in byte order.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"--from", "pinned-pkg==1.0", "pinned-pkg"}, {"--from pinned-pkg==1.0"}},
      {{"tool", "--with"}, {}},
      {{"@scope/tool", "pkg>=2", "x@1.2.3", "--package", "p", "--package", "p"}, {"--package p", "@scope/tool", "pkg>=2", "x@1.2.3"}},
  };
  for (const auto& [args, overrides] : cases) {
    auto parsed = parse_doc(one({{"command", "uvx"}, {"args", args}}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->front().explicit_dependency_overrides, overrides) << json(args).dump();
  }
  // The same kind of argument on a remote server yields no override.
  auto remote = parse_doc(one({{"url", "https://h/"}, {"args", {"x==1"}}}));
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->front().explicit_dependency_overrides.empty());
}

TEST(McpImportDocumentTest, TheLaunchFingerprint) {
  const json files = {{"mcpServers",
                       {{"files", {{"command", "npx"}, {"args", {"-y", "files-server"}}, {"env", {{"DATA_TOKEN", "${DATA_TOKEN}"}}}}}}}};
  auto first = parse_doc(files);
  auto second = parse_doc(files);
  ASSERT_TRUE(first && second);
  // The fixed value pins how the fingerprint is computed. Comparing two parses of one run would
  // not notice a change in the input or its order.
  EXPECT_EQ(first->front().launch_fingerprint, "e237f8aae18afbc4d39ee321764a122ba359ae73867dcccb13a1196e592a0044");
  EXPECT_EQ(second->front().launch_fingerprint, first->front().launch_fingerprint);

  const json literal = one({{"command", "npx"}, {"env", {{"KEY", "secret"}}}});
  // With a literal credential two parses of the same document give different fingerprints, so such
  // a fingerprint cannot be used to recognize an unchanged server. A placeholder, as in the
  // document above, keeps it stable.
  EXPECT_NE(parse_doc(literal)->front().launch_fingerprint, parse_doc(literal)->front().launch_fingerprint);
  const json remote = one({{"url", "https://h/"}, {"headers", {{"X", "literal"}}}});
  // Literal header values have the same effect as literal environment values.
  EXPECT_NE(parse_doc(remote)->front().launch_fingerprint, parse_doc(remote)->front().launch_fingerprint);
  // A change of launch changes the fingerprint.
  auto disabled = files;
  // This entry holds a placeholder and no literal, so the difference comes from the flag alone.
  disabled["mcpServers"]["files"]["disabled"] = true;
  EXPECT_NE(parse_doc(disabled)->front().launch_fingerprint, first->front().launch_fingerprint);
}

TEST(McpImportDocumentTest, RelativeWorkingDirectoriesJoinTheBase) {
  auto parsed = parse_doc(one({{"command", "npx"}, {"cwd", "../data"}}), false, std::filesystem::path("/Users/a/project"));
  ASSERT_TRUE(parsed);
  // The base is put in front and nothing more: the ".." stays in the path.
  EXPECT_EQ(std::get<ParsedStdio>(parsed->front().transport).cwd, "/Users/a/project/../data");
}

TEST(McpImportDocumentTest, ReservedIds) {
  // One full name and two prefixes are reserved. The hyphen belongs to the prefix, the match
  // starts at the beginning of the id, and letter case counts, as the next line shows.
  for (std::string id : {"playwright", "bundle-x", "managed-y"}) EXPECT_TRUE(is_reserved_plugin_id(id)) << id;
  for (std::string id : {"Playwright", "bundle", "managed", "my-bundle-x"}) EXPECT_FALSE(is_reserved_plugin_id(id)) << id;
}

TEST(McpImportDocumentTest, TheRuntimeConfigurationHoldsLiteralsOnly) {
  auto parsed = parse_import_document(R"({"mcpServers":{
      "local":{"command":"node","args":["s.js"],"cwd":"/w","env":{"A":"lit","B":"${B}"},"autoConnect":false},
      "remote":{"url":"https://h/mcp","headers":{"X-Key":"k","Authorization":"${AUTH}"}},
      "events":{"url":"https://h/sse","type":"sse","headers":{"X":"y"}}}})",
                                      false, std::nullopt);
  ASSERT_TRUE(parsed) << parsed.error().kind;
  // Servers come back in id order, not in the order of the text: events, local, remote.
  auto events = runtime_config((*parsed)[0]);
  auto local = runtime_config((*parsed)[1]);
  auto remote = runtime_config((*parsed)[2]);
  EXPECT_EQ(local.name, "local");
  EXPECT_FALSE(local.auto_connect);
  // B is a placeholder, so it is left out instead of being passed on as the text ${B}.
  EXPECT_EQ(local.env, (StringMap{{"A", "lit"}}));
  // The document says nothing about a policy; this is what an imported server gets.
  EXPECT_EQ(local.tool_security_policy, McpToolSecurityPolicy::AllAsk);
  const auto& stdio = std::get<StdioTransport>(local.transport);
  EXPECT_EQ(stdio.command, "node");
  EXPECT_EQ(stdio.cwd, "/w");
  const auto& http = std::get<StreamableHttpTransport>(remote.transport);
  // The Authorization placeholder is dropped like B above, and it does not turn into an auth token
  // either.
  EXPECT_EQ(http.headers, (StringMap{{"X-Key", "k"}}));
  EXPECT_FALSE(http.auth_token);
  // A remote server has no environment at all, not an empty map. Without autoConnect in the
  // document the server connects automatically.
  EXPECT_FALSE(remote.env);
  EXPECT_TRUE(remote.auto_connect);
  EXPECT_EQ(std::get<SseTransport>(events.transport).headers, (StringMap{{"X", "y"}}));
}

}  // namespace
}  // namespace orvane::mcp::import
