/*
 * Works out what a plugin needs before it can launch: command, arguments, environment variables
 * and the inputs to ask for. plugin_config_draft derives this from the catalog entry, and
 * resolved_plugin_config_draft replaces the launch part with the stored row's when that row did
 * not come from the market. The remaining functions turn rows into configurations, map imported
 * credential names to the variables they fill, and judge whether an imported plugin needs
 * authentication. Launch columns are parsed strictly, while the list of missing credentials falls
 * back to empty.
 */
#include "mcp/market/drafts.hpp"

#include <set>

#include <algorithm>

#include "mcp/plugin_config_row.hpp"
#include "storage/named_row.hpp"
#include "storage/read_pool.hpp"
#include "storage/sqlite.hpp"
#include "storage/utf8.hpp"
#include "util/json_record.hpp"

namespace orvane::mcp::market {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kSecretHelp = "保存到本机密钥存储，不写入日志或普通配置。";
constexpr std::string_view kImportedNote = "此配置导入自标准 .mcp.json 文档，启动方式由 Orvane 托管。";
constexpr std::string_view kHttpNote = "远程 MCP 会通过 Streamable HTTP 连接，token 只进本机密钥库。";
constexpr std::string_view kApprovalNote = "启用后需要确认的工具调用仍会请求人工确认。";

// The two flags sit side by side, required before secret: "true, false" is a mandatory plain
// value.
McpPluginRequiredInput input(std::string key, std::string label, std::string type, bool required, bool secret,
                             std::string help) {
  return {std::move(key), std::move(label), std::move(type), required, secret, std::move(help)};
}

// Words at runs of Unicode white space, each stripped of surrounding double
// and then single quotes; words left empty are dropped.
std::vector<std::string> preview_words(std::string_view preview) {
  std::vector<std::string> words;
  std::string word;
  // Quotes do not group words: "a b" in double quotes still gives a and b. The order of stripping
  // matters as well, since double quotes inside single ones survive while single quotes inside
  // double ones do not.
  auto flush = [&] {
    std::string_view w = word;
    while (!w.empty() && w.front() == '"') w.remove_prefix(1);
    while (!w.empty() && w.back() == '"') w.remove_suffix(1);
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (!w.empty()) words.emplace_back(w);
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < preview.size()) {
    std::size_t start = pos;
    // decode moves pos past what it read. Bytes that do not decode are copied into the word
    // unchanged.
    auto cp = storage::utf8::decode(preview, pos);
    if (cp && storage::utf8::is_white_space(*cp)) flush();
    else word.append(preview.substr(start, pos - start));
  }
  // The last word has no white space after it to end it.
  flush();
  return words;
}

std::string_view approval_policy_for(const McpMarketPlugin& p) {
  // The id is tested before the risk level, so this plugin's policy does not depend on its rating.
  if (p.id == "playwright") return "browser_scoped";
  switch (p.risk_level) {
    case McpRiskLevel::Low: return "public_read_only_auto";
    case McpRiskLevel::Medium: return "external_read_requires_session_approval";
    case McpRiskLevel::High: return "private_data_requires_each_call_approval";
    case McpRiskLevel::Critical: return "destructive_or_infra_requires_strong_approval";
  }
  // Reached only by a value outside the enumeration, which is treated like High.
  return "private_data_requires_each_call_approval";
}

// "missing_credentials" of a non-secret inputs text; anything malformed is
// no credential.
std::vector<std::string> missing_credentials(const std::string& non_secret_inputs) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so is
  // caught by the next check.
  auto parsed = json::parse(non_secret_inputs, nullptr, false);
  if (!parsed.is_object()) return {};
  auto it = parsed.find("missing_credentials");
  if (it == parsed.end() || !it->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : *it) {
    // One item of another type voids the whole list: ["A", 1] gives no names, not just A.
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

// Every environment variable of an imported launch that carries a secret:
// those whose literal went to the keyring and those a placeholder fills.
// Headers are not variables.
std::vector<std::string> imported_env_names(const std::string& refs_text, const std::string& non_secret_inputs) {
  constexpr std::string_view kHeader = "HTTP_HEADER::";
  // The set merges a variable found in both sources and returns the names sorted. References {"A":
  // id} with targets {"T": ["B", "HTTP_HEADER::X"]} give A and B.
  std::set<std::string> names;
  auto add = [&](const json& name) {
    if (name.is_string() && !name.get_ref<const std::string&>().starts_with(kHeader)) names.insert(name.get<std::string>());
  };
  auto refs = json::parse(refs_text, nullptr, false);
  // Here the variable is the object's key and the credential id its value; in credential_targets
  // below, the variables are the list items and the key is the placeholder.
  if (refs.is_object())
    for (const auto& [name, id] : refs.items()) add(json(name));
  auto inputs = json::parse(non_secret_inputs, nullptr, false);
  if (inputs.is_object() && inputs.contains("credential_targets") && inputs["credential_targets"].is_object())
    for (const auto& [placeholder, targets] : inputs["credential_targets"].items())
      if (targets.is_array())
        for (const auto& target : targets) add(target);
  return {names.begin(), names.end()};
}

// Fails both on text that is not JSON and on JSON that does not have the shape of T, in either
// case with a plain message.
template <typename T>
Text<T> parse_column(const std::string& text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::unexpected(map_err(parsed.error()));
  auto read = util::read_as<T>(*parsed);
  if (!read) return std::unexpected(map_err(read.error()));
  return std::move(*read);
}

}  // namespace

// Reduces a typed error to the plain string that Text carries. Serialization errors give their
// bare detail, without whatever display adds.
std::string map_err(const OrvaneError& error) {
  if (error.kind() == OrvaneError::Kind::Serialization) return error.detail();
  return error.display();
}

// to_json works from these descriptions, so a field added to either struct must be listed here too
// or it will not appear in the JSON.
BOOST_DESCRIBE_STRUCT(McpPluginRequiredInput, (), (key, label, input_type, required, secret, help))
BOOST_DESCRIBE_STRUCT(McpPluginConfigDraft, (),
                      (plugin_id, server_name, transport, command, args, env_placeholders, required_inputs,
                       approval_policy, requires_secret_storage, notes))

ordered_json to_json(const McpPluginRequiredInput& i) { return util::record_json(i); }
ordered_json to_json(const McpPluginConfigDraft& d) { return util::record_json(d); }

// In each pair the input key comes first and the environment variable it fills second. Known ids
// are tested before the authentication type, so "github" gets its own variable while another
// "api_key" plugin falls back to MCP_API_KEY. OAuth and plugins without authentication get an
// empty list unless their id is listed.
std::vector<SecretEnvPair> secret_env_vars_for(const McpMarketPlugin& p) {
  if (p.id == "github") return {{"api_key", "GITHUB_PERSONAL_ACCESS_TOKEN"}};
  if (p.id == "brave-search") return {{"api_key", "BRAVE_API_KEY"}};
  if (p.id == "supabase") return {{"api_key", "SUPABASE_ACCESS_TOKEN"}};
  if (p.id == "cloudflare") return {{"api_key", "CLOUDFLARE_API_TOKEN"}};
  // The catalog draft asks for four of these as plain inputs. For those build_persisted_config
  // keeps the values in non_secret_inputs and makes a reference only for the app secret.
  if (p.id == "kingdee")
    return {{"kingdee_server_url", "KINGDEE_SERVER_URL"},
            {"kingdee_acct_id", "KINGDEE_ACCT_ID"},
            {"kingdee_username", "KINGDEE_USERNAME"},
            {"kingdee_app_id", "KINGDEE_APP_ID"},
            {"kingdee_app_secret", "KINGDEE_APP_SEC"}};
  if (p.auth_type == "api_key") return {{"api_key", "MCP_API_KEY"}};
  if (p.auth_type == "local_token") return {{"local_token", "MCP_LOCAL_TOKEN"}};
  return {};
}

// Needs no database access. Inputs are appended in a fixed order: those of the authentication
// type, those of the specific plugin, then the remote address.
McpPluginConfigDraft plugin_config_draft(const McpMarketPlugin& p) {
  McpPluginConfigDraft d;
  d.plugin_id = p.id;
  d.server_name = p.id;
  d.transport = p.transport;
  if (p.command_preview) {
    // "npx -y pkg" gives the command "npx" and the arguments "-y" and "pkg". A blank preview
    // yields no words and leaves the command unset, which build_persisted_config refuses for
    // stdio.
    auto words = preview_words(*p.command_preview);
    if (!words.empty()) {
      d.command = std::move(words.front());
      d.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    }
  }
  // Only the variable names are kept; code that needs the matching input key asks
  // secret_env_vars_for again.
  for (auto& [key, variable] : secret_env_vars_for(p)) d.env_placeholders.push_back(std::move(variable));

  auto& in = d.required_inputs;
  // Both inputs are optional, so the required-input check of an enable lets an empty form through.
  if (p.auth_type == "oauth") {
    in.push_back(input("oauth_client_id", "OAuth client_id（可选）", "text", false, false,
                       "留空则自动向授权服务器动态注册；仅当对方不支持动态注册时才手填。"));
    in.push_back(input("oauth_client_secret", "OAuth client_secret（可选）", "secret", false, true,
                       "仅 confidential client 需要；只在授权时使用并存入本机密钥存储。"));
  } else if (p.auth_type == "local_token") {
    bool browser = p.id == "playwright";
    in.push_back(input("local_token", browser ? "扩展连接 Token" : "Local token", "secret", true, true,
                       browser ? "从 Playwright Chrome 扩展复制；仅保存到系统密钥库。" : "仅保存在本机密钥存储。"));
  } else if (p.auth_type == "api_key") {
    in.push_back(input("api_key", "API Key", "secret", true, true, std::string(kSecretHelp)));
  }

  // Separate from the chain above, so a plugin can get an input for its authentication type and
  // its own one as well.
  if (p.id == "postgres") {
    in.push_back(input("connection_url", "数据库连接串", "secret", true, true,
                       "连接串必须进入本机密钥存储，查询结果仍需按规则脱敏。"));
  } else if (p.id == "filesystem") {
    // The key is tied to the command line: build_persisted_config puts this value wherever an
    // argument contains "<allowed-dir>".
    in.push_back(input("allowed_dir", "允许访问目录", "path", true, false,
                       "必须选择一个明确目录，不能默认使用用户主目录。"));
  } else if (p.id == "kingdee") {
    in.push_back(input("kingdee_server_url", "金蝶服务器地址", "text", true, false,
                       "金蝶云星空 API 地址，示例：http://your-server/k3cloud/"));
    in.push_back(input("kingdee_acct_id", "账套 ID", "text", true, false, "金蝶云星空账套 ID，在系统管理中查看。"));
    in.push_back(input("kingdee_username", "集成用户名", "text", true, false,
                       "在「第三方系统登录授权」中创建的集成用户（不要用 Administrator）。"));
    in.push_back(input("kingdee_app_id", "App ID", "text", true, false, "第三方系统登录授权中生成的应用 ID。"));
    in.push_back(input("kingdee_app_secret", "App Secret", "secret", true, true,
                       "应用密钥，仅保存到本机密钥存储，不写入日志或普通配置。"));
  }

  // Asked only when the catalog has no address. For "http" plugins that do have one,
  // build_persisted_config copies it into the inputs.
  if (p.transport != "stdio" && !p.remote_url)
    in.push_back(input("remote_url", "远程 MCP 地址", "url", true, false,
                       "用于连接远程 Streamable HTTP MCP，token 只进本机密钥存储。"));

  d.approval_policy = approval_policy_for(p);
  // Follows the authentication type, so it is true for OAuth even though both of its inputs are
  // optional.
  d.requires_secret_storage = p.auth_type != "manual" && p.auth_type != "none";
  d.notes.push_back(p.install_notes);
  if (p.transport == "http") d.notes.emplace_back(kHttpNote);
  if (p.requires_approval) d.notes.emplace_back(kApprovalNote);
  return d;
}

// The columns are read and checked before the result is filled, so a bad one gives an error and
// not a half-filled configuration.
Text<PersistedMcpConfig> row_to_persisted_config(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  auto plugin_id = row.text("plugin_id");
  if (!plugin_id) return std::unexpected(map_err(plugin_id.error()));
  auto launch = mcp::read_plugin_launch(row);
  if (!launch) return std::unexpected(map_err(launch.error()));
  auto parsed_args = parse_column<std::vector<std::string>>(launch->args_json);
  if (!parsed_args) return std::unexpected(parsed_args.error());
  auto parsed_refs = parse_column<std::map<std::string, std::string>>(launch->env_credential_refs);
  if (!parsed_refs) return std::unexpected(parsed_refs.error());
  auto parsed_inputs = util::parse_strict(launch->non_secret_inputs_json);
  if (!parsed_inputs) return std::unexpected(map_err(parsed_inputs.error()));
  // The inputs stay raw JSON because their keys differ between plugins, but later code looks them
  // up by key, so anything other than an object is refused here.
  if (auto object = util::FieldReader::of(*parsed_inputs, "a map"); !object)
    return std::unexpected(map_err(object.error()));

  PersistedMcpConfig c;
  c.plugin_id = std::move(*plugin_id);
  c.server_name = std::move(launch->server_name);
  c.transport = std::move(launch->transport);
  c.command = std::move(launch->command);
  c.args = std::move(*parsed_args);
  c.env_credential_refs = std::move(*parsed_refs);
  c.non_secret_inputs = std::move(*parsed_inputs);
  c.status = std::move(launch->status);
  c.auto_connect = launch->auto_connect != 0;
  c.tool_count = launch->tool_count;
  return c;
}

// An empty result stands for no mapping as well as for a malformed one; callers then take the key
// itself as the variable. Unlike in missing_credentials, an item that is not a string is skipped
// and the others are kept.
std::vector<std::string> imported_credential_targets(const PersistedMcpConfig& config, std::string_view key) {
  const json& inputs = config.non_secret_inputs;
  if (!inputs.is_object()) return {};
  auto targets = inputs.find("credential_targets");
  if (targets == inputs.end() || !targets->is_object()) return {};
  auto list = targets->find(key);
  if (list == targets->end() || !list->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// With a mapping, every target needs a reference: if TOKEN fills A and B and only A has one, the
// secret still counts as missing. Without a mapping, the key itself must be among the references.
bool imported_secret_is_configured(const PersistedMcpConfig& config, std::string_view key) {
  const auto& refs = config.env_credential_refs;
  if (refs.empty()) return false;
  auto targets = imported_credential_targets(config, key);
  if (targets.empty()) return refs.contains(std::string(key));
  for (const auto& target : targets)
    if (!refs.contains(target)) return false;
  return true;
}

bool is_bundle_managed_server_id(std::string_view server_id) {
  return server_id.size() > 6 && server_id.starts_with("bundle-");
}

// True for a value that, after trimming, starts with "$" or is enclosed in "<" and ">": " ${TOKEN}
// " and "<key>" match, "a$B" does not.
bool value_contains_bundle_placeholder(std::string_view value) {
  std::size_t pos = 0;
  std::size_t first = std::string_view::npos, last = 0;
  while (pos < value.size()) {
    std::size_t start = pos;
    auto cp = storage::utf8::decode(value, pos);
    if (cp && storage::utf8::is_white_space(*cp)) continue;
    if (first == std::string_view::npos) first = start;
    // Moves past each character that is not white space, so it ends up behind the last one; spaces
    // inside the value stay in the span.
    last = pos;
  }
  if (first == std::string_view::npos) return false;
  std::string_view rest = value.substr(first, last - first);
  std::size_t chars = 0;
  // Counts characters, not bytes, and stops at two, which is enough to rule out a lone "$".
  for (std::size_t at = 0; at < rest.size() && chars < 2; ++chars) storage::utf8::decode(rest, at);
  if (chars < 2) return false;
  return rest.starts_with('$') || (rest.starts_with('<') && rest.ends_with('>'));
}

// Without a stored row, or with one that came from the market, the result is the plain catalog
// draft.
runtime::Task<Text<McpPluginConfigDraft>> resolved_plugin_config_draft(storage::read_pool::ReadPool& pool,
                                                                       const McpMarketPlugin& plugin) {
  static constexpr std::string_view kSql =
      "SELECT command, args_json, transport, non_secret_inputs_json, env_credential_refs, source_kind\n"
      "           FROM mcp_plugin_configs WHERE plugin_id = ?";
  McpPluginConfigDraft draft = plugin_config_draft(plugin);
  // Two levels: an empty optional means no imported row was seen, an error inside it means there
  // was one but it could not be read.
  std::optional<Text<McpPluginConfigDraft>> resolved;
  // Captures locals by reference. They live in the coroutine's frame, which outlasts the awaited
  // read.
  storage::RowFn on_row = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    if (resolved) return {};
    storage::NamedRow row(stmt);
    auto source_kind = row.text("source_kind");
    // A source that cannot be read counts as "market", which keeps the catalog draft.
    if (source_kind.value_or("market") == "market") return {};
    resolved = [&]() -> Text<McpPluginConfigDraft> {
      auto args = row.text("args_json");
      if (!args) return std::unexpected(map_err(args.error()));
      auto inputs = row.text("non_secret_inputs_json");
      auto missing = missing_credentials(inputs.value_or("{}"));
      auto command = row.optional_text("command");
      if (!command) return std::unexpected(map_err(command.error()));
      auto parsed_args = parse_column<std::vector<std::string>>(*args);
      if (!parsed_args) return std::unexpected(parsed_args.error());
      auto transport = row.text("transport");
      if (!transport) return std::unexpected(map_err(transport.error()));
      // The copy keeps the id, server name and approval policy; the launch, inputs, placeholders,
      // storage flag and notes are replaced below.
      McpPluginConfigDraft d = draft;
      d.command = std::move(*command);
      d.args = std::move(*parsed_args);
      d.transport = std::move(*transport);
      d.required_inputs.clear();
      // A missing credential becomes a required secret input with its name as both key and label,
      // so the enable cannot go ahead until it is typed or already configured.
      for (const auto& name : missing)
        d.required_inputs.push_back(input(name, name, "secret", true, true, std::string(kSecretHelp)));
      // The inputs' own keys first (the enable looks their targets up), then
      // every variable that carries a stored secret, so that nothing of the
      // launch is lost where the draft is written out.
      auto names = imported_env_names(row.text("env_credential_refs").value_or("{}"), inputs.value_or("{}"));
      // With T missing, T filling B, and a stored reference for A, the list becomes T, A, B.
      for (const auto& name : names)
        if (std::ranges::find(missing, name) == missing.end()) missing.push_back(name);
      d.env_placeholders = std::move(missing);
      // An import with nothing missing therefore reports no need for secret storage, even if it
      // already has stored references.
      d.requires_secret_storage = !d.required_inputs.empty();
      d.notes = {std::string(kImportedNote)};
      return d;
    }();
    // The callback succeeds even for a bad row; that error travels in resolved and is returned
    // after the read.
    return {};
  };
  // Named first: g++ 12 destroys temporaries inside a co_await twice.
  auto reading = storage::for_each_row(pool, kSql, {json(plugin.id)}, std::move(on_row));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(map_err(read.error()));
  if (resolved) co_return std::move(*resolved);
  co_return draft;
}

// Judges imported rows only. With no row, or one from another source, the answer is the default
// requirement.
runtime::Task<Text<RegisteredAuthRequirement>> registered_auth_requirement(storage::read_pool::ReadPool& pool,
                                                                           std::string plugin_id) {
  static constexpr std::string_view kSql =
      "SELECT auth_type, source_kind, env_credential_refs, non_secret_inputs_json\n"
      "           FROM mcp_plugin_configs WHERE plugin_id = ?";
  std::optional<Text<RegisteredAuthRequirement>> found;
  storage::RowFn on_row = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    if (found) return {};
    storage::NamedRow row(stmt);
    found = [&]() -> Text<RegisteredAuthRequirement> {
      auto source_kind = row.text("source_kind").value_or("market");
      // Narrower than resolved_plugin_config_draft, which accepts any source other than "market".
      if (source_kind != "mcp_json" && source_kind != "legacy_registration") return RegisteredAuthRequirement{};
      auto auth_type = row.text("auth_type");
      if (!auth_type) return std::unexpected(map_err(auth_type.error()));
      auto refs_text = row.text("env_credential_refs");
      if (!refs_text) return std::unexpected(map_err(refs_text.error()));
      auto refs = parse_column<std::map<std::string, std::string>>(*refs_text);
      // References that do not parse count as none, whereas a column that cannot be read is an
      // error.
      std::size_t ref_count = refs ? refs->size() : 0;
      std::string inputs_text = row.text("non_secret_inputs_json").value_or("{}");
      auto missing = missing_credentials(inputs_text);
      auto inputs = json::parse(inputs_text, nullptr, false);
      // Only the JSON literal true sets this; the string "true" does not.
      bool auth_unknown = inputs.is_object() && inputs.value("auth_unknown", json()) == json(true);

      RegisteredAuthRequirement r;
      // Something can be checked if a credential is already referenced or the import named one
      // that is missing.
      r.has_verifiable_items = ref_count > 0 || !missing.empty();
      // The explicit flag wins over the stored type. Type "none" with one reference contradicts
      // itself and gives Unknown, "none" with nothing gives NotRequired, and another type such as
      // "api_key" gives Required.
      if (auth_unknown) r.kind = RegisteredAuthKind::Unknown;
      else if (*auth_type == "none") r.kind = r.has_verifiable_items ? RegisteredAuthKind::Unknown
                                                                      : RegisteredAuthKind::NotRequired;
      else r.kind = RegisteredAuthKind::Required;
      return r;
    }();
    return {};
  };
  auto reading = storage::for_each_row(pool, kSql, {json(std::move(plugin_id))}, std::move(on_row));
  auto read = co_await std::move(reading);
  // A failed read is reported before found is looked at, so a result from an interrupted read is
  // not returned.
  if (!read) co_return std::unexpected(map_err(read.error()));
  if (found) co_return std::move(*found);
  co_return RegisteredAuthRequirement{};
}

}  // namespace orvane::mcp::market
