#include "plugin_market/records.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/json_record.hpp"

namespace orvane::plugin_market {

namespace {

using util::EnumName;
using util::FieldReader;

constexpr EnumName<PluginComponentKind> kKinds[] = {
    {"skill", PluginComponentKind::Skill},   {"extension", PluginComponentKind::Extension},
    {"prompt", PluginComponentKind::Prompt}, {"theme", PluginComponentKind::Theme},
    {"mcp", PluginComponentKind::Mcp},       {"app", PluginComponentKind::App},
    {"agent", PluginComponentKind::Agent},   {"command", PluginComponentKind::Command},
    {"hook", PluginComponentKind::Hook},     {"script", PluginComponentKind::Script},
    {"asset", PluginComponentKind::Asset},
};
constexpr std::string_view kKindKeys[] = {"Skill", "Extension", "Prompt", "Theme",  "Mcp",  "App",
                                          "Agent", "Command",   "Hook",   "Script", "Asset"};

constexpr EnumName<PluginReadinessStatus> kStatuses[] = {{"ready", PluginReadinessStatus::Ready},
                                                         {"needs_action", PluginReadinessStatus::NeedsAction},
                                                         {"blocked", PluginReadinessStatus::Blocked}};

constexpr std::string_view kStringOrStringsError = "data did not match any variant of untagged enum StringOrStrings";

template <std::size_t N>
Result<FieldReader> reader(const json& value, std::string_view expected, const std::string_view (&fields)[N]) {
  return FieldReader::lenient(value, expected, std::span<const std::string_view>(fields, N));
}

// A string-to-boolean map; absent keeps `out`.
Result<void> read_flags(const FieldReader& r, std::string_view key, std::map<std::string, bool>& out) {
  auto value = r.or_default<json>(key, json::object());
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(OrvaneError::serialization("invalid type: expected a map for `" + std::string(key) + "`"));
  out.clear();
  for (const auto& [name, flag] : value->items()) {
    if (!flag.is_boolean()) return fail(OrvaneError::serialization("invalid type: expected a boolean for `" + name + "`"));
    out.emplace(name, flag.get<bool>());
  }
  return {};
}

// Present and not null: the value as it stands.
std::optional<json> any_value(const FieldReader& r, std::string_view key) {
  auto value = r.optional<json>(key);
  return value ? *value : std::nullopt;
}

}  // namespace

std::string_view kind_name(PluginComponentKind kind) { return kKinds[static_cast<int>(kind)].name; }
std::string_view kind_key_name(PluginComponentKind kind) { return kKindKeys[static_cast<int>(kind)]; }

std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string component_key(PluginComponentKind kind, std::string_view path) {
  return lower_case(std::string(kind_key_name(kind)) + ":" + std::string(path));
}

std::vector<std::string> StringOrStrings::into_vec() const {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&value)) return *many;
  return {};
}

Result<void> read_json(const json& value, PluginComponentKind& out) {
  if (!value.is_string()) return fail(OrvaneError::serialization("invalid type: expected enum PluginComponentKind"));
  auto kind = util::read_enum(value.get<std::string>(), kKinds);
  if (!kind) return fail(kind.error());
  out = *kind;
  return {};
}

Result<void> read_json(const json& value, PluginComponent& out) {
  static constexpr std::string_view kFields[] = {"kind", "path", "count", "enabled"};
  auto r = reader(value, "struct PluginComponent", kFields);
  if (!r) return fail(r.error());
  r->record("kind", out.kind);
  r->required("path", out.path);
  r->required("count", out.count);
  out.enabled = false;
  r->defaulted("enabled", out.enabled);
  return r->done();
}

Result<void> read_json(const json& value, PluginReadinessStatus& out) {
  if (!value.is_string()) return fail(OrvaneError::serialization("invalid type: expected enum PluginReadinessStatus"));
  auto status = util::read_enum(value.get<std::string>(), kStatuses);
  if (!status) return fail(status.error());
  out = *status;
  return {};
}

Result<void> read_json(const json& value, PluginReadiness& out) {
  static constexpr std::string_view kFields[] = {"status", "messages"};
  auto r = reader(value, "struct PluginReadiness", kFields);
  if (!r) return fail(r.error());
  r->record("status", out.status);
  r->required("messages", out.messages);
  return r->done();
}

Result<void> read_json(const json& value, StringOrStrings& out) {
  if (value.is_null()) {
    out.value = std::monostate{};
    return {};
  }
  if (value.is_string()) {
    out.value = value.get<std::string>();
    return {};
  }
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : value) {
      if (!item.is_string()) return fail(OrvaneError::serialization(std::string(kStringOrStringsError)));
      items.push_back(item.get<std::string>());
    }
    out.value = std::move(items);
    return {};
  }
  return fail(OrvaneError::serialization(std::string(kStringOrStringsError)));
}

Result<void> read_json(const json& value, ManifestAuthor& out) {
  static constexpr std::string_view kFields[] = {"name"};
  auto r = reader(value, "struct ManifestAuthor", kFields);
  if (!r) return fail(r.error());
  r->required("name", out.name);
  return r->done();
}

Result<void> read_json(const json& value, ManifestInterface& out) {
  static constexpr std::string_view kFields[] = {"displayName", "shortDescription", "category", "defaultPrompt",
                                                 "logo"};
  auto r = reader(value, "struct ManifestInterface", kFields);
  if (!r) return fail(r.error());
  r->required("displayName", out.display_name);
  r->required("shortDescription", out.short_description);
  r->required("category", out.category);
  if (r->has("defaultPrompt")) r->record("defaultPrompt", out.default_prompt);
  r->optional("logo", out.logo);
  return r->done();
}

Result<void> read_json(const json& value, PluginManifest& out) {
  static constexpr std::string_view kFields[] = {"name",    "version", "description", "author",
                                                 "homepage", "repository", "license", "skills",
                                                 "hooks",   "mcpServers", "apps", "interface"};
  auto r = reader(value, "struct PluginManifest", kFields);
  if (!r) return fail(r.error());
  r->required("name", out.name);
  r->required("version", out.version);
  r->required("description", out.description);
  r->record("author", out.author);
  r->optional("homepage", out.homepage);
  r->optional("repository", out.repository);
  r->optional("license", out.license);
  r->optional("skills", out.skills);
  out.hooks = any_value(*r, "hooks");
  out.mcp_servers = any_value(*r, "mcpServers");
  r->optional("apps", out.apps);
  r->record("interface", out.interface);
  return r->done();
}

Result<void> read_json(const json& value, MarketplacePluginSource& out) {
  static constexpr std::string_view kFields[] = {"source", "path"};
  auto r = reader(value, "struct MarketplacePluginSource", kFields);
  if (!r) return fail(r.error());
  r->required("source", out.source);
  r->required("path", out.path);
  return r->done();
}

Result<void> read_json(const json& value, MarketplacePolicy& out) {
  static constexpr std::string_view kFields[] = {"installation", "authentication"};
  auto r = reader(value, "struct MarketplacePolicy", kFields);
  if (!r) return fail(r.error());
  r->required("installation", out.installation);
  r->required("authentication", out.authentication);
  return r->done();
}

Result<void> read_json(const json& value, MarketplacePlugin& out) {
  static constexpr std::string_view kFields[] = {"name", "source", "policy", "category"};
  auto r = reader(value, "struct MarketplacePlugin", kFields);
  if (!r) return fail(r.error());
  r->required("name", out.name);
  r->record("source", out.source);
  r->record("policy", out.policy);
  r->required("category", out.category);
  return r->done();
}

Result<void> read_json(const json& value, MarketplaceFile& out) {
  static constexpr std::string_view kFields[] = {"name", "plugins"};
  auto r = reader(value, "struct MarketplaceFile", kFields);
  if (!r) return fail(r.error());
  r->required("name", out.name);
  r->list("plugins", out.plugins);
  return r->done();
}

Result<void> read_json(const json& value, PluginSource& out) {
  static constexpr std::string_view kFields[] = {"marketplace", "repository", "repositoryUrl",
                                                 "commit",      "pluginPath", "official"};
  auto r = reader(value, "struct PluginSource", kFields);
  if (!r) return fail(r.error());
  r->required("marketplace", out.marketplace);
  r->required("repository", out.repository);
  r->required("repositoryUrl", out.repository_url);
  r->required("commit", out.commit);
  r->required("pluginPath", out.plugin_path);
  r->required("official", out.official);
  return r->done();
}

Result<void> read_json(const json& value, PluginOwnedFile& out) {
  static constexpr std::string_view kFields[] = {"path", "sha256", "bytes"};
  auto r = reader(value, "struct PluginOwnedFile", kFields);
  if (!r) return fail(r.error());
  r->required("path", out.path);
  r->required("sha256", out.sha256);
  r->required("bytes", out.bytes);
  return r->done();
}

Result<void> read_json(const json& value, PluginInstallLock& out) {
  static constexpr std::string_view kFields[] = {
      "schemaVersion", "pluginId",   "name",           "version",      "enabled",
      "installedAt",   "updatedAt",  "source",         "installationPolicy", "authenticationPolicy",
      "components",    "componentStates", "mcpServerIds", "contentHash", "files"};
  auto r = reader(value, "struct PluginInstallLock", kFields);
  if (!r) return fail(r.error());
  r->required("schemaVersion", out.schema_version);
  r->required("pluginId", out.plugin_id);
  r->required("name", out.name);
  r->required("version", out.version);
  r->required("enabled", out.enabled);
  r->required("installedAt", out.installed_at);
  r->required("updatedAt", out.updated_at);
  r->record("source", out.source);
  r->defaulted("installationPolicy", out.installation_policy);
  r->defaulted("authenticationPolicy", out.authentication_policy);
  r->list("components", out.components, true);
  if (auto flags = read_flags(*r, "componentStates", out.component_states); !flags) r->set_error(flags.error());
  r->defaulted("mcpServerIds", out.mcp_server_ids);
  r->defaulted("contentHash", out.content_hash);
  r->list("files", out.files, true);
  return r->done();
}

Result<void> read_json(const json& value, PluginInstallRequest& out) {
  static constexpr std::string_view kFields[] = {"pluginId", "acknowledgeRisks"};
  auto r = reader(value, "struct PluginInstallRequest", kFields);
  if (!r) return fail(r.error());
  r->required("pluginId", out.plugin_id);
  r->defaulted("acknowledgeRisks", out.acknowledge_risks);
  return r->done();
}

Result<void> read_json(const json& value, PluginPreflightRequest& out) {
  static constexpr std::string_view kFields[] = {"pluginId"};
  auto r = reader(value, "struct PluginPreflightRequest", kFields);
  if (!r) return fail(r.error());
  r->required("pluginId", out.plugin_id);
  return r->done();
}

Result<void> read_json(const json& value, PluginComponentStateRequest& out) {
  static constexpr std::string_view kFields[] = {"pluginId", "kind", "path", "enabled"};
  auto r = reader(value, "struct PluginComponentStateRequest", kFields);
  if (!r) return fail(r.error());
  r->required("pluginId", out.plugin_id);
  r->record("kind", out.kind);
  r->required("path", out.path);
  r->required("enabled", out.enabled);
  return r->done();
}

Result<void> read_json(const json& value, PluginMarketEntry& out) {
  static constexpr std::string_view kFields[] = {
      "id",          "name",         "displayName",        "version",          "description", "author",
      "license",     "category",     "homepage",           "repository",       "defaultPrompts", "logo",
      "components",  "skillNames",   "mcpNames",           "contentHash",      "source",      "installationPolicy",
      "authenticationPolicy", "installed", "enabled",      "updateAvailable",  "removedUpstream",
      "installedVersion", "installedCommit", "updateNotes", "readiness"};
  auto r = reader(value, "struct PluginMarketEntry", kFields);
  if (!r) return fail(r.error());
  r->required("id", out.id);
  r->required("name", out.name);
  r->required("displayName", out.display_name);
  r->required("version", out.version);
  r->required("description", out.description);
  r->required("author", out.author);
  r->required("license", out.license);
  r->required("category", out.category);
  r->optional("homepage", out.homepage);
  r->required("repository", out.repository);
  r->required("defaultPrompts", out.default_prompts);
  r->optional("logo", out.logo);
  r->list("components", out.components, true);
  r->defaulted("skillNames", out.skill_names);
  r->defaulted("mcpNames", out.mcp_names);
  r->defaulted("contentHash", out.content_hash);
  r->record("source", out.source);
  r->required("installationPolicy", out.installation_policy);
  r->required("authenticationPolicy", out.authentication_policy);
  r->required("installed", out.installed);
  r->required("enabled", out.enabled);
  r->required("updateAvailable", out.update_available);
  r->required("removedUpstream", out.removed_upstream);
  r->optional("installedVersion", out.installed_version);
  r->optional("installedCommit", out.installed_commit);
  r->defaulted("updateNotes", out.update_notes);
  r->record("readiness", out.readiness);
  return r->done();
}

Result<void> read_json(const json& value, PluginMarketSnapshot& out) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "repository", "commit",  "etag",
                                                 "upstreamUpdatedAt", "syncedAt", "entries", "rejected"};
  auto r = reader(value, "struct PluginMarketSnapshot", kFields);
  if (!r) return fail(r.error());
  r->required("schemaVersion", out.schema_version);
  r->required("repository", out.repository);
  r->required("commit", out.commit);
  r->optional("etag", out.etag);
  r->optional("upstreamUpdatedAt", out.upstream_updated_at);
  r->required("syncedAt", out.synced_at);
  r->list("entries", out.entries, true);
  r->required("rejected", out.rejected);
  return r->done();
}

Result<void> read_json(const json& value, GitHubCommitter& out) {
  static constexpr std::string_view kFields[] = {"date"};
  auto r = reader(value, "struct GitHubCommitter", kFields);
  if (!r) return fail(r.error());
  r->optional("date", out.date);
  return r->done();
}

Result<void> read_json(const json& value, GitHubCommitMetadata& out) {
  static constexpr std::string_view kFields[] = {"committer"};
  auto r = reader(value, "struct GitHubCommitMetadata", kFields);
  if (!r) return fail(r.error());
  r->record("committer", out.committer);
  return r->done();
}

Result<void> read_json(const json& value, GitHubCommitResponse& out) {
  static constexpr std::string_view kFields[] = {"sha", "commit"};
  auto r = reader(value, "struct GitHubCommitResponse", kFields);
  if (!r) return fail(r.error());
  r->required("sha", out.sha);
  r->record("commit", out.commit);
  return r->done();
}

void to_json(ordered_json& j, PluginComponentKind kind) { j = std::string(kind_name(kind)); }

BOOST_DESCRIBE_STRUCT(PluginComponent, (), (kind, path, count, enabled))
BOOST_DESCRIBE_STRUCT(PluginReadiness, (), (status, messages))
BOOST_DESCRIBE_STRUCT(PluginSource, (), (marketplace, repository, repository_url, commit, plugin_path, official))
BOOST_DESCRIBE_STRUCT(PluginOwnedFile, (), (path, sha256, bytes))
BOOST_DESCRIBE_STRUCT(PluginInstallLock, (),
                      (schema_version, plugin_id, name, version, enabled, installed_at, updated_at, source,
                       installation_policy, authentication_policy, components, component_states, mcp_server_ids,
                       content_hash, files))
BOOST_DESCRIBE_STRUCT(PluginMarketEntry, (),
                      (id, name, display_name, version, description, author, license, category, homepage, repository,
                       default_prompts, logo, components, skill_names, mcp_names, content_hash, source,
                       installation_policy, authentication_policy, installed, enabled, update_available,
                       removed_upstream, installed_version, installed_commit, update_notes, readiness))
BOOST_DESCRIBE_STRUCT(PluginMarketSnapshot, (),
                      (schema_version, repository, commit, etag, upstream_updated_at, synced_at, entries, rejected))
BOOST_DESCRIBE_STRUCT(PluginMarketSyncResult, (),
                      (changed, source, commit, synced_at, plugin_count, warning, rejected, entries))
BOOST_DESCRIBE_STRUCT(PluginOperationResult, (), (plugin_id, operation, success, message, entry))

void to_json(ordered_json& j, PluginReadinessStatus status) {
  j = std::string(kStatuses[static_cast<int>(status)].name);
}

void to_json(ordered_json& j, const PluginComponent& c) { util::write_record(j, c); }
void to_json(ordered_json& j, const PluginReadiness& r) { util::write_record(j, r); }
void to_json(ordered_json& j, const PluginSource& s) { util::write_record(j, s); }
void to_json(ordered_json& j, const PluginOwnedFile& f) { util::write_record(j, f); }
void to_json(ordered_json& j, const PluginInstallLock& l) { util::write_record(j, l); }
void to_json(ordered_json& j, const PluginMarketEntry& e) { util::write_record(j, e); }
void to_json(ordered_json& j, const PluginMarketSnapshot& s) { util::write_record(j, s); }
void to_json(ordered_json& j, const PluginMarketSyncResult& r) { util::write_record(j, r); }
void to_json(ordered_json& j, const PluginOperationResult& r) { util::write_record(j, r); }

Outcome<json> parse_json_text(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return failure(parsed.error().detail());
  return std::move(*parsed);
}

std::string pretty(const ordered_json& value) { return value.dump(2); }

}  // namespace orvane::plugin_market
