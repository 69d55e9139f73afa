/*
 * Works out which paths of an installed plugin serve as its skills, extensions, prompts or themes.
 * The lock's projected files are first narrowed by file name to candidates of the wanted kind. If
 * "package.json" declares a list for that kind, the list alone decides, with its wildcards and
 * override signs; otherwise the folder named after the kind and the switched-on components do.
 * Either way, a path is taken just when it is or covers a candidate. The result is gathered in a
 * set, so it comes out sorted and without duplicates.
 */
#include "plugin_market/resources.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "auth/unicode_text.hpp"
#include "plugin_market/components.hpp"
#include "plugin_market/paths.hpp"
#include "plugin_market/projection.hpp"
#include "util/ascii.hpp"
#include "util/file_read.hpp"

namespace orvane::plugin_market {

namespace {

using K = PluginComponentKind;
using R = AgentPluginResourceKind;

bool is_candidate(R kind, std::string_view path) {
  const std::string lower = util::ascii_lower(path);
  switch (kind) {
    // The slash matters: "skills/a/SKILL.md" counts, "skills/myskill.md" does not.
    case R::Skills: return lower == "skill.md" || lower.ends_with("/skill.md");
    case R::Extensions: return lower.ends_with(".ts") || lower.ends_with(".js");
    case R::Prompts: return lower.ends_with(".md");
    case R::Themes: return lower.ends_with(".json");
  }
  return false;
}

// Hooks and scripts count as extensions, agents and commands as prompts. Mcp, App and Asset
// components feed no kind.
bool feeds(R kind, K component) {
  switch (kind) {
    case R::Skills: return component == K::Skill;
    case R::Extensions: return component == K::Extension || component == K::Hook || component == K::Script;
    case R::Prompts: return component == K::Prompt || component == K::Agent || component == K::Command;
    case R::Themes: return component == K::Theme;
  }
  return false;
}

bool under(std::string_view candidate, std::string_view entry) {
  // The slash after the prefix keeps "skills/ab" from counting as part of "skills/a". The size
  // test comes first so that the index stays inside the text.
  return candidate == entry || (candidate.size() > entry.size() && candidate.starts_with(entry) &&
                                candidate[entry.size()] == '/');
}

// Lets a pattern without wildcards name a folder: "skills/old" also matches "skills/old/SKILL.md".
bool matches(std::string_view pattern, std::string_view candidate) {
  return glob_matches(pattern, candidate) || under(candidate, pattern);
}

bool is_glob(std::string_view entry) { return entry.find_first_of("*?") != std::string_view::npos; }

bool is_override(std::string_view entry) {
  entry = auth::trim_white_space(entry);
  return !entry.empty() && (entry.front() == '!' || entry.front() == '+' || entry.front() == '-');
}

std::string override_pattern(std::string_view expression) {
  // "!./skills/old" becomes "skills/old". The outcome is just compared with candidates and never
  // returned as a path.
  std::string_view rest = auth::trim_white_space(expression);
  while (!rest.empty() && (rest.front() == '!' || rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return slashed(rest);
}

// The kind's member of "pi" in "package.json", when it is an array.
std::optional<std::vector<std::string>> declaration(const std::filesystem::path& plugin_dir, R kind) {
  // No result means "nothing declared" and leads to the fallback; a missing or malformed file ends
  // the same way. An empty array is a declaration and selects nothing.
  auto text = util::read_whole_file(plugin_dir / "package.json");
  if (!text) return std::nullopt;
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto pi = parsed->find("pi");
  if (pi == parsed->end() || !pi->is_object()) return std::nullopt;
  auto list = pi->find(std::string(resource_kind_name(kind)));
  if (list == pi->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> entries;
  for (const auto& element : *list)
    if (element.is_string()) entries.push_back(element.get<std::string>());
  return entries;
}

Outcome<std::set<std::string>> declared_paths(const std::vector<std::string>& entries,
                                              const std::vector<std::string>& candidates, R kind) {
  std::vector<std::string> paths;
  std::vector<std::string> overrides;
  for (const auto& entry : entries) {
    if (is_override(entry)) {
      overrides.push_back(entry);
      continue;
    }
    auto normalized = normalized_resource_entry(entry);
    if (!normalized) return failure(std::move(normalized.error()));
    paths.push_back(std::move(*normalized));
  }
  std::set<std::string> out;
  // Without overrides a folder entry stays a folder: "skills" is returned as "skills" if some
  // candidate lies below it, and is dropped if none does. Wildcards are expanded to the matching
  // files.
  if (overrides.empty()) {
    for (const auto& entry : paths) {
      if (is_glob(entry)) {
        for (const auto& c : candidates)
          if (glob_matches(entry, c)) out.insert(c);
      } else if (std::ranges::any_of(candidates, [&](const std::string& c) { return under(c, entry); })) {
        out.insert(entry);
      }
    }
    return out;
  }
  // With overrides everything is expanded to single files, since a whole folder could not express
  // that one file in it is excluded. `base` stays unchanged as the stock that "+" restores from.
  std::set<std::string> base;
  for (const auto& c : candidates)
    if (std::ranges::any_of(paths, [&](const std::string& p) { return matches(p, c); })) base.insert(c);
  std::set<std::string> result = base;
  auto apply = [&](char sign, auto change) {
    for (const auto& expression : overrides) {
      if (auth::trim_white_space(expression).front() != sign) continue;
      const std::string pattern = override_pattern(expression);
      change(pattern);
    }
  };
  // The signs run in this fixed order, whatever their order in the list. With candidates under
  // "skills/a" and "skills/b", the entries "skills", "!skills" and "+skills/a" leave just a's
  // file; adding "-skills/a" would remove that too.
  apply('!', [&](const std::string& p) { std::erase_if(result, [&](const std::string& c) { return matches(p, c); }); });
  apply('+', [&](const std::string& p) {
    // Searches `base`, not all candidates, so "+" cannot bring in a file that no plain entry
    // named. A list of overrides alone selects nothing.
    for (const auto& c : base)
      if (matches(p, c)) result.insert(c);
  });
  apply('-', [&](const std::string& p) { std::erase_if(result, [&](const std::string& c) { return matches(p, c); }); });
  // Skills are handed on as folders: "skills/a/SKILL.md" becomes "skills/a", and a SKILL.md in the
  // plugin's root becomes the empty relative path.
  if (kind != R::Skills) return result;
  for (const auto& c : result) {
    auto slash = c.rfind('/');
    if (slash == std::string::npos) {
      if (c.empty()) return failure("Skill 路径缺少父目录: " + c);
      out.insert("");
    } else {
      out.insert(c.substr(0, slash));
    }
  }
  return out;
}

}  // namespace

// Each name is both the key under "pi" in "package.json" and the conventional folder, so a changed
// spelling affects both lookups.
std::string_view resource_kind_name(AgentPluginResourceKind kind) {
  switch (kind) {
    case R::Skills: return "skills";
    case R::Extensions: return "extensions";
    case R::Prompts: return "prompts";
    case R::Themes: return "themes";
  }
  return "";
}

Outcome<std::string> normalized_resource_entry(std::string_view entry) {
  std::string_view rest = auth::trim_white_space(entry);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty()) return failure("插件资源路径不能为空");
  std::string text = slashed(rest);
  // Checked after "./" was removed, so "./!x", which is_override takes for a plain path, is
  // refused here.
  if (text.front() == '!' || text.front() == '+' || text.front() == '-') return failure("资源覆盖表达式不能作为运行路径");
  if (!is_glob(text)) {
    auto safe = safe_relative_path(text);
    if (!safe) return failure(std::move(safe.error()));
    std::string path = slashed(*safe);
    // "custom/" names the folder "custom" and the files below it.
    while (path.ends_with('/')) path.pop_back();
    return path;
  }
  std::string literal = text.substr(0, text.find_first_of("*?"));
  while (literal.ends_with('/')) literal.pop_back();
  if (!literal.empty())
    if (auto safe = safe_relative_path(literal); !safe) return failure(std::move(safe.error()));
  return text;
}

Outcome<std::vector<std::string>> selected_resource_relative_paths(const std::filesystem::path& plugin_dir,
                                                                   const PluginInstallLock& lock,
                                                                   AgentPluginResourceKind kind) {
  std::vector<std::string> candidates;
  for (const auto& path : projected_file_paths(lock)) {
    std::string candidate = slashed(path);
    if (is_candidate(kind, candidate)) candidates.push_back(std::move(candidate));
  }
  std::set<std::string> selected;
  if (auto declared = declaration(plugin_dir, kind)) {
    auto paths = declared_paths(*declared, candidates, kind);
    // One bad declared entry fails the whole selection, whereas a bad component path below is
    // skipped.
    if (!paths) return failure(std::move(paths.error()));
    selected = std::move(*paths);
  } else {
    const std::string name(resource_kind_name(kind));
    // The folder name is compared case-sensitively, unlike the file names in is_candidate.
    if (std::ranges::any_of(candidates, [&](const std::string& c) { return c.starts_with(name + "/"); }))
      selected.insert(name);
    for (const auto& component : lock.components) {
      if (!feeds(kind, component.kind) || !component_is_enabled(lock, component)) continue;
      auto normalized = normalized_resource_entry(component.path);
      if (!normalized) continue;
      if (std::ranges::any_of(candidates, [&](const std::string& c) { return under(c, *normalized); }))
        selected.insert(*normalized);
    }
  }
  return std::vector<std::string>(selected.begin(), selected.end());
}

}  // namespace orvane::plugin_market
