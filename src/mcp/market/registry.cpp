/*
 * Turns the official MCP Registry's server list into market catalog records and refreshes the
 * cached copy of them. The sync at the end drives the rest: it bounds the limit, awaits the fetch,
 * then hands the converted records to the cache or, when the fetch fails, answers with the current
 * snapshot. The fetch reads the body in two stages, JSON text first and typed records second, then
 * drops superseded entries and converts the others in order. Conversion works on one entry at a
 * time from its own fields and keyword tables. Fetch errors travel upward as text, and the sync
 * logs them.
 */
#include "mcp/market/registry.hpp"

#include <algorithm>

#include <cstdlib>

#include "http/client.hpp"
#include "logging/logger.hpp"
#include "util/json_record.hpp"
#include "util/ascii.hpp"

namespace orvane::mcp::market {

namespace {

using nlohmann::json;
using util::FieldReader;

constexpr std::string_view kLogTarget = "orvane::mcp::market";
// Key inside an entry's "_meta" object under which the registry's own "status" and "isLatest"
// values are looked up.
constexpr std::string_view kOfficialMetaKey = "io.modelcontextprotocol.registry/official";

constexpr util::JsonKeys kSnake = util::JsonKeys::Snake;

}  // namespace

// These lists give read_record the member names it fills, so a field added to a struct but not
// listed here stays unread. RegistryServerEntry has no list because its reader is written by hand.
BOOST_DESCRIBE_STRUCT(RegistryRemote, (), (type, url, headers))
BOOST_DESCRIBE_STRUCT(RegistryPackage, (), (registry_name, name, version, runtime_hint))
BOOST_DESCRIBE_STRUCT(RegistryRepository, (), (url, source))
BOOST_DESCRIBE_STRUCT(RegistryServer, (), (name, description, title, version, repository, remotes, packages))
BOOST_DESCRIBE_STRUCT(RegistryServersResponse, (), (servers))

Result<void> read_json(const json& value, RegistryRemote& out) {
  return util::read_record(value, {.expected = "struct RegistryRemote", .keys = kSnake}, out);
}

Result<void> read_json(const json& value, RegistryPackage& out) {
  return util::read_record(value, {.expected = "struct RegistryPackage", .keys = kSnake}, out);
}

Result<void> read_json(const json& value, RegistryRepository& out) {
  return util::read_record(value, {.expected = "struct RegistryRepository", .keys = kSnake}, out);
}

Result<void> read_json(const json& value, RegistryServer& out) {
  return util::read_record(value, {.expected = "struct RegistryServer", .keys = kSnake}, out);
}

// "_meta" is no member's name, so this one is read by hand.
Result<void> read_json(const json& value, RegistryServerEntry& out) {
  auto r = FieldReader::of(value, "struct RegistryServerEntry");
  if (!r) return fail(r.error());
  r->record("server", out.server);
  // Kept as raw JSON, so the inner shape is judged later by official_meta_value and does not
  // decide here whether the entry is readable.
  r->optional("_meta", out.meta);
  // The two field calls above are not checked one by one; their outcome comes out through done(),
  // so it has to stay the last call.
  return r->done();
}

Text<RegistryServersResponse> read_registry_servers(const json& value) {
  auto read = util::read_record<RegistryServersResponse>(value, {.expected = "struct RegistryServersResponse"});
  if (!read) return std::unexpected(read.error().detail());
  return std::move(*read);
}

std::string registry_base_url() {
  std::string base(kDefaultRegistryBaseUrl);
  // getenv gives null for an unset variable, so the null test must come before the look at the
  // first character.
  if (const char* set = std::getenv("ORVANE_MCP_REGISTRY_URL"); set && *set) base = set;
  while (base.ends_with('/')) base.pop_back();
  // A base ending in "/a//" comes out ending in "/a", which lets the fetch append a path that
  // starts with its own slash.
  return base;
}

namespace {

// Plain substring search without word boundaries and with exact case: callers lower the haystack
// first, and keywords must be written in lower case. A short keyword also hits inside a longer
// word, as "code" does in "barcode".
bool contains_any(std::string_view haystack, const std::vector<std::string_view>& keywords) {
  for (auto k : keywords)
    if (haystack.find(k) != std::string_view::npos) return true;
  return false;
}

// Keeps ASCII digits and letters, lowers the letters, and turns each run of other characters
// between them into one dash. "io.github.Foo/bar__mcp" becomes "io-github-foo-bar-mcp".
std::string plugin_id_of(std::string_view name) {
  std::string id;
  bool pending_dash = false;
  for (char c : name) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!keep) {
      pending_dash = true;
      continue;
    }
    // The dash is written only when a kept character follows, so trailing separators leave none,
    // and the empty test drops leading ones.
    if (pending_dash && !id.empty()) id += '-';
    pending_dash = false;
    id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

// The first rule with a matching keyword decides; later rules are not looked at.
std::string category_of(const RegistryServer& server) {
  // The space keeps a one-word keyword from matching across the seam between name and description.
  std::string haystack = util::ascii_lower(server.name + " " + server.description.value_or(""));
  struct Rule {
    std::vector<std::string_view> keywords;
    std::string_view category;
  };
  // Row order is priority. "web search" is "browser", because "web" stands in an earlier row than
  // "search"; moving a row changes the category of texts that match several.
  const Rule rules[] = {
      {{"github", "gitlab", "code", "repo"}, "code"},
      {{"browser", "web", "crawl", "fetch"}, "browser"},
      {{"postgres", "mysql", "database", "sql", "redis"}, "database"},
      {{"gmail", "google workspace", "google drive", "calendar", "outlook", "microsoft 365", "office", "notion",
        "docs", "sheets", "slides", "onedrive", "sharepoint", "mail", "email"},
       "office"},
      {{"amap", "gaode", "baidu map", "maps", "route", "poi", "travel", "12306", "railway", "train"}, "travel"},
      {{"payment", "pay", "alipay", "refund", "transfer", "wallet"}, "payment"},
      {{"wechat", "weixin", "wecom", "xiaohongshu", "douyin", "tiktok", "social"}, "social"},
      {{"weread", "reading", "book", "highlight", "note"}, "reading"},
      {{"aws", "azure", "cloudflare", "kubernetes", "docker", "terraform"}, "cloud"},
      {{"search", "memory"}, "search"},
  };
  for (const auto& rule : rules)
    if (contains_any(haystack, rule.keywords)) return std::string(rule.category);
  return "knowledge";
}

// Null as soon as one step is missing or is not an object. The pointer leads into entry.meta, so
// it is good only while the entry lives unchanged.
const json* official_meta_value(const RegistryServerEntry& entry, std::string_view key) {
  if (!entry.meta || !entry.meta->is_object()) return nullptr;
  auto official = entry.meta->find(kOfficialMetaKey);
  if (official == entry.meta->end() || !official->is_object()) return nullptr;
  auto value = official->find(key);
  return value == official->end() ? nullptr : &*value;
}

// Tests run from strongest to weakest evidence. A GitHub repository whose registry status is
// anything but "active" still comes out as "verified".
std::string official_status_of(const RegistryServerEntry& entry) {
  const json* status = official_meta_value(entry, "status");
  if (status && status->is_string() && status->get<std::string>() == "active") return "official";
  const auto& repo = entry.server.repository;
  // An empty optional compares unequal to the text, so a missing source needs no test of its own.
  if (repo && repo->source == "github") return "verified";
  if (repo && repo->url) return "community";
  return "unknown";
}

std::vector<std::string> permissions_for(McpRiskLevel level) {
  switch (level) {
    case McpRiskLevel::Low: return {"public metadata"};
    case McpRiskLevel::Medium: return {"remote MCP server", "third-party requests"};
    case McpRiskLevel::High: return {"private account data", "external service data"};
    case McpRiskLevel::Critical: return {"remote services", "infrastructure resources"};
  }
  // Reached when the level matches no case above; it gives an empty list instead of running off
  // the end.
  return {};
}

}  // namespace

// Only an explicit false marks an entry as superseded. A missing or non-boolean mark counts as
// latest, so a registry that does not write it loses no entries.
bool registry_entry_is_latest(const RegistryServerEntry& entry) {
  const json* latest = official_meta_value(entry, "isLatest");
  return latest && latest->is_boolean() ? latest->get<bool>() : true;
}

// The stricter list is tested first, so "google pay" is Critical through "pay" although "google"
// alone gives High. The version text takes part in the match as well, unlike in category_of.
McpRiskLevel registry_risk_level(const RegistryServer& server) {
  std::string haystack =
      util::ascii_lower(server.name + " " + server.version.value_or("") + " " + server.description.value_or(""));
  if (contains_any(haystack, {"kubernetes", "terraform", "docker", "aws", "azure", "cloudflare", "deploy", "payment",
                              "pay", "alipay", "wechat pay", "weixin pay", "refund", "transfer", "wallet", "douyin",
                              "xiaohongshu", "wechat", "weixin"}))
    return McpRiskLevel::Critical;
  if (contains_any(haystack, {"github", "gitlab", "filesystem", "postgres", "mysql", "database", "slack", "gmail",
                              "google", "drive", "calendar", "outlook", "notion", "office", "onedrive", "sharepoint",
                              "mail", "feishu", "lark", "dingtalk", "dingding", "wecom", "weread", "baidu", "amap",
                              "map", "12306", "stripe", "shopify", "salesforce"}))
    return McpRiskLevel::High;
  // Only the presence of the list counts here; an empty array also gives Medium.
  if (server.remotes) return McpRiskLevel::Medium;
  return McpRiskLevel::Low;
}

McpMarketPlugin registry_entry_to_plugin(const RegistryServerEntry& entry) {
  const RegistryServer& server = entry.server;
  McpMarketPlugin p;
  p.id = plugin_id_of(server.name);
  p.display_name = server.title.value_or(server.name);
  p.description = server.description.value_or("Remote MCP server from the official registry.");
  p.category = category_of(server);
  // "io.github.foo/bar" gives "io.github.foo". Without a slash find returns npos, and substr then
  // takes the whole name.
  p.provider = server.name.substr(0, server.name.find('/'));
  p.official_status = official_status_of(entry);

  // Only the first package shapes the command preview. An empty array is treated like a missing
  // one and goes to the remotes below.
  if (server.packages && !server.packages->empty()) {
    const RegistryPackage& package = server.packages->front();
    std::string name = package.name.value_or(server.name);
    std::string version = package.version.value_or("latest");
    const auto& registry = package.registry_name;
    if (registry == "npmjs" || registry == "npm") {
      p.command_preview = "npx -y " + name + "@" + version;
      p.required_dependencies = {"node", "npx"};
    } else if (registry == "pypi") {
      p.command_preview = "uvx " + name + "==" + version;
      p.required_dependencies = {"python", "uvx"};
    } else if (registry) {
      p.command_preview = *registry + " " + name;
    } else {
      p.command_preview = "package " + name;
    }
    // A package is started as a local command, so this holds even when the entry lists remotes
    // too.
    p.transport = "stdio";
    if (package.runtime_hint)
      logging::debug(kLogTarget, "MCP Registry package runtime hint",
                     {{"package", name}, {"runtime_hint", *package.runtime_hint}});
  } else {
    // One remote whose type contains "http", such as "streamable-http", is enough.
    bool http = false;
    // value_or builds a new vector, which the range-for keeps alive until the loop ends.
    for (const auto& remote : server.remotes.value_or(std::vector<RegistryRemote>{}))
      if (remote.type && remote.type->find("http") != std::string::npos) http = true;
    p.transport = http ? "http" : "stdio";
  }

  bool headers = false;
  for (const auto& remote : server.remotes.value_or(std::vector<RegistryRemote>{}))
    if (remote.headers && !remote.headers->is_null()) headers = true;
  p.auth_type = headers ? "api_key" : "manual";

  // Must come before the next two lines, since approval and permissions are both derived from the
  // level.
  p.risk_level = registry_risk_level(server);
  p.requires_approval = p.risk_level != McpRiskLevel::Low;
  p.permissions = permissions_for(p.risk_level);

  // The repository address goes first and the remotes follow in their listed order. The default
  // address fills in only when neither gave one, and it is the built-in one even if the
  // environment names another.
  if (server.repository && server.repository->url) p.source_urls.push_back(*server.repository->url);
  for (const auto& remote : server.remotes.value_or(std::vector<RegistryRemote>{}))
    if (remote.url) p.source_urls.push_back(*remote.url);
  if (p.source_urls.empty()) p.source_urls.emplace_back(kDefaultRegistryBaseUrl);

  p.install_notes = p.transport == "http" ? "来自官方 MCP Registry。远程 HTTP/OAuth 插件暂不支持直接启用。"
                                          : "来自官方 MCP Registry。启用前需要确认命令、环境变量和权限。";
  p.status = McpPluginStatus::Market;
  p.tool_count = 0;
  return p;
}

runtime::Task<Text<std::vector<McpMarketPlugin>>> fetch_registry_plugins(std::uint32_t limit) {
  http::Request request;
  request.url = registry_base_url() + "/v0.1/servers?limit=" + std::to_string(limit);
  request.timeout = std::chrono::seconds(30);
  http::Client client;
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected("请求 MCP Registry 失败: " + response.error().display());
  // Lower statuses go on to the parser, where a body that is not JSON is turned into an error.
  if (response->status >= 400)
    co_return std::unexpected("MCP Registry 返回错误: HTTP status " + std::to_string(response->status));
  json body;
  // The parser throws on malformed text; catching it here lets this failure leave as text with the
  // same prefix as a shape error.
  try {
    body = json::parse(response->body);
  } catch (const json::exception& e) {
    co_return std::unexpected("解析 MCP Registry 失败: " + util::parse_error_text(e));
  }
  auto list = read_registry_servers(body);
  if (!list) co_return std::unexpected("解析 MCP Registry 失败: " + list.error());
  std::vector<McpMarketPlugin> plugins;
  // The filter runs after the registry has applied the limit, so the result may be shorter: 50
  // entries with 5 superseded give 45 plugins.
  for (const auto& entry : list->servers)
    if (registry_entry_is_latest(entry)) plugins.push_back(registry_entry_to_plugin(entry));
  co_return plugins;
}

std::uint32_t clamp_market_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 50;
  // The explicit type lets the literals 1 and 100 agree with the unsigned argument, which
  // deduction would refuse.
  return std::clamp<std::uint32_t>(*limit, 1, 100);
}

nlohmann::ordered_json to_json(const McpMarketSyncResult& r) {
  return {{"source", r.source},
          {"count", r.plugins.size()},
          {"plugins", to_json(r.plugins)},
          {"fallbackUsed", r.fallback_used},
          {"rankingBasis", r.ranking_basis}};
}

runtime::Task<Text<McpMarketSyncResult>> sync_remote_market(std::optional<std::uint32_t> limit) {
  std::uint32_t clamped = clamp_market_limit(limit);
  auto fetching = fetch_registry_plugins(clamped);
  auto fetched = co_await std::move(fetching);
  if (fetched) {
    // The fetched list is moved into the cache call, so from here on only what that call returns
    // may be used; the count in the event is taken from it.
    auto cached = cache_remote_plugins(std::move(*fetched), clamped);
    // A cache failure ends the sync with its own error and no event; the snapshot stands in only
    // for a failed fetch.
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    push_market_event("sync", std::nullopt, "ok",
                      "已从官方 MCP Registry 同步 " + std::to_string(cached->size()) + " 个目录条目。");
    // Filled by position, so reordering the members of McpMarketSyncResult would misplace these
    // values.
    co_return McpMarketSyncResult{"official_mcp_registry", std::move(*cached), false,
                                  "builtin_curated_plus_official_registry_order"};
  }
  logging::warn(kLogTarget, "MCP Registry 同步失败，回退内置目录", {{"error", fetched.error()}});
  auto snapshot = market_snapshot();
  // Checked before the event is pushed, so a fallback is reported only when there is a snapshot to
  // return.
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  push_market_event("sync", std::nullopt, "warn", "MCP Registry 同步失败，已回退内置精选目录。");
  co_return McpMarketSyncResult{"builtin_snapshot", std::move(*snapshot), true, "builtin_curated_snapshot"};
}

}  // namespace orvane::mcp::market
