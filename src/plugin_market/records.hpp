// The plugin market's records: components, readiness, the Codex manifest, the
// marketplace files, the lock file of an installed plugin, market entries and
// the snapshot, the GitHub commit answer and the answers of the commands.
// Reading ignores unknown keys, takes the documented defaults and accepts the
// JSON-array form of a record; writing keeps the member order below, absent
// optionals as null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::plugin_market {

using nlohmann::json;
using nlohmann::ordered_json;

// Failures of the plugin market are texts, shown as they are or behind a prefix.
template <typename T>
using Outcome = std::expected<T, std::string>;

// Carries no value type, so the same `return failure(...)` fits a function returning any
// Outcome<T>.
inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The values index two name tables in records.cpp, so inserting or moving an enumerator means
// changing both in step. Stored records hold names, not numbers, and are not affected by a new
// order.
enum class PluginComponentKind { Skill, Extension, Prompt, Theme, Mcp, App, Agent, Command, Hook, Script, Asset };

std::string_view kind_name(PluginComponentKind kind);  // "skill"
std::string_view kind_key_name(PluginComponentKind kind);  // "Skill"

struct PluginComponent {
  PluginComponentKind kind = PluginComponentKind::Skill;
  std::string path;
  std::uint64_t count = 0;
  // Resource selection asks component_is_enabled with the lock and does not read this flag
  // directly.
  bool enabled = false;
  // Compares all members, so a component that was switched on or off, or whose count changed, no
  // longer equals its earlier self.
  bool operator==(const PluginComponent&) const = default;
};

// Full Unicode lower-casing.
std::string lower_case(std::string_view text);

// Kind name, ":" and path, lower-cased as a whole.
std::string component_key(PluginComponentKind kind, std::string_view path);

// Also an index, into the status table in records.cpp; keep the order in step.
enum class PluginReadinessStatus { Ready, NeedsAction, Blocked };

// Starts as Ready without messages, so code that finds a problem must set the status as well as
// add a text.
struct PluginReadiness {
  PluginReadinessStatus status = PluginReadinessStatus::Ready;
  std::vector<std::string> messages;
};

// One string, a list of strings, or missing.
struct StringOrStrings {
  // Missing and an empty list are different states here, although into_vec gives the same empty
  // list for both. Code that has to tell them apart must look at the variant.
  std::variant<std::monostate, std::string, std::vector<std::string>> value;
  std::vector<std::string> into_vec() const;
};

struct ManifestAuthor {
  std::string name;
};

struct ManifestInterface {
  std::string display_name;
  std::string short_description;
  std::string category;
  StringOrStrings default_prompt;
  std::optional<std::string> logo;
};

// Name, version, description, author and interface are plain members; the others are optional, so
// their absence can be told from an empty text. Hooks and MCP servers stay raw JSON, and whoever
// uses them must check their shape.
struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  ManifestAuthor author;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::optional<std::string> skills;
  std::optional<json> hooks;        // present and not null
  std::optional<json> mcp_servers;  // present and not null
  std::optional<std::string> apps;
  ManifestInterface interface;
};

struct MarketplacePluginSource {
  std::string source;
  std::string path;
};

struct MarketplacePolicy {
  std::string installation;
  std::string authentication;
};

struct MarketplacePlugin {
  std::string name;
  MarketplacePluginSource source;
  MarketplacePolicy policy;
  std::string category;
};

struct MarketplaceFile {
  std::string name;
  std::vector<MarketplacePlugin> plugins;
};

// Shared by the market entry and the install lock, so a new member changes the stored form of
// both.
struct PluginSource {
  std::string marketplace;
  std::string repository;
  std::string repository_url;
  std::string commit;
  std::string plugin_path;
  bool official = false;
};

// The lock's list of these is what projected_file_paths draws on, so a file in the plugin folder
// that is not listed here is not a candidate for resource selection.
struct PluginOwnedFile {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// A new member has to be added in several places: here, in the described list that the writer
// uses, and in the key list and the calls of the lock's own reader. Left out of the reader, it
// would be written but lost at the next load.
struct PluginInstallLock {
  // The value for newly made locks. Reading replaces it with the number in the file and does not
  // compare the two.
  std::uint32_t schema_version = 2;
  std::string plugin_id;
  std::string name;
  std::string version;
  bool enabled = false;
  std::string installed_at;
  std::string updated_at;
  PluginSource source;
  std::string installation_policy;
  std::string authentication_policy;
  std::vector<PluginComponent> components;
  // A sorted map, so the same states are written in the same order whatever the order in which
  // they were set.
  std::map<std::string, bool> component_states;
  std::map<std::string, std::string> mcp_server_ids;
  std::string content_hash;
  std::vector<PluginOwnedFile> files;
};

struct PluginInstallRequest {
  std::string plugin_id;
  bool acknowledge_risks = false;
};

struct PluginPreflightRequest {
  std::string plugin_id;
};

// Kind and path together pick out the component, since one path can occur under two kinds;
// `enabled` is the state asked for.
struct PluginComponentStateRequest {
  std::string plugin_id;
  PluginComponentKind kind = PluginComponentKind::Skill;
  std::string path;
  bool enabled = false;
};

struct PluginMarketEntry {
  std::string id;
  std::string name;
  std::string display_name;
  std::string version;
  std::string description;
  std::string author;
  std::string license;
  std::string category;
  std::optional<std::string> homepage;
  std::string repository;
  std::vector<std::string> default_prompts;
  std::optional<std::string> logo;
  std::vector<PluginComponent> components;
  std::vector<std::string> skill_names;
  std::vector<std::string> mcp_names;
  std::string content_hash;
  PluginSource source;
  std::string installation_policy;
  std::string authentication_policy;
  // The defaults from here on describe a plugin that is not installed. Without an installed
  // version and commit both optionals are empty and are written as null, not as empty texts.
  bool installed = false;
  bool enabled = false;
  bool update_available = false;
  bool removed_upstream = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_commit;
  std::vector<std::string> update_notes;
  PluginReadiness readiness;
};

// Holds whole entries, so a change to PluginMarketEntry also changes the form of a snapshot.
struct PluginMarketSnapshot {
  std::uint32_t schema_version = 2;
  std::string repository;
  std::string commit;
  std::optional<std::string> etag;
  std::optional<std::string> upstream_updated_at;
  std::string synced_at;
  std::vector<PluginMarketEntry> entries;
  std::vector<std::string> rejected;
};

struct GitHubCommitter {
  // Users must cope with a commit that has no date.
  std::optional<std::string> date;
};
struct GitHubCommitMetadata {
  GitHubCommitter committer;
};
struct GitHubCommitResponse {
  std::string sha;
  GitHubCommitMetadata commit;
};

// Has a writer but no reader: an answer that is sent out and not loaded again. An empty `warning`
// means there is none.
struct PluginMarketSyncResult {
  bool changed = false;
  std::string source;
  std::string commit;
  std::string synced_at;
  std::uint64_t plugin_count = 0;
  std::optional<std::string> warning;
  std::vector<std::string> rejected;
  std::vector<PluginMarketEntry> entries;
};

struct PluginOperationResult {
  std::string plugin_id;
  std::string operation;
  bool success = false;
  // Plain text next to `success`, so a caller should branch on the flag and not on the wording.
  // The entry below is optional and is written as null when there is none.
  std::string message;
  std::optional<PluginMarketEntry> entry;
};

// parse_record picks the overload by the type of `out`, so a new record needs one here before it
// can be parsed from text. Failures come back as the result, and `out` should not be used after
// one.
Result<void> read_json(const json& value, PluginComponentKind& out);
Result<void> read_json(const json& value, PluginComponent& out);
Result<void> read_json(const json& value, PluginReadinessStatus& out);
Result<void> read_json(const json& value, PluginReadiness& out);
Result<void> read_json(const json& value, StringOrStrings& out);
Result<void> read_json(const json& value, ManifestAuthor& out);
Result<void> read_json(const json& value, ManifestInterface& out);
Result<void> read_json(const json& value, PluginManifest& out);
Result<void> read_json(const json& value, MarketplacePluginSource& out);
Result<void> read_json(const json& value, MarketplacePolicy& out);
Result<void> read_json(const json& value, MarketplacePlugin& out);
Result<void> read_json(const json& value, MarketplaceFile& out);
Result<void> read_json(const json& value, PluginSource& out);
Result<void> read_json(const json& value, PluginOwnedFile& out);
Result<void> read_json(const json& value, PluginInstallLock& out);
Result<void> read_json(const json& value, PluginInstallRequest& out);
Result<void> read_json(const json& value, PluginPreflightRequest& out);
Result<void> read_json(const json& value, PluginComponentStateRequest& out);
Result<void> read_json(const json& value, PluginMarketEntry& out);
Result<void> read_json(const json& value, PluginMarketSnapshot& out);
Result<void> read_json(const json& value, GitHubCommitter& out);
Result<void> read_json(const json& value, GitHubCommitMetadata& out);
Result<void> read_json(const json& value, GitHubCommitResponse& out);

// nlohmann finds these by argument lookup, and they take ordered_json alone. An enum converted to
// plain json would by default go through the library's own conversion and come out as a number
// instead of its name.
void to_json(ordered_json& j, PluginComponentKind kind);
void to_json(ordered_json& j, const PluginComponent& c);
void to_json(ordered_json& j, PluginReadinessStatus status);
void to_json(ordered_json& j, const PluginReadiness& r);
void to_json(ordered_json& j, const PluginSource& s);
void to_json(ordered_json& j, const PluginOwnedFile& f);
void to_json(ordered_json& j, const PluginInstallLock& l);
void to_json(ordered_json& j, const PluginMarketEntry& e);
void to_json(ordered_json& j, const PluginMarketSnapshot& s);
void to_json(ordered_json& j, const PluginMarketSyncResult& r);
void to_json(ordered_json& j, const PluginOperationResult& r);

// A strict parse: a repeated key refused, the whole text one value.
Outcome<json> parse_json_text(std::string_view text);

// The strict parse, then the record reader; the error is the reader's text.
template <typename T>
Outcome<T> parse_record(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return failure(std::move(parsed.error()));
  // Value-initialised, so a member whose key may be missing ends up with the default from its
  // struct.
  T out{};
  // A half-filled `out` is dropped here; the caller gets either a complete record or a text.
  if (auto read = read_json(*parsed, out); !read) return failure(read.error().detail());
  return out;
}

// Pretty JSON with two spaces, no final line break.
std::string pretty(const ordered_json& value);

}  // namespace orvane::plugin_market
