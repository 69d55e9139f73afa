/*
 * Turns the MCP declarations of an installed plugin into normalised specs, ids or plain names.
 * Each JSON document goes through read_bundle_mcp_value and merge_bundle_mcp_value, which calls
 * spec_of for each server and gathers the results in one map by declared name, so component files
 * and the agent manifest are checked against each other. The install lock decides which components
 * count. The entry points differ in what they do first: check the files, look the plugin up, or
 * switch its MCP components on in a copy of the lock. The name listing at the end takes a
 * separate, forgiving path that builds no specs.
 */
#include "plugin_market/bundle_mcp.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "plugin_market/archive.hpp"
#include "plugin_market/components.hpp"
#include "plugin_market/paths.hpp"
#include "plugin_market/store.hpp"
#include "util/ascii.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"

namespace orvane::plugin_market {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = BundleMcpResolution::Kind;

constexpr std::string_view kSse = "Bundle MCP 声明了 SSE；当前托管连接器只接受 stdio 或 Streamable HTTP。";
constexpr std::string_view kNoTransport = "Bundle MCP 缺少可用的 command 或 Streamable HTTP url。";

// A value that is not a string and one that is blank both come back as nullopt, so a command of "
// " counts as no command at all.
std::optional<std::string> trimmed_string(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = util::trim_ascii_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A member, or a fallback member only when the first is missing.
const json* member(const json& object, std::string_view name, std::string_view fallback = {}) {
  // The result points into the given object and is valid only as long as that object. A member
  // that is present but null counts as found: with "url" null and "remoteUrl" set, the fallback is
  // not consulted.
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  if (!fallback.empty())
    if (auto it = object.find(fallback); it != object.end()) return &*it;
  return nullptr;
}

// Accepts both the short form "auth": "oauth" and the object form "auth": {"type": "oauth"}, in
// any letter case.
bool is_oauth(const json* auth) {
  if (auth == nullptr) return false;
  const json* word = auth->is_object() ? member(*auth, "type") : auth;
  return word != nullptr && word->is_string() && util::ascii_lower(word->get_ref<const std::string&>()) == "oauth";
}

// The zero bytes keep the two parts apart: plugin "ab" with server "c" and plugin "a" with server
// "bc" hash different input. Changing this input or the cut to 16 bytes changes the ids and breaks
// the match with those already recorded in locks.
std::string server_id(std::string_view plugin_id, std::string_view name) {
  std::string input = "bundle";
  input += '\0';
  input += plugin_id;
  input += '\0';
  input += name;
  auto digest = util::sha256(input);
  return "bundle-" + util::to_hex(std::span(digest).first(16));
}

// Never fails: a faulty definition gets an Invalid verdict with a message, so one bad server does
// not hide the bundle's others. When several problems are found, a later args, env or headers
// message replaces the earlier one.
BundleMcpServerSpec spec_of(std::string_view plugin_id, const std::string& name, const json& definition) {
  BundleMcpServerSpec spec;
  spec.plugin_id = std::string(plugin_id);
  spec.name = name;
  std::optional<std::string> reason;
  std::set<std::string> inputs;

  if (const json* command = member(definition, "command")) spec.command = trimmed_string(*command);
  if (const json* args = member(definition, "args")) {
    if (!args->is_array()) reason = "MCP args 必须是字符串数组。";
    else
      for (const auto& arg : *args) {
        if (!arg.is_string()) {
          reason = "MCP args 必须全部是字符串。";
          // Arguments collected so far are dropped, so ["-y", 3] leaves an empty list and not a
          // partial command line. The env loop below clears its map for the same reason.
          spec.args.clear();
          break;
        }
        spec.args.push_back(arg.get<std::string>());
      }
  }
  if (const json* env = member(definition, "env")) {
    if (!env->is_object()) reason = "MCP env 必须是对象。";
    else
      for (const auto& [key, value] : env->items()) {
        if (!value.is_string()) {
          reason = "MCP env 的值必须全部是字符串。";
          spec.env.clear();
          break;
        }
        spec.env[key] = value.get<std::string>();
      }
  }
  if (const json* url = member(definition, "url", "remoteUrl")) spec.url = trimmed_string(*url);
  std::optional<std::string> transport;
  if (const json* word = member(definition, "type", "transport"); word && word->is_string())
    transport = util::ascii_lower(word->get_ref<const std::string&>());

  // A command takes precedence over a url, whatever transport is declared. A url alone needs a
  // missing, empty or HTTP transport word. The message about a missing transport is set only when
  // no earlier problem was found.
  if (spec.command) {
    spec.is_http = false;
  } else if (spec.url && (!transport || transport->empty() || *transport == "http" || *transport == "streamable_http" ||
                          *transport == "streamable-http")) {
    spec.is_http = true;
  } else if (!reason) {
    reason = std::string(transport && *transport == "sse" ? kSse : kNoTransport);
  }

  // The spec can carry only a bearer token, so any header other than Authorization makes the
  // server Invalid. The loop goes on after a problem, so a usable Authorization value is still
  // picked up.
  if (const json* headers = member(definition, "headers")) {
    if (!headers->is_object()) {
      reason = "MCP headers 必须是对象。";
    } else {
      for (const auto& [header, value] : headers->items()) {  // ascending names
        if (!value.is_string()) {
          reason = "MCP HTTP headers 的值必须是字符串。";
          continue;
        }
        if (util::ascii_lower(header) != "authorization") {
          reason = "当前 MCP 状态机不能安全表达自定义 HTTP header: " + header;
          continue;
        }
        const auto& text = value.get_ref<const std::string&>();
        // A placeholder is not a credential: the header's name, in its declared spelling, becomes
        // an input to ask for and no token is stored.
        if (value_contains_placeholder(text)) {
          inputs.insert(header);
          continue;
        }
        std::string_view token = text;
        // "Bearer abc" and "bearer abc" both store "abc"; a value without either prefix is stored
        // as it stands.
        if (token.starts_with("Bearer ") || token.starts_with("bearer ")) token.remove_prefix(7);
        spec.bearer_token = std::string(token);
      }
    }
  }

  // Inputs are named by where the placeholder sits: the env key itself, "args[1]" for the second
  // argument, or "remote_url". The set gives the ascending order without repeats that the
  // resolution promises.
  for (const auto& [key, value] : spec.env)
    if (value_contains_placeholder(value)) inputs.insert(key);
  for (std::size_t i = 0; i < spec.args.size(); ++i)
    if (value_contains_placeholder(spec.args[i])) inputs.insert("args[" + std::to_string(i) + "]");
  if (spec.url && value_contains_placeholder(*spec.url)) inputs.insert("remote_url");

  // The word is looked for in the server name, the command and each argument, in any letter case,
  // so a neutral name with the arguments ["-y", "playwright"] still matches.
  bool playwright = util::ascii_lower(name).find("playwright") != std::string::npos ||
                    (spec.command && util::ascii_lower(*spec.command).find("playwright") != std::string::npos) ||
                    std::ranges::any_of(spec.args, [](const std::string& arg) {
                      return util::ascii_lower(arg).find("playwright") != std::string::npos;
                    });
  const bool oauth = is_oauth(member(definition, "auth", "authentication"));
  // The order of these tests is the precedence. Playwright wins even over an invalid definition, a
  // problem wins over missing inputs, and OAuth reports just "oauth" even when placeholders were
  // found. With none of them the verdict stays Ready.
  if (playwright) spec.resolution = {Kind::Playwright, {}, {}};
  else if (reason) spec.resolution = {Kind::Invalid, {}, std::move(*reason)};
  else if (oauth) spec.resolution = {Kind::NeedsInputs, {"oauth"}, {}};
  else if (!inputs.empty()) spec.resolution = {Kind::NeedsInputs, {inputs.begin(), inputs.end()}, {}};

  // The credential kind is set apart from the verdict, so an Invalid or Playwright spec can carry
  // one too. Any env entry counts as a secret, even one with a plain value.
  if (oauth) spec.credential_kind = BundleMcpAuthKind::OAuth;
  else if (spec.bearer_token || !spec.env.empty()) spec.credential_kind = BundleMcpAuthKind::Secrets;
  // Playwright servers of all plugins share one fixed id, which is why the ownership functions
  // below leave it out.
  spec.id = playwright ? std::string(kPlaywrightServerId) : server_id(plugin_id, name);
  return spec;
}

// An empty file gives an empty string, not a failure: inserting nothing marks the output stream as
// failed, but only the input stream is tested.
Outcome<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(std::error_code(errno, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return failure("read error");
  return out.str();
}

// Takes the lock by value, so the switches are set in a copy and the caller's lock keeps its own.
// The states of other component kinds stay as they were.
PluginInstallLock all_mcp_on(PluginInstallLock lock) {
  lock.enabled = true;
  for (const auto& c : lock.components)
    if (c.kind == PluginComponentKind::Mcp) lock.component_states[component_key(c.kind, c.path)] = true;
  return lock;
}

// Matches the plugin id or the plugin name and returns the first hit in list order. The pointer
// refers into the vector, so the caller must keep that vector alive while using it.
const InstalledLock* find_installed(const std::vector<InstalledLock>& locks, std::string_view id) {
  for (const auto& pair : locks)
    if (pair.second.plugin_id == id || pair.second.name == id) return &pair;
  return nullptr;
}

}  // namespace

// "${KEY}" counts anywhere in the text, as in "Bearer ${KEY}". The forms "$KEY" and "<your key>"
// count only when they make up the whole trimmed text, so "use $KEY" is an ordinary value and a
// lone "$" is too.
bool value_contains_placeholder(std::string_view text) {
  text = util::trim_ascii_space(text);
  if (text.find("${") != std::string_view::npos && text.find('}') != std::string_view::npos) return true;
  if (text.size() > 1 && text.front() == '$' &&
      std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
    return true;
  return text.size() >= 2 && text.front() == '<' && text.back() == '>';
}

Outcome<json> read_bundle_mcp_value(const fs::path& plugin_dir, std::string_view declared_path) {
  // The declared path is text from the bundle, and joining an absolute path would discard
  // plugin_dir, so only the checked result is joined.
  auto relative = safe_relative_path(declared_path);
  if (!relative) return failure(std::move(relative.error()));
  const fs::path full = plugin_dir / *relative;
  auto text = read_text(full);
  if (!text) return failure("读取 Bundle MCP 配置失败 " + full.string() + ": " + text.error());
  auto parsed = parse_json_text(*text);
  if (!parsed) return failure("解析 Bundle MCP 配置失败 " + full.string() + ": " + parsed.error());
  return std::move(*parsed);
}

Outcome<void> merge_bundle_mcp_value(std::string_view plugin_id, const json& document,
                                     std::map<std::string, BundleMcpServerSpec>& specs) {
  // Accepts the wrapped form {"mcpServers": {...}} as well as a bare object of servers.
  const json* servers = member(document, "mcpServers");
  if (servers == nullptr) servers = &document;
  if (!servers->is_object()) return failure("Bundle MCP 配置必须是 mcpServers 对象。");
  for (const auto& [name, definition] : servers->items()) {  // ascending names
    if (util::trim_ascii_space(name).empty()) return failure("Bundle MCP server 名称不能为空。");
    auto spec = spec_of(plugin_id, name, definition);
    // try_emplace keeps the first spec. The comparison is between normalised specs, not JSON text,
    // so url servers that differ only in "type": "HTTP" and "type": "http" agree. After a failure
    // the map may already hold servers from this document.
    auto [it, inserted] = specs.try_emplace(name, spec);
    if (!inserted && !(it->second == spec)) return failure("Bundle MCP server 重复且定义冲突: " + name);
  }
  return {};
}

Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_specs_for_lock(const fs::path& plugin_dir,
                                                                    const PluginInstallLock& lock) {
  // The files are checked before the enabled flag is looked at, so a disabled plugin with damaged
  // files fails here instead of giving an empty list.
  if (auto checked = validate_installed_plugin_files(plugin_dir, lock.files); !checked)
    return failure(std::move(checked.error()));
  return bundle_mcp_specs_of_checked_files(plugin_dir, lock);
}

Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_specs_of_checked_files(const fs::path& plugin_dir,
                                                                            const PluginInstallLock& lock) {
  if (!lock.enabled) return std::vector<BundleMcpServerSpec>{};
  std::map<std::string, BundleMcpServerSpec> specs;
  bool any = false;
  for (const auto& component : lock.components) {
    if (component.kind != PluginComponentKind::Mcp || !component_is_enabled(lock, component)) continue;
    any = true;
    auto relative = safe_relative_path(component.path);
    if (!relative) return failure(std::move(relative.error()));
    // A component whose file is absent is skipped but has already set the flag above, so the
    // manifest is still consulted and may declare the servers itself.
    if (!util::is_regular_file(plugin_dir / *relative)) continue;
    auto value = read_bundle_mcp_value(plugin_dir, component.path);
    if (!value) return failure(std::move(value.error()));
    if (auto merged = merge_bundle_mcp_value(lock.plugin_id, *value, specs); !merged) return failure(merged.error());
  }
  // The manifest's servers have no switch of their own: they count only while at least one MCP
  // component is in effect, so switching all of those off silences the manifest too.
  if (any && util::is_regular_file(plugin_dir / kAgentManifest)) {
    auto text = read_text(plugin_dir / kAgentManifest);
    if (!text) return failure("读取 Bundle manifest 失败: " + text.error());
    auto manifest = parse_json_text(*text);
    if (!manifest) return failure("解析 Bundle manifest 失败: " + manifest.error());
    if (const json* servers = member(*manifest, "mcpServers")) {
      // A string names another JSON file, which must exist, unlike a component's file. It may be
      // the very file already read as a component; its specs are then identical and merge without
      // conflict.
      if (servers->is_string()) {
        auto value = read_bundle_mcp_value(plugin_dir, servers->get_ref<const std::string&>());
        if (!value) return failure(std::move(value.error()));
        if (auto merged = merge_bundle_mcp_value(lock.plugin_id, *value, specs); !merged) return failure(merged.error());
      } else if (servers->is_object()) {
        if (auto merged = merge_bundle_mcp_value(lock.plugin_id, *servers, specs); !merged) return failure(merged.error());
      } else {
        return failure("Bundle manifest mcpServers 格式不受支持。");
      }
    }
  }
  std::vector<BundleMcpServerSpec> out;
  for (auto& [name, spec] : specs) out.push_back(std::move(spec));
  return out;
}

Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_specs_for_plugin(const fs::path& data_dir,
                                                                      std::string_view plugin_id) {
  const auto locks = installed_locks(data_dir);
  const auto* found = find_installed(locks, plugin_id);
  // Here an unknown plugin is a failure, while bundle_mcp_owned_server_ids_for_plugin answers the
  // same case with an empty list.
  if (found == nullptr) return failure("插件尚未安装: " + std::string(plugin_id));
  return bundle_mcp_specs_for_lock(found->first, found->second);
}

Outcome<std::vector<BundleMcpServerSpec>> bundle_mcp_declared_specs(const fs::path& plugin_dir,
                                                                    const PluginInstallLock& lock) {
  return bundle_mcp_specs_for_lock(plugin_dir, all_mcp_on(lock));
}

Outcome<std::map<std::string, std::string>> bundle_mcp_server_ids_for_install(const fs::path& plugin_dir,
                                                                              const PluginInstallLock& lock) {
  auto specs = bundle_mcp_declared_specs(plugin_dir, lock);
  if (!specs) return failure(std::move(specs.error()));
  std::map<std::string, std::string> ids;
  // Servers with any verdict are included, Invalid and Playwright among them, so the fixed
  // Playwright id can appear in this map.
  for (const auto& spec : *specs) ids[spec.name] = spec.id;
  return ids;
}

Outcome<std::vector<std::string>> bundle_mcp_owned_server_ids(const fs::path& plugin_dir,
                                                              const PluginInstallLock& lock) {
  std::vector<std::string> ids;
  // Ids recorded in the lock are preferred and need no file access, so they can be listed even
  // when the plugin folder is damaged. An empty record falls through to the files, which must then
  // pass the integrity check.
  if (!lock.mcp_server_ids.empty()) {
    for (const auto& [name, id] : lock.mcp_server_ids)
      if (id != kPlaywrightServerId) ids.push_back(id);
    return ids;
  }
  auto specs = bundle_mcp_declared_specs(plugin_dir, lock);
  if (!specs) return failure(std::move(specs.error()));
  std::set<std::string> sorted;
  for (const auto& spec : *specs)
    if (spec.resolution.kind != Kind::Playwright) sorted.insert(spec.id);
  return std::vector<std::string>(sorted.begin(), sorted.end());
}

Outcome<std::vector<std::string>> bundle_mcp_owned_server_ids_for_plugin(const fs::path& data_dir,
                                                                         std::string_view plugin_id) {
  const auto locks = installed_locks(data_dir);
  const auto* found = find_installed(locks, plugin_id);
  if (found == nullptr) return std::vector<std::string>{};
  return bundle_mcp_owned_server_ids(found->first, found->second);
}

// Collects names without judging definitions: a blank name or a document of the wrong shape is
// passed over, where merge_bundle_mcp_value would fail.
void collect_mcp_names(const json& document, std::set<std::string>& names) {
  const json* servers = member(document, "mcpServers");
  if (servers == nullptr) servers = &document;
  if (!servers->is_object()) return;
  for (const auto& [name, unused] : servers->items())
    if (!util::trim_ascii_space(name).empty()) names.insert(name);
}

// Best effort: files are not checked against the lock, and one that cannot be read or parsed adds
// no names instead of failing the call.
std::vector<std::string> installed_plugin_mcp_names(const fs::path& plugin_dir, const PluginInstallLock& lock) {
  if (lock.components.empty() || !lock.enabled) return {};
  std::set<std::string> names;
  bool any = false;
  for (const auto& component : lock.components) {
    if (component.kind != PluginComponentKind::Mcp || !component_is_enabled(lock, component)) continue;
    any = true;
    if (auto value = read_bundle_mcp_value(plugin_dir, component.path)) collect_mcp_names(*value, names);
  }
  // The manifest adds names only when it holds the servers inline; a path given as a string is not
  // followed here.
  if (any)
    if (auto text = read_text(plugin_dir / kAgentManifest))
      if (auto manifest = parse_json_text(*text); manifest && manifest->is_object())
        if (const json* servers = member(*manifest, "mcpServers"); servers && !servers->is_string())
          collect_mcp_names(*servers, names);
  return {names.begin(), names.end()};
}

}  // namespace orvane::plugin_market
