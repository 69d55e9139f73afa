/*
 * Checks an MCP import document, turns it into ParsedServer records and derives summaries,
 * fingerprints and runtime configurations from them. The root is checked first, then each server
 * in turn; the first refusal ends the parse, so one bad server refuses the whole document.
 * Environment and header values are sorted early into placeholders and literals, and the later
 * steps go by that flag: placeholders become missing credential names, while literals reach the
 * runtime configuration but neither the fingerprint nor the summary. A refusal carries a fixed
 * kind and no text from the document.
 */
#include "mcp/import/document.hpp"

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>

#include "auth/unicode_text.hpp"
#include "util/compact_json.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"
#include "util/ascii.hpp"

namespace orvane::mcp::import {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxServers = 32;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxArgs = 128;
constexpr std::size_t kMaxArgBytes = 4096;
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::size_t kMaxCredentials = 128;
constexpr std::size_t kMaxCredentialNameBytes = 256;
constexpr std::size_t kMaxCredentialValueBytes = 16384;
constexpr std::size_t kMaxPlaceholderName = 256;
// Has to equal the header prefix in credentials.cpp, since both name the same credential targets.
constexpr std::string_view kDocumentHeaderTarget = "HTTP_HEADER::";

constexpr std::array<std::string_view, 10> kServerKeys = {"command", "args",    "env",  "cwd",         "url",
                                                          "headers", "transport", "type", "autoConnect", "disabled"};

std::unexpected<McpFailureV1> refuse(std::string kind) { return std::unexpected(McpFailureV1::security(std::move(kind))); }

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_server_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes && std::ranges::all_of(id, [](unsigned char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// U+0000-U+001F, U+007F and, as UTF-8 (C2 80 to C2 9F), U+0080-U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The byte C2 alone proves nothing: C2 85 is the control character U+0085, but C2 A0 is a
    // no-break space and passes. A C2 at the very end has no second byte to test.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (auth::white_space_at(text, i) > 0) return true;
  return false;
}

// The characters that HTTP allows in a header name. A space, a colon, a line break or a non-ASCII
// byte is outside the set.
bool header_token_char(unsigned char c) {
  return ascii_alnum(c) || std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

Checked<void> check_header_name(const std::string& name) {
  // Headers that frame the message or steer the connection, which the HTTP client has to control
  // itself. The names are lower-case because they are compared with a lower-cased copy.
  constexpr std::array<std::string_view, 7> kDangerous = {"te",      "host",           "upgrade",          "trailer",
                                                          "connection", "content-length", "transfer-encoding"};
  const std::string lower = util::ascii_lower(name);
  // Tested before the character rule, so "Proxy-A B" is refused as dangerous_header and not as
  // invalid_header_name.
  if (std::ranges::find(kDangerous, lower) != kDangerous.end() || lower.starts_with("proxy-"))
    return refuse("dangerous_header");
  if (!std::ranges::all_of(name, [](unsigned char c) { return header_token_char(c); }))
    return refuse("invalid_header_name");
  return {};
}

// A string member: absent gives none; anything but a non-empty string is refused.
Checked<std::optional<std::string>> string_field(const json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::optional<std::string>{};
  // An explicit null counts as present and is refused too.
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) return refuse("invalid_field_type");
  return std::optional<std::string>(it->get<std::string>());
}

Checked<std::vector<std::string>> string_array_field(const json& entry) {
  std::vector<std::string> args;
  auto it = entry.find("args");
  if (it == entry.end()) return args;
  if (!it->is_array()) return refuse("invalid_field_type");
  if (it->size() > kMaxArgs) return refuse("too_many_args");
  for (const auto& item : *it) {
    if (!item.is_string()) return refuse("invalid_arg");
    const auto& text = item.get_ref<const std::string&>();
    // A process receives its arguments as NUL-terminated strings, so a NUL inside one would cut it
    // short. An empty argument is allowed, unlike an empty string member.
    if (text.size() > kMaxArgBytes || text.find('\0') != std::string::npos) return refuse("invalid_arg");
    args.push_back(text);
  }
  return args;
}

// Reads "env" or "headers" and marks each value as a placeholder or a literal. With
// reject_literals set, the first literal refuses the document. An absent member gives an empty
// map.
Checked<CredentialMap> credential_map(const json& entry, std::string_view key, bool reject_literals) {
  CredentialMap out;
  auto it = entry.find(key);
  if (it == entry.end()) return out;
  if (!it->is_object()) return refuse("credential_map_not_object");
  if (it->size() > kMaxCredentials) return refuse("too_many_credentials");
  for (const auto& [name, value] : it->items()) {
    if (name.empty() || name.size() > kMaxCredentialNameBytes || has_control_character(name))
      return refuse("invalid_credential_name");
    // Only the type and the size are limited; an empty string is accepted and counts as a literal.
    if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxCredentialValueBytes)
      return refuse("invalid_credential_value");
    const auto& text = value.get_ref<const std::string&>();
    // Text that merely resembles a placeholder, such as "${A-B}", fails the name rule and is
    // handled as a literal.
    if (auto placeholder = placeholder_name(text)) {
      out.emplace(name, CredentialValue{true, std::move(*placeholder)});
    } else {
      if (reject_literals) return refuse("agent_literal_credential_rejected");
      out.emplace(name, CredentialValue{false, text});
    }
  }
  return out;
}

// get<bool> throws on another type; parse_server has refused a non-boolean before it calls this.
bool optional_bool(const json& entry, std::string_view key, bool fallback) {
  auto it = entry.find(key);
  return it == entry.end() ? fallback : it->get<bool>();
}

bool is_loopback_host(const std::string& host) {
  if (util::ascii_lower(host) == "localhost") return true;
  boost::system::error_code ec;
  // The first byte decides, so the whole 127 block counts as loopback and not just its usual
  // address. Names other than localhost are not looked up.
  if (auto v4 = boost::asio::ip::make_address_v4(host, ec); !ec) return v4.to_bytes()[0] == 127;
  // curl returns an IPv6 host in its brackets, as "[::1]", while the address parser wants it
  // without them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    return !ec && v6.is_loopback();
  }
  return false;
}

// A placeholder is represented by its variable name, so "${A}" and "$env:A" give the same binding.
// A literal becomes a fixed marker that no placeholder can equal, because names hold only letters,
// digits and "_".
json bindings_of(const CredentialMap& map) {
  json out = json::object();
  for (const auto& [name, value] : map) out[name] = value.placeholder ? value.text : std::string("<literal>");
  return out;
}

bool has_literal(const CredentialMap& map) {
  return std::ranges::any_of(map, [](const auto& item) { return !item.second.placeholder; });
}

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(items);
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

// Placeholders are left out, so that a server is not handed the text "${NAME}" as if it were the
// value.
StringMap literal_values(const CredentialMap& map) {
  StringMap out;
  for (const auto& [name, value] : map)
    if (!value.placeholder) out.emplace(name, value.text);
  return out;
}

}  // namespace

std::string_view transport_name(const ParsedTransport& transport) {
  // Indexed by the variant's active alternative, so the names must keep the order of the
  // alternatives in ParsedTransport.
  constexpr std::array<std::string_view, 3> kNames = {"stdio", "http", "sse"};
  return kNames[transport.index()];
}

// Gives the part that both remote transports share, or null for stdio. The pointer refers into the
// given transport and is valid only as long as that is.
const ParsedRemote* remote_of(const ParsedTransport& transport) {
  if (const auto* http = std::get_if<ParsedStreamableHttp>(&transport)) return http;
  return std::get_if<ParsedSse>(&transport);
}

// Accepts a value only if the whole of it, apart from surrounding white space, is a placeholder.
// "Bearer ${TOKEN}" is therefore a literal.
std::optional<std::string> placeholder_name(std::string_view value) {
  auto text = auth::trim_white_space(value);
  std::string_view name;
  if (text.starts_with("${") && text.ends_with("}") && text.size() >= 3) {
    // Drops the two leading characters and the final brace: "${API_KEY}" has 10 characters, and 10
    // - 3 leaves the 7 of API_KEY. "${}" gives an empty name, which is refused below.
    name = text.substr(2, text.size() - 3);
  } else if (text.starts_with("$env:")) {
    name = text.substr(5);
  } else {
    return std::nullopt;
  }
  if (name.empty() || name.size() > kMaxPlaceholderName) return std::nullopt;
  if (!std::ranges::all_of(name, [](unsigned char c) { return ascii_alnum(c) || c == '_'; })) return std::nullopt;
  return std::string(name);
}

Checked<void> validate_command(std::string_view command) {
  // The explicit length 7 is needed because the set begins with a NUL; without it the view would
  // be empty and nothing would be found.
  if (command.size() > kMaxCommandBytes || command.find_first_of(std::string_view("\0\n\r;<>|", 7)) != std::string_view::npos)
    return refuse("shell_command_rejected");
  // A program in a folder with a space in its name is named by its absolute path.
  if (has_white_space(command) && !command.starts_with('/')) return refuse("shell_command_rejected");
  return {};
}

Checked<void> validate_remote_url(const std::string& url) {
  // The text goes to curl as a C string, so anything after a NUL would escape the checks below.
  if (url.find('\0') != std::string::npos) return refuse("invalid_url");
  CURLU* handle = curl_url();
  if (handle == nullptr) return refuse("invalid_url");
  // Copies one part of the URL into a string and frees curl's buffer. A part that is absent and
  // one that cannot be read both give no value.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  // The flag lets curl parse a scheme that it cannot transfer, so such a URL reaches the scheme
  // test below. Without a scheme the parse fails and the URL is invalid.
  const bool parsed = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  const auto scheme = parsed ? part(CURLUPART_SCHEME) : std::nullopt;
  const auto user = parsed ? part(CURLUPART_USER) : std::nullopt;
  const auto password = parsed ? part(CURLUPART_PASSWORD) : std::nullopt;
  const auto host = parsed ? part(CURLUPART_HOST) : std::nullopt;
  // All parts are copies by now, so the handle can be released once here, before the many returns.
  curl_url_cleanup(handle);
  if (!parsed || !scheme) return refuse("invalid_url");
  // Any "#" in a URL that parsed starts a fragment, an empty one included.
  if ((user && !user->empty()) || password || url.find('#') != std::string::npos) return refuse("unsafe_url");
  if (!host || host->empty()) return refuse("invalid_url");
  const std::string lower_scheme = util::ascii_lower(*scheme);
  if (lower_scheme == "https") return {};
  // Plain http is accepted only for this machine: a URL with host localhost passes, one with
  // another computer's name is refused.
  if (lower_scheme == "http" && is_loopback_host(*host)) return {};
  return refuse("insecure_remote_url");
}

// Maps each placeholder name to the places that it fills. If the environment variables A and B
// both hold "${TOKEN}", the result is TOKEN to [A, B], so one supplied value can serve both.
CredentialTargets credential_targets(const CredentialMap& env, const ParsedTransport& transport) {
  CredentialTargets targets;
  for (const auto& [name, value] : env)
    if (value.placeholder) targets[value.text].push_back(name);
  if (const auto* remote = remote_of(transport)) {
    for (const auto& [name, value] : remote->headers)
      if (value.placeholder) targets[value.text].push_back(std::string(kDocumentHeaderTarget) + name);
  }
  for (auto& [name, places] : targets) places = sorted_unique(std::move(places));
  return targets;
}

// Collects the arguments that choose packages or versions for a launcher; a remote transport has
// none. The result is sorted and holds each text once.
std::vector<std::string> dependency_overrides(const ParsedTransport& transport) {
  const auto* stdio = std::get_if<ParsedStdio>(&transport);
  if (stdio == nullptr) return {};
  std::vector<std::string> found;
  const auto& args = stdio->args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg == "--with" || arg == "--from" || arg == "--package") {
      // The value is consumed with its option and not examined again: "--with", "pkg==1.0", "x@2"
      // gives "--with pkg==1.0" and "x@2". An option at the very end has no value and adds
      // nothing.
      if (i + 1 < args.size()) {
        found.push_back(arg + " " + args[i + 1]);
        ++i;
      }
    } else if (arg.find("==") != std::string::npos || arg.find_first_of("<>@") != std::string::npos) {
      found.push_back(arg);
    }
  }
  return sorted_unique(std::move(found));
}

// Hashes everything that affects how the server starts. Equal servers without literals give equal
// fingerprints, and a changed argument, url, placeholder name or flag gives another one.
std::string launch_fingerprint(const std::string& id, const ParsedTransport& transport, const CredentialMap& env,
                               bool auto_connect, bool disabled) {
  json launch;
  bool literal = has_literal(env);
  if (const auto* stdio = std::get_if<ParsedStdio>(&transport)) {
    launch = {{"type", "stdio"},
              {"command", stdio->command},
              {"args", stdio->args},
              {"cwd", stdio->cwd ? json(*stdio->cwd) : json(nullptr)}};
  } else {
    const auto* remote = remote_of(transport);
    launch = {{"type", transport_name(transport)}, {"url", remote->url}, {"headerBindings", bindings_of(remote->headers)}};
    literal = literal || has_literal(remote->headers);
  }
  // A literal never enters the hash; its server counts as changed at every import.
  json document = {{"version", 1},
                   {"name", id},
                   {"transport", std::move(launch)},
                   {"envBindings", bindings_of(env)},
                   {"autoConnect", auto_connect},
                   {"disabled", disabled},
                   {"literalRevision", literal ? json(util::new_uuid_v4()) : json(nullptr)}};
  // json keeps object keys sorted, so the order of the members above has no effect on the hash.
  // Adding or renaming one changes the fingerprint of every server.
  return util::sha256_hex(util::compact_json(document));
}

// The exact id "playwright" and two prefixes. parse_server does not apply this test itself; its
// caller has to ask.
bool is_reserved_plugin_id(std::string_view id) {
  return id == "playwright" || id.starts_with("bundle-") || id.starts_with("managed-");
}

Checked<ParsedServer> parse_server(const std::string& id, const json& entry, bool reject_literals,
                                   const std::optional<std::filesystem::path>& base_dir) {
  if (!valid_server_id(id)) return refuse("invalid_server_id");
  if (!entry.is_object()) return refuse("server_not_object");
  // An unknown key is refused, not skipped, so a misspelled "autoconnect" cannot quietly leave the
  // default in force.
  for (const auto& item : entry.items())
    if (std::ranges::find(kServerKeys, item.key()) == kServerKeys.end()) return refuse("unknown_server_field");
  if (entry.contains("command") && entry.contains("url")) return refuse("command_url_conflict");
  for (std::string_view key : {"autoConnect", "disabled"})
    if (auto it = entry.find(key); it != entry.end() && !it->is_boolean()) return refuse("invalid_field_type");

  // Both maps are read before the transport is known. A malformed header on a stdio server is thus
  // reported as such, before headers_on_stdio is considered.
  auto env = credential_map(entry, "env", reject_literals);
  if (!env) return std::unexpected(std::move(env.error()));
  auto headers = credential_map(entry, "headers", reject_literals);
  if (!headers) return std::unexpected(std::move(headers.error()));
  for (const auto& [name, value] : *headers)
    if (auto checked = check_header_name(name); !checked) return std::unexpected(std::move(checked.error()));

  auto transport_key = string_field(entry, "transport");
  if (!transport_key) return std::unexpected(std::move(transport_key.error()));
  auto type_key = string_field(entry, "type");
  if (!type_key) return std::unexpected(std::move(type_key.error()));
  // Either key may name the transport, and both may appear if they agree apart from letter case.
  // Two spellings of one transport, "http" and "streamable-http", still conflict.
  if (*transport_key && *type_key && util::ascii_lower(**transport_key) != util::ascii_lower(**type_key))
    return refuse("transport_type_conflict");
  std::optional<std::string> name;
  if (*transport_key) name = util::ascii_lower(**transport_key);
  else if (*type_key) name = util::ascii_lower(**type_key);

  auto command = string_field(entry, "command");
  if (!command) return std::unexpected(std::move(command.error()));

  ParsedServer server;
  server.plugin_id = id;
  server.server_name = id;
  if (*command) {
    if (name && (*name == "sse" || *name == "streamable_http" || *name == "streamable-http" || *name == "http"))
      return refuse("transport_conflict");
    if (auto checked = validate_command(**command); !checked) return std::unexpected(std::move(checked.error()));
    auto args = string_array_field(entry);
    if (!args) return std::unexpected(std::move(args.error()));
    auto cwd_text = string_field(entry, "cwd");
    if (!cwd_text) return std::unexpected(std::move(cwd_text.error()));
    std::optional<std::string> cwd;
    if (*cwd_text) {
      // An absolute directory is kept as written. A relative one is joined to base_dir, so "tools"
      // under "/work" gives "/work/tools"; without a base there is nothing to resolve it against.
      if (std::filesystem::path(**cwd_text).is_absolute()) cwd = **cwd_text;
      else if (base_dir) cwd = (*base_dir / **cwd_text).string();
      else return refuse("relative_cwd_without_base");
    }
    if (!headers->empty()) return refuse("headers_on_stdio");
    server.transport = ParsedStdio{std::move(**command), std::move(*args), std::move(cwd)};
  } else {
    auto url = string_field(entry, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    if (!*url) return refuse("missing_command_or_url");
    if (auto checked = validate_remote_url(**url); !checked) return std::unexpected(std::move(checked.error()));
    // The environment belongs to a process that is started, and a remote server starts none here.
    // An empty "env" object is tolerated.
    if (!env->empty()) return refuse("env_on_http");
    // A url without a transport name means streamable HTTP; SSE has to be asked for by name.
    if (!name || *name == "streamable_http" || *name == "streamable-http" || *name == "http") {
      server.transport = ParsedStreamableHttp{{std::move(**url), std::move(*headers)}};
    } else if (*name == "sse") {
      server.transport = ParsedSse{{std::move(**url), std::move(*headers)}};
    } else if (*name == "stdio") {
      return refuse("transport_conflict");
    } else {
      return refuse("unsupported_transport");
    }
  }
  server.env = std::move(*env);
  // Uses the env just moved into server, so it must follow that move. The keys of the target map
  // are unique, so a placeholder used in several places is listed once.
  for (const auto& [placeholder, places] : credential_targets(server.env, server.transport))
    server.missing_credential_names.push_back(placeholder);
  server.explicit_dependency_overrides = dependency_overrides(server.transport);
  server.auto_connect = optional_bool(entry, "autoConnect", true);
  server.disabled = optional_bool(entry, "disabled", false);
  // Comes last because it reads the transport, env and flags in their final form.
  server.launch_fingerprint =
      launch_fingerprint(id, server.transport, server.env, server.auto_connect, server.disabled);
  return server;
}

Checked<std::vector<ParsedServer>> parse_import_document(std::string_view text, bool reject_literals,
                                                         const std::optional<std::filesystem::path>& base_dir) {
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxDocumentBytes) return refuse("config_too_large");
  // The JSON library skips a leading byte-order mark, which is no JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return refuse("invalid_json");
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return refuse("invalid_json");
  if (!document.is_object()) return refuse("invalid_root");
  for (const auto& item : document.items())
    if (item.key() != "mcpServers" && item.key() != "servers") return refuse("unknown_root_field");
  const bool standard = document.contains("mcpServers");
  const bool short_form = document.contains("servers");
  if (standard && short_form) return refuse("conflicting_dialects");
  if (!standard && !short_form) return refuse("missing_servers");
  // The two spellings differ only in this root key; from here on both take the same path.
  const json& servers = document[standard ? "mcpServers" : "servers"];
  if (!servers.is_object()) return refuse("servers_not_object");
  if (servers.empty() || servers.size() > kMaxServers) return refuse("server_count_out_of_range");
  std::vector<ParsedServer> parsed;
  // Servers come in the sorted order of their ids, not in document order. Of two equal ids the
  // JSON library keeps the last.
  for (const auto& [id, entry] : servers.items()) {
    auto server = parse_server(id, entry, reject_literals, base_dir);
    if (!server) return std::unexpected(std::move(server.error()));
    parsed.push_back(std::move(*server));
  }
  return parsed;
}

// Describes what would be launched. Environment variables and headers appear by name only, while
// the command, arguments and url are given as they were parsed.
json launch_summary(const ParsedServer& server) {
  auto names = [](const CredentialMap& map) {
    json out = json::array();
    for (const auto& [name, value] : map) out.push_back(name);
    return out;
  };
  json launch = {{"serverName", server.server_name},
                 {"transport", transport_name(server.transport)},
                 {"envNames", names(server.env)}};
  if (const auto* stdio = std::get_if<ParsedStdio>(&server.transport)) {
    launch["command"] = stdio->command;
    launch["args"] = stdio->args;
    launch["cwd"] = stdio->cwd ? json(*stdio->cwd) : json(nullptr);
    // Written even though a stdio server has no headers, so that a reader finds the key for either
    // kind.
    launch["headerNames"] = json::array();
  } else {
    const auto* remote = remote_of(server.transport);
    launch["url"] = remote->url;
    launch["headerNames"] = names(remote->headers);
  }
  return launch;
}

// Builds the configuration from literal values alone. A server with placeholders is therefore
// incomplete until its missing credentials have been added.
McpServerConfig runtime_config(const ParsedServer& server) {
  McpServerConfig config;
  config.name = server.server_name;
  if (const auto* stdio = std::get_if<ParsedStdio>(&server.transport)) {
    config.transport = StdioTransport{stdio->command, stdio->args, stdio->cwd};
  } else if (const auto* http = std::get_if<ParsedStreamableHttp>(&server.transport)) {
    // The empty optional is the auth token: a literal Authorization header stays among the headers
    // and is not split off.
    config.transport = StreamableHttpTransport{http->url, std::nullopt, literal_values(http->headers)};
  } else {
    const auto& sse = std::get<ParsedSse>(server.transport);
    config.transport = SseTransport{sse.url, literal_values(sse.headers)};
  }
  // With no literal values env stays unset instead of becoming an empty map.
  if (auto env = literal_values(server.env); !env.empty()) config.env = std::move(env);
  config.auto_connect = server.auto_connect;
  // Under this policy every tool of the server is published, and each asks for approval unless its
  // hints mark it as read-only and not destructive.
  config.tool_security_policy = McpToolSecurityPolicy::AllAsk;
  return config;
}

}  // namespace orvane::mcp::import
