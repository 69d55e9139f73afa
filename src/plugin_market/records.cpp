/*
 * Turns JSON into the plugin market's records and back. Text is parsed strictly first, then handed
 * to the read_json overload of the wanted type; most overloads pass on to read_lenient and name
 * just the keys that may be missing, while the install lock is read member by member. Writing runs
 * the other way, through to_json into an ordered value and from there to text. The two enums use
 * the same name tables for reading and writing, so a spelling has one home. Failures travel as
 * results, and a record whose read failed may be partly filled.
 */
#include "plugin_market/records.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/json_record.hpp"

namespace orvane::plugin_market {

namespace {

using util::EnumName;
using util::FieldReader;

// The order must follow the enumerators, because kind_name uses the enum value as an index: Mcp
// has the value 4 and finds the fifth entry, "mcp". These spellings are also what the JSON holds,
// so changing one makes stored records with the old name unreadable.
constexpr EnumName<PluginComponentKind> kKinds[] = {
    {"skill", PluginComponentKind::Skill},   {"extension", PluginComponentKind::Extension},
    {"prompt", PluginComponentKind::Prompt}, {"theme", PluginComponentKind::Theme},
    {"mcp", PluginComponentKind::Mcp},       {"app", PluginComponentKind::App},
    {"agent", PluginComponentKind::Agent},   {"command", PluginComponentKind::Command},
    {"hook", PluginComponentKind::Hook},     {"script", PluginComponentKind::Script},
    {"asset", PluginComponentKind::Asset},
};
// Tied to the enum by position alone, with no enumerator beside each name to show a slip. A new
// kind needs its entry at the same place here and in kKinds, or component keys get the wrong
// prefix.
constexpr std::string_view kKindKeys[] = {"Skill", "Extension", "Prompt", "Theme",  "Mcp",  "App",
                                          "Agent", "Command",   "Hook",   "Script", "Asset"};

// Ordered like the enum as well, since the writer indexes it by the status value.
constexpr EnumName<PluginReadinessStatus> kStatuses[] = {{"ready", PluginReadinessStatus::Ready},
                                                         {"needs_action", PluginReadinessStatus::NeedsAction},
                                                         {"blocked", PluginReadinessStatus::Blocked}};

// Shared by both refusals of StringOrStrings: a value of the wrong type and an array with an
// element that is not a string.
constexpr std::string_view kStringOrStringsError = "data did not match any variant of untagged enum StringOrStrings";

// N is deduced from the array, so the span covers the whole list without a separate count. The
// span does not own the names; the lock reader passes a static array, which outlives the reader.
template <std::size_t N>
Result<FieldReader> reader(const json& value, std::string_view expected, const std::string_view (&fields)[N]) {
  return FieldReader::lenient(value, expected, std::span<const std::string_view>(fields, N));
}

// A string-to-boolean map; absent keeps `out`.
Result<void> read_flags(const FieldReader& r, std::string_view key, std::map<std::string, bool>& out) {
  // The empty object given as the default lets a missing key pass the map check below as a map
  // without flags.
  auto value = r.or_default<json>(key, json::object());
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(OrvaneError::serialization("invalid type: expected a map for `" + std::string(key) + "`"));
  // Cleared after the type check, so a value that is not a map leaves the old flags alone. A bad
  // flag further on does not: {"a": true, "b": 1} fails with "a" already stored, so the caller
  // must drop the record on error.
  out.clear();
  for (const auto& [name, flag] : value->items()) {
    // Numbers and texts such as 1 or "true" are refused, not converted. The message names the flag
    // itself, not the map that holds it.
    if (!flag.is_boolean()) return fail(OrvaneError::serialization("invalid type: expected a boolean for `" + name + "`"));
    out.emplace(name, flag.get<bool>());
  }
  return {};
}

}  // namespace

// A plain index without a range check: `kind` must be a declared enumerator, not a number cast to
// the type. The view points at static storage and needs no copy.
std::string_view kind_name(PluginComponentKind kind) { return kKinds[static_cast<int>(kind)].name; }
std::string_view kind_key_name(PluginComponentKind kind) { return kKindKeys[static_cast<int>(kind)]; }

std::string lower_case(std::string_view text) {
  // ICU takes a 32-bit length, so the text must stay below 2 GiB. Malformed UTF-8 is replaced by
  // U+FFFD instead of failing, so the result can differ from the input in more than case.
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language. Under Turkish rules
  // "I" would become a dotless i, and the same path would give another key there.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  // toUTF8String appends to its target, which is why `out` starts empty.
  unicode.toUTF8String(out);
  return out;
}

std::string component_key(PluginComponentKind kind, std::string_view path) {
  // Skill with "skills/Foo" becomes "Skill:skills/Foo" and then "skill:skills/foo". Paths
  // differing just in case therefore share a key, while the prefix keeps one path used by two
  // kinds apart. Slashes and a leading "./" are not normalised here, so callers must pass the path
  // in a consistent form.
  return lower_case(std::string(kind_key_name(kind)) + ":" + std::string(path));
}

// A single string gives a list of one, even when it is empty; a missing value and an empty list
// both give an empty list.
std::vector<std::string> StringOrStrings::into_vec() const {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&value)) return *many;
  return {};
}

Result<void> read_json(const json& value, PluginComponentKind& out) {
  // The type is checked first because get<std::string> throws on any other type, and errors here
  // are meant to come back as a result. `out` is assigned after the name was found, so a failed
  // read leaves it as it was.
  if (!value.is_string()) return fail(OrvaneError::serialization("invalid type: expected enum PluginComponentKind"));
  auto kind = util::read_enum(value.get<std::string>(), kKinds);
  if (!kind) return fail(kind.error());
  out = *kind;
  return {};
}

// Same steps as for the kind; an unknown status is an error and does not fall back to Ready.
Result<void> read_json(const json& value, PluginReadinessStatus& out) {
  if (!value.is_string()) return fail(OrvaneError::serialization("invalid type: expected enum PluginReadinessStatus"));
  auto status = util::read_enum(value.get<std::string>(), kStatuses);
  if (!status) return fail(status.error());
  out = *status;
  return {};
}

Result<void> read_json(const json& value, StringOrStrings& out) {
  // Null is a valid way to say "missing" and resets whatever `out` held before.
  if (value.is_null()) {
    out.value = std::monostate{};
    return {};
  }
  if (value.is_string()) {
    out.value = value.get<std::string>();
    return {};
  }
  if (value.is_array()) {
    // Collected aside first, so ["a", 1] fails without touching `out`. An empty array passes and
    // is stored as an empty list, not as the missing state.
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

// The records' members, declared once for the reader and the writer. Every
// defaulted member refuses a present null.
BOOST_DESCRIBE_STRUCT(PluginComponent, (), (kind, path, count, enabled))
BOOST_DESCRIBE_STRUCT(PluginReadiness, (), (status, messages))
BOOST_DESCRIBE_STRUCT(ManifestAuthor, (), (name))
BOOST_DESCRIBE_STRUCT(ManifestInterface, (), (display_name, short_description, category, default_prompt, logo))
BOOST_DESCRIBE_STRUCT(PluginManifest, (),
                      (name, version, description, author, homepage, repository, license, skills, hooks, mcp_servers,
                       apps, interface))
BOOST_DESCRIBE_STRUCT(MarketplacePluginSource, (), (source, path))
BOOST_DESCRIBE_STRUCT(MarketplacePolicy, (), (installation, authentication))
BOOST_DESCRIBE_STRUCT(MarketplacePlugin, (), (name, source, policy, category))
BOOST_DESCRIBE_STRUCT(MarketplaceFile, (), (name, plugins))
BOOST_DESCRIBE_STRUCT(PluginSource, (), (marketplace, repository, repository_url, commit, plugin_path, official))
BOOST_DESCRIBE_STRUCT(PluginOwnedFile, (), (path, sha256, bytes))
BOOST_DESCRIBE_STRUCT(PluginInstallLock, (),
                      (schema_version, plugin_id, name, version, enabled, installed_at, updated_at, source,
                       installation_policy, authentication_policy, components, component_states, mcp_server_ids,
                       content_hash, files))
BOOST_DESCRIBE_STRUCT(PluginInstallRequest, (), (plugin_id, acknowledge_risks))
BOOST_DESCRIBE_STRUCT(PluginPreflightRequest, (), (plugin_id))
BOOST_DESCRIBE_STRUCT(PluginComponentStateRequest, (), (plugin_id, kind, path, enabled))
BOOST_DESCRIBE_STRUCT(PluginMarketEntry, (),
                      (id, name, display_name, version, description, author, license, category, homepage, repository,
                       default_prompts, logo, components, skill_names, mcp_names, content_hash, source,
                       installation_policy, authentication_policy, installed, enabled, update_available,
                       removed_upstream, installed_version, installed_commit, update_notes, readiness))
BOOST_DESCRIBE_STRUCT(PluginMarketSnapshot, (),
                      (schema_version, repository, commit, etag, upstream_updated_at, synced_at, entries, rejected))
BOOST_DESCRIBE_STRUCT(GitHubCommitter, (), (date))
BOOST_DESCRIBE_STRUCT(GitHubCommitMetadata, (), (committer))
BOOST_DESCRIBE_STRUCT(GitHubCommitResponse, (), (sha, commit))
BOOST_DESCRIBE_STRUCT(PluginMarketSyncResult, (),
                      (changed, source, commit, synced_at, plugin_count, warning, rejected, entries))
BOOST_DESCRIBE_STRUCT(PluginOperationResult, (), (plugin_id, operation, success, message, entry))
ORVANE_JSON_FIELDS(PluginComponent, {.null_refused = true})
ORVANE_JSON_FIELDS(ManifestInterface, {.null_refused = true})
ORVANE_JSON_FIELDS(PluginInstallRequest, {.null_refused = true})
ORVANE_JSON_FIELDS(PluginMarketEntry, {.null_refused = true})

namespace {

// Unknown keys skipped, the array form holding every member.
template <typename R>
Result<void> read_lenient(const json& value, std::string_view expected, R& out,
                          std::span<const std::string_view> defaulted = {}) {
  // `defaulted` holds JSON keys such as "defaultPrompt", not the member names such as
  // default_prompt. An empty span means that no key is listed as defaulted.
  return util::read_record(value, {.expected = expected, .form = util::JsonForm::ObjectOrFullArray,
                                   .defaulted = defaulted},
                           out);
}

}  // namespace

Result<void> read_json(const json& value, PluginComponent& out) {
  static constexpr std::string_view kDefaulted[] = {"enabled"};
  // Set before reading, so a component without "enabled" comes out switched off even if the
  // caller's record held true.
  out.enabled = false;
  return read_lenient(value, "struct PluginComponent", out, kDefaulted);
}

Result<void> read_json(const json& value, PluginReadiness& out) {
  return read_lenient(value, "struct PluginReadiness", out);
}

Result<void> read_json(const json& value, ManifestAuthor& out) {
  return read_lenient(value, "struct ManifestAuthor", out);
}

Result<void> read_json(const json& value, ManifestInterface& out) {
  // A manifest without prompts leaves the member in its missing state, which into_vec turns into
  // an empty list.
  static constexpr std::string_view kDefaulted[] = {"defaultPrompt"};
  return read_lenient(value, "struct ManifestInterface", out, kDefaulted);
}

Result<void> read_json(const json& value, PluginManifest& out) {
  return read_lenient(value, "struct PluginManifest", out);
}

Result<void> read_json(const json& value, MarketplacePluginSource& out) {
  return read_lenient(value, "struct MarketplacePluginSource", out);
}

Result<void> read_json(const json& value, MarketplacePolicy& out) {
  return read_lenient(value, "struct MarketplacePolicy", out);
}

Result<void> read_json(const json& value, MarketplacePlugin& out) {
  return read_lenient(value, "struct MarketplacePlugin", out);
}

Result<void> read_json(const json& value, MarketplaceFile& out) {
  // A marketplace file without "plugins" is valid and yields no plugins.
  static constexpr std::string_view kDefaulted[] = {"plugins"};
  return read_lenient(value, "struct MarketplaceFile", out, kDefaulted);
}

Result<void> read_json(const json& value, PluginSource& out) {
  return read_lenient(value, "struct PluginSource", out);
}

Result<void> read_json(const json& value, PluginOwnedFile& out) {
  return read_lenient(value, "struct PluginOwnedFile", out);
}

// Read by hand because componentStates goes through read_flags. The calls on the reader are not
// checked one by one: a failure is kept in the reader and comes out of done(), so leaving out that
// last call would lose it.
Result<void> read_json(const json& value, PluginInstallLock& out) {
  // Lists the fifteen members in the struct's order, which is also the order they are written in.
  // The array form of a record has no keys, so a member is known there by its position; a new key
  // must go in at the same place here as in the described member list.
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
  // The members read with defaulted() may be missing: a lock without policies still loads, with
  // empty texts in a fresh record.
  r->defaulted("installationPolicy", out.installation_policy);
  r->defaulted("authenticationPolicy", out.authentication_policy);
  r->list("components", out.components, true);
  // read_flags returns its own result, so its error is handed to the reader to be reported by
  // done() like the others.
  if (auto flags = read_flags(*r, "componentStates", out.component_states); !flags) r->set_error(flags.error());
  r->defaulted("mcpServerIds", out.mcp_server_ids);
  r->defaulted("contentHash", out.content_hash);
  r->list("files", out.files, true);
  return r->done();
}

Result<void> read_json(const json& value, PluginInstallRequest& out) {
  // A request that leaves the key out reads as false, so silence never counts as an
  // acknowledgement.
  static constexpr std::string_view kDefaulted[] = {"acknowledgeRisks"};
  return read_lenient(value, "struct PluginInstallRequest", out, kDefaulted);
}

Result<void> read_json(const json& value, PluginPreflightRequest& out) {
  return read_lenient(value, "struct PluginPreflightRequest", out);
}

Result<void> read_json(const json& value, PluginComponentStateRequest& out) {
  // No key is listed as defaulted, so `enabled` is not optional here as it is in PluginComponent.
  return read_lenient(value, "struct PluginComponentStateRequest", out);
}

Result<void> read_json(const json& value, PluginMarketEntry& out) {
  // Entries lacking these keys still load, with empty lists and an empty hash in a fresh record.
  static constexpr std::string_view kDefaulted[] = {"skillNames", "mcpNames", "contentHash", "updateNotes"};
  return read_lenient(value, "struct PluginMarketEntry", out, kDefaulted);
}

Result<void> read_json(const json& value, PluginMarketSnapshot& out) {
  return read_lenient(value, "struct PluginMarketSnapshot", out);
}

Result<void> read_json(const json& value, GitHubCommitter& out) {
  return read_lenient(value, "struct GitHubCommitter", out);
}

Result<void> read_json(const json& value, GitHubCommitMetadata& out) {
  return read_lenient(value, "struct GitHubCommitMetadata", out);
}

// Of the whole answer just "sha" and "commit.committer.date" are kept; the other keys count as
// unknown and are skipped.
Result<void> read_json(const json& value, GitHubCommitResponse& out) {
  return read_lenient(value, "struct GitHubCommitResponse", out);
}

// Writes the lower-case name that read_json looks up, so a written kind reads back as the same
// one.
void to_json(ordered_json& j, PluginComponentKind kind) { j = std::string(kind_name(kind)); }

void to_json(ordered_json& j, PluginReadinessStatus status) {
  j = std::string(kStatuses[static_cast<int>(status)].name);
}

// ordered_json keeps insertion order, so the keys follow the described member lists above. Plain
// json would sort them by name.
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
  // Market failures are plain texts, so the parser's error object is reduced to its detail here.
  if (!parsed) return failure(parsed.error().detail());
  return std::move(*parsed);
}

// The strings in `value` must be valid UTF-8: dump throws on a malformed one by default.
std::string pretty(const ordered_json& value) { return value.dump(2); }

}  // namespace orvane::plugin_market
