// The repository archive of the marketplace (a gzip-compressed tar with one
// wrapper folder, read whole in memory) and the files of installed plugins:
// the archive's file map for the sync, one plugin's content hash, extracting
// one plugin into a new folder, and checking an installed plugin against its
// lock. Paths are judged after "\" became "/", and the judged text is the one
// used. Blocking: callers run these on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

inline constexpr std::uint64_t kMaxRepositoryArchiveBytes = 209'715'200;
inline constexpr std::size_t kMaxRepositoryFiles = 20'000;
inline constexpr std::uint64_t kMaxPluginBytes = 104'857'600;
inline constexpr std::size_t kMaxPluginFiles = 4'096;

// Repository-relative path ("/" separated, wrapper folder dropped) to bytes.
using ArchiveFiles = std::map<std::string, std::string>;

Outcome<ArchiveFiles> archive_files(std::string_view archive);

// SHA-256 over the files below the plugin path, in ascending path order: each
// path, a zero byte, the content, a zero byte.
std::string plugin_content_hash(const ArchiveFiles& files, std::string_view plugin_path);

// Reads the whole archive and applies every refusal before writing; then
// creates `destination` (which must not exist) and writes the plugin's files
// into it, a path given twice written once with its later content. Adds the
// agent manifest ".claude-plugin/plugin.json" when the plugin has none. The
// records come sorted by path.
Outcome<std::vector<PluginOwnedFile>> extract_plugin(std::string_view archive, const PluginMarketEntry& entry,
                                                     const std::filesystem::path& destination);

// Every listed file inside the folder with its size and hash; the listed paths.
Outcome<std::set<std::string>> validate_installed_plugin_files(const std::filesystem::path& plugin_dir,
                                                               const std::vector<PluginOwnedFile>& files);

}  // namespace orvane::plugin_market
