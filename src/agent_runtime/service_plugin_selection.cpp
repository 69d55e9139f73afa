// Plugin selection and the resource snapshot: one SHA-256 over the runtime
// manifest, the package generation, the preferences, every skill's files,
// every tool capability and the enabled plugins' projection, whose paths the
// agent loads.
#include <fstream>
#include <sstream>

#include "agent_runtime/service_packages.hpp"
#include "agent_runtime/service_prepare.hpp"
#include "chat/text.hpp"
#include "platform/shell.hpp"
#include "plugin_market/agent_snapshot.hpp"
#include "runtime/blocking.hpp"
#include "skills/roots.hpp"
#include "skills/skill_entry.hpp"
#include "tools/capability/executable_node.hpp"
#include "tools/registry/tool_registry.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace orvane::agent_runtime::service {

namespace fs = std::filesystem;

namespace {

// Holds the preferred ids split by namespace, since each group takes its own path: tool sources
// join the selection's preferred sources, skills are matched against the installed ones, and
// bundles are narrowed to the enabled plugins. The set drops repeated sources and sorts them; the
// two vectors keep request order and repeats.
struct Preferences {
  std::set<std::string> tool_sources;
  std::vector<std::string> skills;
  std::vector<std::string> bundles;
};

// Splits at the first colon, so "skill:local:notes" has the namespace "skill" and the rest
// "local:notes". One bad id fails the whole list, and an empty list gives empty groups.
Result<Preferences> parse_preferences(const std::vector<std::string>& ids) {
  Preferences out;
  for (const auto& id : ids) {
    auto colon = id.find(':');
    if (colon == std::string::npos)
      return fail(OrvaneError::invalid_input("Agent plugin ids must use bundle:, mcp:, or skill: namespaces"));
    const std::string_view space = std::string_view(id).substr(0, colon);
    const std::string rest = id.substr(colon + 1);
    // The trimmed text serves only this test: an id with nothing but blanks after the colon is
    // refused, but other ids are stored with their blanks.
    if (chat::trim(rest).empty()) return fail(OrvaneError::invalid_input("Agent plugin id is empty"));
    // Sources keep the "mcp:" prefix in the set; skills and bundles are stored without theirs.
    if (space == "mcp") out.tool_sources.insert("mcp:" + rest);
    else if (space == "skill") out.skills.push_back(rest);
    else if (space == "bundle") out.bundles.push_back(rest);
    else return fail(OrvaneError::invalid_input("unsupported Agent plugin namespace"));
  }
  return out;
}

// The order of calls is part of the digest, so moving a step changes the snapshot hash even when
// the resources are the same. The zero byte after a label keeps neighbours apart: "ab" then "c"
// differs from "a" then "bc".
class SnapshotHash {
 public:
  void feed(std::string_view bytes) { hash_.update(bytes); }
  // The length must be given: a view built from the literal alone would stop at the zero byte and
  // feed nothing.
  void zero() { hash_.update(std::string_view("\0", 1)); }
  void label(std::string_view text) {
    feed(text);
    zero();
  }
  // Writes the low byte first whatever the machine's byte order: 258 feeds 2, 1 and six zero
  // bytes.
  void u64_le(std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    feed(std::string_view(bytes, 8));
  }
  std::string finish() { return hash_.finish_hex(); }

 private:
  util::Sha256 hash_;
};

// Gives an empty string for a name that is not valid UTF-8, and for a path that ends in a
// separator; the skill matching below treats empty as no name.
std::string folder_name(const fs::path& folder) {
  auto name = folder.filename().native();
  return util::is_valid_utf8(name) ? name : std::string();
}

// The enabled plugins' snapshot, and the snapshot of the selected bundles
// that are among them.
struct PluginSnapshots {
  plugin_market::AgentPluginSnapshot enabled;
  plugin_market::AgentPluginSnapshot selected;
};

// A preferred bundle that is not enabled is dropped without an error: with a and b enabled, a
// request for b and c selects b alone.
Result<PluginSnapshots> plugin_snapshots(const fs::path& data_dir, const std::vector<std::string>& bundles) {
  namespace pm = plugin_market;
  auto enabled = pm::enabled_agent_plugin_snapshot(data_dir);
  if (!enabled) return fail(OrvaneError::runtime_integrity(enabled.error()));
  std::set<std::string> enabled_ids;
  for (const auto& plugin : enabled->plugins) enabled_ids.insert(plugin.id);
  std::vector<std::string> kept;
  for (const auto& id : bundles)
    if (enabled_ids.contains(id)) kept.push_back(id);
  auto selected = pm::selected_agent_plugin_snapshot(data_dir, kept);
  if (!selected) return fail(OrvaneError::runtime_integrity(selected.error()));
  return PluginSnapshots{std::move(*enabled), std::move(*selected)};
}

// Steps over files: the Office skills, the selected and the installed skills.
Result<void> hash_skills(SnapshotHash& hash, const Preferences& preferences, const std::vector<fs::path>& roots,
                         std::vector<fs::path>& skill_paths) {
  // Office skills are fingerprinted at the path given, without the canonical step the other skills
  // go through. One unreadable folder fails the whole selection.
  auto office = skills::bundled_office_skill_paths();
  if (!office) return fail(OrvaneError::runtime_integrity(office.error()));
  for (const auto& folder : *office) {
    auto fingerprint = hash_skill_directory(folder);
    if (!fingerprint) return fail(fingerprint.error());
    hash.label("bundled-office-skill");
    hash.label(folder_name(folder));
    hash.feed(*fingerprint);
    skill_paths.push_back(folder);
  }

  const auto installed = skills::discover_skills(roots);
  // Resolving links first gives a folder reached by two routes one path, which keep_first_paths
  // can then recognise as a repeat. The error code turns a vanished folder into a returned error
  // instead of an exception.
  auto canonical_fingerprint = [&](const fs::path& folder) -> Result<std::pair<fs::path, std::string>> {
    std::error_code ec;
    auto canonical = fs::canonical(folder, ec);
    if (ec) return fail(OrvaneError::io(ec, folder.string()));
    auto fingerprint = hash_skill_directory(canonical);
    if (!fingerprint) return fail(fingerprint.error());
    return std::pair{std::move(canonical), std::move(*fingerprint)};
  };
  for (const auto& selected : preferences.skills) {
    // "local:notes" looks for a skill or folder named "notes"; a folder whose name is the full
    // "local:notes" matches too.
    const std::string key = selected.starts_with("local:") ? selected.substr(6) : selected;
    const skills::SkillEntry* match = nullptr;
    int candidates = 0;
    for (const auto& skill : installed) {
      const auto name = folder_name(skill.path);
      if (skill.name == key || (!name.empty() && (name == selected || name == key))) {
        match = &skill;
        ++candidates;
      }
    }
    // Neither a missing nor an ambiguous skill is an error; it is just not preferred. This check
    // also guards `match`, which is null when nothing was found.
    if (candidates != 1) continue;
    auto found = canonical_fingerprint(match->path);
    if (!found) return fail(found.error());
    hash.label("standalone-skill");
    hash.label(selected);
    hash.feed(found->second);
    skill_paths.push_back(std::move(found->first));
  }
  // A selected skill is hashed again here under the other label. Its path is appended twice, and
  // the earlier, preferred place survives keep_first_paths.
  for (const auto& skill : installed) {
    auto found = canonical_fingerprint(skill.path);
    if (!found) return fail(found.error());
    hash.label("installed-skill");
    hash.label(skill.name);
    hash.feed(found->second);
    skill_paths.push_back(std::move(found->first));
  }
  return {};
}

// Keeps order, which sorting would lose: a, b, a becomes a, b. Paths are compared as text, not by
// the file they lead to.
void keep_first_paths(std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  for (auto& path : paths) {
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(std::move(path));
  }
  paths = std::move(kept);
}

// The ordered JSON type writes keys in the order they are set here, so reordering these
// assignments changes the digest.
void hash_capability(SnapshotHash& hash, const tools::capability::ExecutableToolNodeV1& node) {
  nlohmann::ordered_json examples = nlohmann::ordered_json::array();
  for (const auto& example : node.direct_intent_examples) {
    nlohmann::ordered_json item{{"prompt", example.prompt}};
    if (!example.recent_user_prompts.empty()) item["recentUserPrompts"] = example.recent_user_prompts;
    examples.push_back(std::move(item));
  }
  nlohmann::ordered_json availability{{"status", node.availability.status_name()}};
  if (!node.availability.is_available()) availability["reason"] = node.availability.reason();
  auto text = [](const nlohmann::ordered_json& value) {
    try {
      return value.dump();
    } catch (const nlohmann::json::exception&) {
      return std::string();  // invalid UTF-8: fed as empty, separators kept
    }
  };
  hash.label("tool-capability");
  hash.label(node.capability_id);
  hash.label(node.capability_version);
  hash.label(node.schema_hash);
  // A missing snippet is fed as null and an empty one as a pair of quotes, so the two hash
  // differently.
  hash.label(text(node.prompt_snippet ? nlohmann::ordered_json(*node.prompt_snippet) : nlohmann::ordered_json(nullptr)));
  hash.label(text(node.prompt_guidelines));
  hash.label(text(examples));
  hash.feed(text(availability));
}

}  // namespace

std::set<std::string> with_default_preferred_tool_sources(std::set<std::string> sources) {
  sources.insert("mcp_install");
  return sources;
}

runtime::Task<Result<PluginSelection>> Packages::resolve_plugin_selection(
    std::vector<std::string> preferred_plugin_ids) {
  auto data_dir = services_.app.shell.app_data_dir();
  if (!data_dir) co_return fail(OrvaneError::config("plugin data directory is unavailable"));
  auto root = preparation_.runtime_resource_root();
  if (!root) co_return fail(root.error());
  auto preferences = parse_preferences(preferred_plugin_ids);
  if (!preferences) co_return fail(preferences.error());
  auto nodes = co_await services_.tools->list_capability_nodes();
  if (!nodes) co_return fail(nodes.error());
  // Read before the files are hashed: a package change that lands meanwhile leaves the older
  // number in this snapshot, and the next resolve hashes a different one.
  const std::uint64_t generation = package_generation_.load(std::memory_order_acquire);
  const auto roots = skills::skill_dirs(services_.app.shell);

  // The lambda borrows this coroutine's locals by reference, so it has to be awaited here and not
  // handed on.
  co_return co_await runtime::on_blocking(services_.app.runtime, [&]() -> Result<PluginSelection> {
    const auto manifest_path = *root / "runtime-manifest.json";
    std::ifstream manifest_file(manifest_path, std::ios::binary);
    if (!manifest_file)
      return fail(OrvaneError::io(std::make_error_code(std::errc::no_such_file_or_directory), manifest_path.string()));
    std::ostringstream manifest;
    manifest << manifest_file.rdbuf();

    SnapshotHash hash;
    hash.label("orvane-agent-resource-snapshot-v1");
    hash.feed(manifest.str());
    hash.label("pi-package-generation");
    hash.u64_le(generation);
    auto plugins = plugin_snapshots(*data_dir, preferences->bundles);
    if (!plugins) return fail(plugins.error());
    PluginSelection selection;
    // Selected bundles' skills go ahead of the rest. With duplicates removed later, a preferred
    // skill keeps its front place although the enabled list names it again.
    selection.skill_paths = plugins->selected.skills;
    selection.skill_paths.insert(selection.skill_paths.end(), plugins->enabled.skills.begin(),
                                 plugins->enabled.skills.end());
    // Ids are hashed as requested, repeats included, even those that matched nothing. The same ids
    // in another order give another hash.
    for (const auto& id : preferred_plugin_ids) {
      hash.label("preferred-plugin");
      hash.label(id);
    }
    if (auto skills = hash_skills(hash, *preferences, roots, selection.skill_paths); !skills) return fail(skills.error());
    keep_first_paths(selection.skill_paths);
    auto sources = preferences->tool_sources;
    // Only selected bundles add preferred sources; merely enabled plugins do not.
    sources.insert(plugins->selected.mcp_plugin_ids.begin(), plugins->selected.mcp_plugin_ids.end());
    selection.preferred_tool_sources = with_default_preferred_tool_sources(std::move(sources));
    for (const auto& source : selection.preferred_tool_sources) {
      hash.label("preferred-tool-source");
      hash.label(source);
    }
    for (const auto& node : *nodes) hash_capability(hash, node);
    hash.feed(plugins->enabled.hash);
    // These three lists come from the enabled plugins, so preferring a bundle does not narrow
    // them.
    selection.extension_paths = plugins->enabled.extensions;
    selection.prompt_paths = plugins->enabled.prompts;
    selection.theme_paths = plugins->enabled.themes;
    selection.snapshot.sha256 = hash.finish();
    // The id carries the first 12 hex digits for short reference; the full digest stays beside it.
    selection.snapshot.snapshot_id = "snapshot:" + selection.snapshot.sha256.substr(0, 12);
    return selection;
  });
}

}  // namespace orvane::agent_runtime::service
