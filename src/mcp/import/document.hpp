// A standard .mcp.json document read into validated servers: fixed limits, no
// command through a shell, remote servers on HTTPS unless on this machine,
// secrets as literals or "${NAME}" / "$env:NAME" placeholders, and a canonical
// fingerprint of each server's launch. Pure: no file, database or network.
// Objects are read into key-ordered maps (the last of a repeated key wins), so
// the order of checks, the first failure and the fingerprint never depend on
// the key order of the text. Every refusal is one McpFailureV1::security.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/import/failure.hpp"
#include "mcp/records.hpp"

namespace orvane::mcp::import {

template <typename T>
using Checked = std::expected<T, McpFailureV1>;

inline constexpr std::size_t kMaxDocumentBytes = 1048576;

// A literal value, or a placeholder whose NAME the user fills in later.
struct CredentialValue {
  bool placeholder = false;
  std::string text;  // the literal value, or the placeholder NAME
};
using CredentialMap = std::map<std::string, CredentialValue>;

struct ParsedStdio {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
};
struct ParsedRemote {
  std::string url;
  CredentialMap headers;
};
struct ParsedStreamableHttp : ParsedRemote {};
struct ParsedSse : ParsedRemote {};

using ParsedTransport = std::variant<ParsedStdio, ParsedStreamableHttp, ParsedSse>;

// "stdio", "http" or "sse".
std::string_view transport_name(const ParsedTransport& transport);
const ParsedRemote* remote_of(const ParsedTransport& transport);

struct ParsedServer {
  std::string plugin_id;
  std::string server_name;
  std::vector<std::string> missing_credential_names;
  std::vector<std::string> explicit_dependency_overrides;
  std::string launch_fingerprint;
  ParsedTransport transport;
  CredentialMap env;
  bool auto_connect = true;
  bool disabled = false;
  bool replaces_existing_plugin = false;
};

using CredentialTargets = std::map<std::string, std::vector<std::string>>;

Checked<std::vector<ParsedServer>> parse_import_document(std::string_view text, bool reject_literals,
                                                         const std::optional<std::filesystem::path>& base_dir);
Checked<ParsedServer> parse_server(const std::string& id, const nlohmann::json& entry, bool reject_literals,
                                   const std::optional<std::filesystem::path>& base_dir);

std::optional<std::string> placeholder_name(std::string_view value);
Checked<void> validate_command(std::string_view command);
Checked<void> validate_remote_url(const std::string& url);
CredentialTargets credential_targets(const CredentialMap& env, const ParsedTransport& transport);
std::vector<std::string> dependency_overrides(const ParsedTransport& transport);
std::string launch_fingerprint(const std::string& id, const ParsedTransport& transport, const CredentialMap& env,
                               bool auto_connect, bool disabled);
bool is_reserved_plugin_id(std::string_view id);

// What the server runs: the command, its arguments and working directory, or
// the URL, with the names (never the values) of its variables and headers.
nlohmann::json launch_summary(const ParsedServer& server);

// The configuration the MCP manager connects: literal values only.
McpServerConfig runtime_config(const ParsedServer& server);

}  // namespace orvane::mcp::import
