/*
 * Builds the variables for Node children as maps of name to value. One function composes the
 * runtime's own set, with a PATH that puts the node folder and the .bin folder ahead of the
 * inherited entries; the other lays such a set over a short list of inherited variables. Both read
 * the process environment at the time of the call and leave it unchanged.
 */
#include "platform_node_runtime/environment.hpp"

#include <cstdlib>
#include <vector>

#include "util/utf8.hpp"

namespace orvane::platform_node_runtime {

namespace fs = std::filesystem;

namespace {

// Paths compare by components: "/usr/bin", "/usr/bin/", "/usr//bin" and
// "/usr/./bin" are one path; a leading "." stays; links and ".." are not resolved.
std::string path_key(std::string_view path) {
  // "/usr//bin/." splits into "usr", "", "bin" and "."; the empty piece and the dot are dropped,
  // which gives "/usr/bin". "./bin" keeps its dot.
  bool absolute = path.starts_with('/');
  std::string key;
  bool first = true;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    bool leading = first && !absolute;
    first = false;
    if (piece.empty() || (piece == "." && !leading)) continue;
    if (!key.empty()) key.push_back('/');
    key.append(piece);
  }
  return absolute ? "/" + key : key;
}

std::string search_path(const fs::path& node_dir, const fs::path& bin_dir) {
  std::vector<std::string> entries = {node_dir.string(), bin_dir.string()};
  std::vector<std::string> keys = {path_key(entries[0]), path_key(entries[1])};
  if (const char* inherited = std::getenv("PATH")) {
    std::string_view rest(inherited);
    while (true) {
      auto colon = rest.find(':');
      std::string entry(rest.substr(0, colon));
      std::string key = path_key(entry);
      bool seen = false;
      // The first spelling wins: "/a:/b/:/b" adds "/a" and "/b/", and the last entry is skipped
      // because its key "/b" is already known.
      for (const auto& k : keys) seen = seen || k == key;
      if (!seen) {
        entries.push_back(std::move(entry));
        keys.push_back(std::move(key));
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An entry holding the separator cannot be joined: node's folder alone then.
    if (entries[i].find(':') != std::string::npos) return node_dir.string();
    if (i) joined += ':';
    joined += entries[i];
  }
  return joined;
}

}  // namespace

std::map<std::string, std::string> runtime_environment(const fs::path& runtime_dir, const fs::path& node_executable,
                                                       const fs::path& node_modules) {
  // Only an empty path or a bare root has no relative part; the runtime folder then stands in for
  // node's folder.
  fs::path node_dir = node_executable.has_relative_path() ? node_executable.parent_path() : runtime_dir;
  return {
      {"PATH", util::to_valid_utf8(search_path(node_dir, node_modules / ".bin"))},
      {std::string(kRuntimeDirVariable), util::to_valid_utf8(runtime_dir.string())},
      {std::string(kNodeExecutableVariable), util::to_valid_utf8(node_executable.string())},
      {"NODE_PATH", util::to_valid_utf8(node_modules.string())},
  };
}

std::map<std::string, std::string> node_child_environment(const std::map<std::string, std::string>& runtime_env) {
  std::map<std::string, std::string> env;
  for (auto name : kInheritedVariables) {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) env.emplace(std::move(key), value);
  }
  // Assignment replaces the inherited PATH; a plain insert would keep it and lose the runtime's
  // folders.
  for (const auto& [name, value] : runtime_env) env.insert_or_assign(name, value);
  return env;
}

}  // namespace orvane::platform_node_runtime
