// Repository contents of the marketplace for the plugin market tests: file
// maps with both marketplace files, one plugin folder per listed plugin with
// its Codex manifest, turned into archives as GitHub writes them.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_github.hpp"
#include "plugin_market/records.hpp"
#include "plugin_market/store.hpp"

namespace orvane::plugin_market::testing {

using nlohmann::json;
using RepoFiles = std::map<std::string, std::string>;

inline constexpr const char* kRepoTop = "openai-plugins-0a1b2c3";
inline constexpr const char* kHeadSha = "1111111111111111111111111111111111111111";
inline constexpr const char* kOldSha = "2222222222222222222222222222222222222222";

// A marketplace element; `extra` overrides its members.
inline json market_plugin(const std::string& name, json extra = json::object()) {
  json plugin = {{"name", name},
                 {"source", {{"source", "local"}, {"path", "./plugins/" + name}}},
                 {"policy", {{"installation", "AVAILABLE"}, {"authentication", "ON_USE"}}},
                 {"category", "Coding"}};
  plugin.merge_patch(extra);
  return plugin;
}

// A Codex manifest; `extra` overrides its members (null removes one).
inline json codex_manifest(const std::string& name, json extra = json::object()) {
  json m = {{"name", name},
            {"version", "1.0.0"},
            {"description", "The " + name + " plugin"},
            {"author", {{"name", "OpenAI"}}},
            {"license", "MIT"},
            {"interface", {{"displayName", name}, {"shortDescription", "Short " + name}, {"category", "Tools"}}}};
  m.merge_patch(extra);
  return m;
}

// Both marketplace files ("plugins" of the second empty unless given) and,
// for every listed plugin, its manifest and one skill.
inline RepoFiles market_repo(const std::vector<json>& first, const std::vector<json>& second = {},
                    const std::map<std::string, json>& manifests = {}) {
  RepoFiles files;
  files[".agents/plugins/marketplace.json"] = json{{"name", "openai-curated"}, {"plugins", first}}.dump();
  files[".agents/plugins/api_marketplace.json"] = json{{"name", "openai-api"}, {"plugins", second}}.dump();
  for (const auto* list : {&first, &second}) {
    for (const auto& plugin : *list) {
      std::string name = plugin["name"];
      std::string folder = "plugins/" + name;
      auto given = manifests.find(name);
      files[folder + "/.codex-plugin/plugin.json"] = (given != manifests.end() ? given->second : codex_manifest(name)).dump();
      files[folder + "/skills/" + name + "/SKILL.md"] = "---\nname: " + name + "\n---\nUse it.\n";
    }
  }
  return files;
}

// The member names of an object, in its order.
inline std::vector<std::string> member_keys(const nlohmann::ordered_json& value) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  return keys;
}

inline std::string market_archive(const RepoFiles& files) { return fakes::github_tarball(kRepoTop, files); }

inline std::string read_market_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_market_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A lock file as an install writes it, for plugin `name`.
inline PluginInstallLock market_lock(const std::string& name, const std::string& version, const std::string& hash = "",
                                  const std::string& commit = kOldSha) {
  PluginInstallLock lock;
  lock.plugin_id = name + "@openai-curated";
  lock.name = name;
  lock.version = version;
  lock.enabled = true;
  lock.installed_at = "2026-01-01T00:00:00+00:00";
  lock.updated_at = lock.installed_at;
  lock.source = {"openai-curated", "openai/plugins", "https://github.com/openai/plugins", commit, "plugins/" + name,
                 true};
  lock.components = {{PluginComponentKind::Skill, "./skills/", 1, false}};
  lock.content_hash = hash;
  return lock;
}

inline void install_market_lock(const std::filesystem::path& data_dir, const PluginInstallLock& lock) {
  auto written = write_json_atomic(installed_plugins_root(data_dir) / lock.name / kLockFileName, ordered_json(lock));
  if (!written) throw std::runtime_error(written.error());
}

}  // namespace orvane::plugin_market::testing
