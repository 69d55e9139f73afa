/*
 * Decides whether a path or folder name from outside may be joined to a local folder, and matches
 * paths against globs. The path checks share one routine that works on the text alone and never
 * touches the disk; they differ in whether backslashes are turned into slashes first.
 */
#include "plugin_market/paths.hpp"

#include <algorithm>
#include <vector>

#include "auth/unicode_text.hpp"

namespace orvane::plugin_market {

namespace {

// Judges `text` but quotes `shown` in messages. Only the two ends are trimmed: " ./a//b/./c"
// returns "a//b/./c", so a caller that compares paths has to normalise them itself.
Outcome<std::string> judge(std::string_view text, std::string_view shown) {
  std::string_view rest = auth::trim_white_space(text);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty() || rest.starts_with('/')) return failure("插件路径无效: " + std::string(shown));
  bool first = true;
  std::string_view walk = rest;
  while (!walk.empty()) {
    auto slash = walk.find('/');
    std::string_view piece = walk.substr(0, slash);
    walk = slash == std::string_view::npos ? std::string_view{} : walk.substr(slash + 1);
    if (piece.empty()) continue;
    // A "." after the first component is skipped, as the platform path does;
    // a leading one is refused.
    if ((piece == "." && first) || piece == "..") return failure("插件路径越界: " + std::string(shown));
    first = false;
  }
  return std::string(rest);
}

}  // namespace

Outcome<std::string> safe_relative_path(std::string_view text) { return judge(text, text); }

std::string slashed(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\\', '/');
  return out;
}

Outcome<std::string> safe_slashed_path(std::string_view text) { return judge(slashed(text), text); }

// Trailing slashes are ignored when looking for a second component. The leading dot is tested on
// the name as given, so "./foo" is refused although the path rules accept it.
Outcome<std::string> safe_plugin_directory_name(std::string_view name) {
  auto path = safe_relative_path(name);
  if (!path) return failure(std::move(path.error()));
  std::string_view accepted = *path;
  while (accepted.ends_with('/')) accepted.remove_suffix(1);
  if (accepted.find('/') != std::string_view::npos || name.starts_with('.'))
    return failure("插件名称不能用于安全安装目录: " + std::string(name));
  return std::string(name);
}

bool glob_matches(std::string_view pattern, std::string_view path) {
  const std::size_t n = path.size();
  // reach[j]: the pattern read so far matches path[0, j).
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::fill(next.begin(), next.end(), 0);
    // Tested before the single "*", which would otherwise consume the first star. For path "ab/c",
    // pattern "a**" reaches all four bytes and matches, while "a*" stops at the slash after "ab"
    // and fails.
    if (pattern.compare(i, 2, "**") == 0) {
      bool any = false;
      for (std::size_t j = 0; j <= n; ++j) {
        any = any || reach[j];
        next[j] = any;
      }
      i += 2;
    } else if (pattern[i] == '*') {
      for (std::size_t j = 0; j <= n; ++j) {
        if (reach[j]) next[j] = 1;
        else if (j > 0 && next[j - 1] && path[j - 1] != '/') next[j] = 1;
      }
      i += 1;
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (!reach[j]) continue;
        bool one = pattern[i] == '?' ? path[j] != '/' : path[j] == pattern[i];
        if (one) next[j + 1] = 1;
      }
      i += 1;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace orvane::plugin_market
