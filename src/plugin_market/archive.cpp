/*
 * Turns a repository archive held in memory into checked file data, and checks plugin folders on
 * disk against recorded hashes. archive_files builds a path-to-bytes map, the input
 * plugin_content_hash walks. extract_plugin makes its own pass over the archive: it collects one
 * plugin's files in a staging map and touches the disk only once that map is complete. It returns
 * path, hash and size records, the same kind that validate_installed_plugin_files compares with a
 * folder. Both archive passes share the wrapper rule, the size counting and the exact-size read,
 * and no state survives a call.
 */
#include "plugin_market/archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "plugin_market/paths.hpp"
#include "util/sha256.hpp"
#include "util/system_error.hpp"
#include "util/tar_gz_reader.hpp"
#include "util/utf8.hpp"

namespace orvane::plugin_market {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexManifest = ".codex-plugin/plugin.json";
constexpr std::string_view kAgentManifestKeys[] = {"name",       "version", "description", "author",
                                                   "homepage",   "repository", "license", "keywords",
                                                   "skills",     "hooks",   "mcpServers"};

// Sizes come from archive headers and can be huge. A plain sum could wrap round to a small number
// and slip under the limits; here UINT64_MAX + 1 stays UINT64_MAX and is refused.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The member path without its wrapper folder; empty when nothing remains.
std::string below_wrapper(std::string_view path) {
  // "repo-1/a/b" gives "a/b"; "repo-1" and "repo-1/" both give an empty string, which callers take
  // as a member to skip.
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  return util::to_valid_utf8(path.substr(slash + 1));
}

// Components as the platform path splits them: empty and inner "." pieces skipped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // A leading "." is kept as a component while later ones vanish: "a/./b//c" gives a, b, c, but
    // "./a" gives ".", "a".
    if (piece.empty() || (piece == "." && !out.empty())) continue;
    out.emplace_back(piece);
  }
  return out;
}

// The rest of `path` inside `base` (component-wise, the base itself not
// inside), or nullopt.
std::optional<std::string> inside(const std::vector<std::string>& base, std::string_view path) {
  // Comparing whole components keeps sibling folders apart: with base plugins/foo,
  // "plugins/foo/x/y" gives "x/y", while "plugins/foobar/x" is not inside.
  auto parts = components(path);
  if (parts.size() <= base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (parts[i] != base[i]) return std::nullopt;
  std::string rest;
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += parts[i];
  }
  return rest;
}

// The content of the current member, which must be exactly its declared size.
Outcome<std::string> exact_content(util::TarGzReader& reader, std::uint64_t size, std::string_view read_prefix,
                                   std::string_view mismatch) {
  // Asking for one byte more than declared makes content that is too long show up as a size
  // mismatch instead of being cut to fit. Content that is too short fails the same comparison.
  auto content = reader.read(saturating_add(size, 1));
  if (!content) return failure(std::string(read_prefix) + content.error());
  if (content->size() != size) return failure(std::string(mismatch));
  return content;
}

// One file waiting in memory until the whole archive has passed its checks. The default mode also
// suits a file that has no archive entry of its own.
struct StagedFile {
  std::string content;
  unsigned mode = 0644;
};

// Every refusal of one plugin's members, applied before anything is written.
Outcome<std::map<std::string, StagedFile>> read_plugin_members(std::string_view archive,
                                                              const std::vector<std::string>& plugin) {
  auto opened = util::TarGzReader::open(archive);
  if (!opened) return failure("读取插件归档失败: " + opened.error());
  std::map<std::string, StagedFile> staged;
  std::uint64_t total = 0;
  while (true) {
    auto next = opened->next();
    if (!next) return failure("读取插件文件失败: " + next.error());
    if (!*next) break;
    const util::TarMember& member = **next;
    // This comes before the path filter, so a link anywhere in the archive refuses the plugin,
    // even one outside the plugin's folder. Other unsupported member types are refused only inside
    // that folder.
    if (member.type == util::TarMemberType::HardLink || member.type == util::TarMemberType::SymbolicLink)
      return failure("插件包含符号链接或硬链接");
    if (!member.path) return failure("读取插件路径失败: the header has no path");
    std::string original = below_wrapper(*member.path);
    if (original.empty()) continue;
    auto rest = inside(plugin, slashed(original));
    if (!rest || member.type == util::TarMemberType::Directory) continue;
    if (member.type != util::TarMemberType::File) return failure("插件包含不支持的归档条目");
    auto relative = safe_slashed_path(*rest);
    if (!relative) return failure(std::move(relative.error()));
    std::uint64_t size = member.size.value_or(0);
    // The size is counted and checked before the content is read, so an oversized member is
    // refused on its declared size alone. A path given twice counts twice towards the total.
    total = saturating_add(total, size);
    if (size > kMaxPluginBytes || total > kMaxPluginBytes) return failure("插件超过文件数量或 100MB 安全上限");
    auto content = exact_content(*opened, size, "读取插件内容失败: ", "插件归档条目大小与实际内容不一致");
    if (!content) return failure(std::move(content.error()));
    // Only a new path can exceed the count: the 4,096th distinct file is accepted and the 4,097th
    // refused, while a repeated path replaces its entry and needs no room.
    if (!staged.contains(*relative) && staged.size() >= kMaxPluginFiles)
      return failure("插件超过文件数量或 100MB 安全上限");
    // Owner read and write always; the other bits as the archive gives them.
    staged[*relative] = StagedFile{std::move(*content), member.mode | 0600};
  }
  return staged;
}

// Derives the agent manifest by copying the listed keys that are present, with their values
// unchanged, and dropping the others. Sorted keys and a fixed indent give the same text for the
// same input, which matters because the result is hashed into the plugin's records.
Outcome<std::string> agent_manifest(std::string_view codex_manifest) {
  auto parsed = parse_json_text(codex_manifest);
  if (!parsed) return failure("解析 Codex 插件 manifest 失败: " + parsed.error());
  if (!parsed->is_object()) return failure("Codex 插件 manifest 必须是对象");
  json kept = json::object();  // sorted keys
  for (auto key : kAgentManifestKeys)
    if (auto it = parsed->find(key); it != parsed->end()) kept[std::string(key)] = *it;
  // dump throws when a string is not valid UTF-8, so the exception is turned into an ordinary
  // failure here.
  try {
    return kept.dump(2);
  } catch (const json::exception& e) {
    return failure("生成 Agent 插件兼容描述失败: " + std::string(e.what()));
  }
}

}  // namespace

Outcome<ArchiveFiles> archive_files(std::string_view archive) {
  if (archive.size() > kMaxRepositoryArchiveBytes) return failure("插件市场归档超过 200MB 安全上限");
  auto opened = util::TarGzReader::open(archive);
  if (!opened) return failure("读取插件市场归档失败: " + opened.error());
  ArchiveFiles files;
  std::uint64_t total = 0;
  while (true) {
    auto next = opened->next();
    if (!next) return failure("读取插件市场文件失败: " + next.error());
    if (!*next) break;
    const util::TarMember& member = **next;
    if (member.type == util::TarMemberType::HardLink || member.type == util::TarMemberType::SymbolicLink)
      return failure("插件市场归档包含符号链接或硬链接");
    if (member.type != util::TarMemberType::File) continue;
    std::uint64_t size = member.size.value_or(0);
    // The total covers each regular file, including one beside the wrapper folder that is skipped
    // further down. Links have already failed the call; directories and other member types are
    // passed over uncounted.
    total = saturating_add(total, size);
    if (total > kMaxRepositoryArchiveBytes) return failure("插件市场解压后内容超过 200MB 安全上限");
    if (!member.path) return failure("读取插件市场路径失败: the header has no path");
    std::string original = below_wrapper(*member.path);
    if (original.empty()) continue;
    auto key = safe_slashed_path(original);
    if (!key) return failure(std::move(key.error()));
    auto content = exact_content(*opened, size, "读取插件市场内容失败: ", "插件市场归档条目大小与实际内容不一致");
    if (!content) return failure(std::move(content.error()));
    // A repeated path overwrites the earlier content, so the map's size counts distinct paths. The
    // check after the insertion allows exactly 20,000 files.
    files[*key] = std::move(*content);
    if (files.size() > kMaxRepositoryFiles) return failure("插件市场文件数量超过安全上限");
  }
  return files;
}

std::string plugin_content_hash(const ArchiveFiles& files, std::string_view plugin_path) {
  // The prefix ends in exactly one slash, so "plugins/foo" and "plugins/foo/" hash alike and
  // "plugins/foo2/x" stays out.
  std::string prefix(plugin_path);
  while (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  util::Sha256 digest;
  const std::string zero(1, '\0');
  // The map is sorted, so the paths with this prefix form one unbroken run and the loop can stop
  // at the first that lacks it. The hashed path is the full repository path, so moving a plugin
  // changes its hash even when its files stay the same. With no match the result is the hash of
  // empty input.
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
    digest.update(it->first);
    digest.update(zero);
    digest.update(it->second);
    digest.update(zero);
  }
  return digest.finish_hex();
}

Outcome<std::vector<PluginOwnedFile>> extract_plugin(std::string_view archive, const PluginMarketEntry& entry,
                                                     const fs::path& destination) {
  auto plugin_path = safe_slashed_path(entry.source.plugin_path);
  if (!plugin_path) return failure(std::move(plugin_path.error()));
  auto staged = read_plugin_members(archive, components(*plugin_path));
  if (!staged) return failure(std::move(staged.error()));
  if (staged->empty()) return failure("插件归档中没有可安装文件");
  // The Codex manifest is required even when the plugin brings its own agent manifest, because its
  // absence is tested first.
  auto codex = staged->find(std::string(kCodexManifest));
  if (codex == staged->end()) return failure("插件缺少 .codex-plugin/plugin.json");
  const bool generate = !staged->contains(std::string(kAgentManifest));
  // The generated manifest joins the staging map before writing starts, so it is written, hashed
  // and recorded like the plugin's own files.
  if (generate) {
    auto generated = agent_manifest(codex->second.content);
    if (!generated) return failure(std::move(generated.error()));
    (*staged)[std::string(kAgentManifest)] = StagedFile{std::move(*generated), 0644};
  }

  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return failure("创建插件目录失败: " + ec.message());
  // mkdir fails when the folder already exists, whereas create_directories would accept it. That
  // keeps an extraction from mixing its files into an earlier installation.
  if (::mkdir(destination.c_str(), 0755) != 0)
    return failure("创建插件目录失败: " + util::last_system_error().message());

  std::vector<PluginOwnedFile> records;
  for (const auto& [path, file] : *staged) {
    fs::path target = destination / path;
    const bool generated = generate && path == kAgentManifest;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return failure((generated ? "创建 Agent 插件兼容目录失败: " : "创建插件目录失败: ") + ec.message());
    if (auto written = util::write_new_file(target, file.content, file.mode); !written)
      return failure((generated ? "写入 Agent 插件兼容描述失败: " : "写入插件文件失败: ") + written.error());
    records.push_back({path, util::sha256_hex(file.content), file.content.size()});
  }
  return records;
}

// Checks just the listed files; others in the folder are neither read nor reported. The returned
// set holds the paths exactly as the lock spells them.
Outcome<std::set<std::string>> validate_installed_plugin_files(const fs::path& plugin_dir,
                                                               const std::vector<PluginOwnedFile>& files) {
  std::error_code ec;
  fs::path root = fs::canonical(plugin_dir, ec);
  if (ec) return failure("插件安装目录不可用: " + ec.message());
  std::set<std::string> seen;
  for (const auto& file : files) {
    if (!seen.insert(file.path).second) return failure("插件 lock 包含重复文件: " + file.path);
    // Only lowercase digits are accepted, because the comparison with the computed hash below is a
    // plain string comparison.
    bool hex = file.sha256.size() == 64 && file.sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex) return failure("插件 lock 文件哈希无效: " + file.path);
    auto relative = safe_slashed_path(file.path);
    if (!relative) return failure(std::move(relative.error()));
    // canonical follows symbolic links, so the test below judges where the file really lies, not
    // what its path says.
    fs::path resolved = fs::canonical(root / *relative, ec);
    if (ec) return failure("读取插件完整性文件失败: " + ec.message());
    // The file is inside when each component of the root matches the start of the resolved path.
    // Working by component tells /p/foo from /p/foobar, which a text prefix would not.
    auto [root_end, unused] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end()) return failure("插件文件逃逸安装目录: " + file.path);
    auto hash = util::sha256_file_hex(resolved);
    if (!hash) return failure("读取插件完整性文件失败: " + hash.error().display());
    std::uintmax_t size = fs::file_size(resolved, ec);
    if (ec) return failure("读取插件完整性文件失败: " + ec.message());
    if (size != file.bytes || *hash != file.sha256) return failure("插件文件完整性校验失败: " + file.path);
  }
  return seen;
}

}  // namespace orvane::plugin_market
