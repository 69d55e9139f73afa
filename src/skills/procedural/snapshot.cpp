/*
 * Reads skill folders into in-memory file maps, writes such maps back to disk, and finds skills
 * across an ordered list of root folders. Discovery first scans the roots, keeping one path per
 * folder name, then reads each kept path through snapshot_dir and drops it when its map has no
 * "SKILL.md". Lookup uses that discovery to turn a folder or header name into a folder, which it
 * then reads again.
 */
#include "skills/procedural/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>

#include "logging/logger.hpp"
#include "skills/front_matter.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/names.hpp"
#include "util/file_read.hpp"
#include "util/system_error.hpp"
#include "util/utf8.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotLogTarget = "orvane::skills";
// The limits are inclusive: ten files of exactly 2 MiB add up to 20 MiB and pass, while one more
// non-empty file fails.
constexpr std::uint64_t kMaxFileBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 512;
constexpr std::uint64_t kMaxTotalBytes = 20 * 1024 * 1024;
constexpr std::string_view kLimitMessage = "Skill 文件数量或单文件大小超过上限。";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of `fd` in every case.
Dir open_dir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return Dir(dir);
}

// The next entry other than "." and "..", null at the end; `ec` on failure.
dirent* next_entry(DIR* dir, std::error_code& ec) {
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be cleared before each call to tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) ec = util::last_system_error();
      return nullptr;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

// One Walk is passed by reference through the whole recursion, so the limits apply to the skill as
// a whole and not to each sub-folder afresh.
struct Walk {
  FileMap files;
  std::uint64_t total = 0;
};

// Entries are examined without following links and opened relative to their
// folder, so a link swapped in after the check is never followed either.
Outcome<void> walk(int dir_fd, const fs::path& full, const std::string& relative, Walk& walk_state) {
  Dir dir = open_dir(dir_fd);
  if (!dir) return failure("读取 Skill 目录失败: ", util::last_system_error());
  int fd = ::dirfd(dir.get());
  std::error_code ec;
  while (dirent* entry = next_entry(dir.get(), ec)) {
    const char* name = entry->d_name;
    fs::path child = full / name;
    std::string child_relative = relative.empty() ? std::string(name) : relative + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure("读取 Skill 文件属性失败: ", util::last_system_error());
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return failure("读取 Skill 目录失败: ", util::last_system_error());
      if (auto inner = walk(sub, child, child_relative, walk_state); !inner) return inner;
      continue;
    }
    if (S_ISLNK(st.st_mode)) return failure("Skill 不允许符号链接：" + child.string());
    if (!S_ISREG(st.st_mode)) return failure("Skill 包含不支持的文件类型：" + child.string());

    auto size = static_cast<std::uint64_t>(st.st_size);
    // The size is checked before the file is opened, so an oversized file is refused unread. Once
    // the map holds 512 entries, the next regular file fails the walk even if it would have been
    // skipped below.
    if (size > kMaxFileBytes || walk_state.files.size() >= kMaxFiles) return failure(std::string(kLimitMessage));
    walk_state.total = size > std::numeric_limits<std::uint64_t>::max() - walk_state.total
                           ? std::numeric_limits<std::uint64_t>::max()
                           : walk_state.total + size;
    if (walk_state.total > kMaxTotalBytes) return failure("Skill 总大小超过 20 MB。");

    // This comes before the skip below, so a file with an invalid path fails the whole skill even
    // when it would not enter the map.
    if (!util::is_valid_utf8(child_relative)) return failure("Skill 路径必须是 UTF-8。");
    // The comparison is with the full relative path, so it drops only the sidecar at the top of
    // the skill; one in a sub-folder is left to safe_file_path.
    if (child_relative == ".orvane-skill.json" || !safe_file_path(child_relative)) continue;
    auto file_fd = util::open_regular_file(name, O_NOFOLLOW, fd);
    if (!file_fd) return failure("读取 Skill 文件失败: ", file_fd.error());
    auto text = util::read_and_close(*file_fd);
    if (!text) return failure("读取 Skill 文件失败: ", text.error());
    if (!util::is_valid_utf8(*text)) return failure("Skill 文件必须是 UTF-8 文本。");
    walk_state.files.insert_or_assign(file_key(child_relative), std::move(*text));
  }
  // next_entry also ends the loop when a read fails; without this check a partly listed folder
  // would pass as a complete one.
  if (ec) return failure("读取 Skill 条目失败: ", ec);
  return {};
}

struct Found {
  fs::path path;
  const fs::path* root;
};

// The folders of the roots by name, later roots winning.
Outcome<std::map<std::string, Found>> collect(std::span<const fs::path> roots) {
  std::map<std::string, Found> by_name;
  for (const auto& root : roots) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A root that cannot be opened, such as a missing one, adds no skills; an error while listing
    // an opened root fails the collection instead.
    if (fd < 0) continue;
    Dir dir = open_dir(fd);
    if (!dir) continue;
    std::error_code ec;
    while (dirent* entry = next_entry(dir.get(), ec)) {
      std::string name = entry->d_name;
      if (name.starts_with(".")) continue;  // staging folders of installs and approvals
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        continue;
      by_name.insert_or_assign(util::to_valid_utf8(name), Found{root / name, &root});
    }
    if (ec) return failure("读取 Skill 目录失败: ", ec);
  }
  return by_name;
}

// With managed null, the first unreadable folder ends the discovery. Otherwise that holds for the
// managed root alone; roots are compared as path text with links unresolved, so managed must be
// spelled as it is in roots.
Outcome<std::vector<SkillDir>> discover(std::span<const fs::path> roots, const fs::path* managed) {
  auto found = collect(roots);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<SkillDir> out;
  for (auto& [name, at] : *found) {
    auto files = snapshot_dir(at.path);
    if (!files) {
      if (!managed || *at.root == *managed) return std::unexpected(std::move(files.error()));
      logging::warn(kSnapshotLogTarget, "跳过无法读取的共享 Skill 目录",
                    {{"folder", at.path.string()}, {"error", files.error()}});
      continue;
    }
    // collect has already chosen one folder per name, so a later root's folder without this file
    // still hides an earlier root's skill. locate_skill relies on this test when it calls
    // at("SKILL.md").
    if (files->contains("SKILL.md")) out.push_back({std::move(at.path), std::move(*files)});
  }
  return out;
}

}  // namespace

SkillHeader parse_header(std::string_view text, std::string_view fallback_name) {
  FrontMatter front = read_front_matter(text);
  return {front.name.value_or(std::string(fallback_name)), front.description.value_or(""), std::move(front.body)};
}

std::string folder_name(const fs::path& folder) {
  std::string name = folder.filename().string();
  return util::is_valid_utf8(name) ? name : std::string();
}

Outcome<FileMap> snapshot_dir(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return FileMap{};
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure("读取 Skill 目录失败: ", util::last_system_error());
  Walk state;
  if (auto walked = walk(fd, folder, "", state); !walked) return std::unexpected(std::move(walked.error()));
  return std::move(state.files);
}

Outcome<void> write_snapshot(const fs::path& target, const FileMap& files) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return failure("创建 Skill staging 目录失败: ", ec);
  for (const auto& [key, text] : files) {
    auto relative = safe_file_path(key);
    if (!relative) return std::unexpected(std::move(relative.error()));
    fs::path file = target / *relative;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return failure("创建 Skill 子目录失败: ", ec);
    if (auto written = write_new_file(file, text)) return failure("写入 Skill staging 失败: ", written);
  }
  return {};
}

Outcome<std::vector<SkillDir>> discover_dirs(std::span<const fs::path> roots) { return discover(roots, nullptr); }

Outcome<std::vector<SkillDir>> discover_visible(const SkillToolContext& context) {
  return discover(context.skill_roots, &context.managed_skills_dir);
}

Outcome<SkillDir> locate_skill(const SkillToolContext& context, std::string_view skill) {
  auto found = discover_visible(context);
  if (!found) return std::unexpected(std::move(found.error()));
  struct Named {
    std::string name;
    std::string folder;
  };
  std::vector<Named> named;
  for (const auto& dir : *found) {
    std::string folder = dir.path.filename().string();
    named.push_back({parse_header(dir.files.at("SKILL.md"), folder_name(dir.path)).name, std::move(folder)});
  }
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  // Either kind of match counts, and the order by name decides. Looking up "b" with folder "b"
  // named "z" and folder "x" named "b" gives folder "x", because "b" sorts before "z".
  auto match = std::find_if(named.begin(), named.end(),
                            [&](const Named& n) { return n.folder == skill || n.name == skill; });
  if (match == named.end()) return failure("未找到 Skill：" + std::string(skill));

  // Roots run from last to first, matching the precedence in collect. The folder is read anew, so
  // a failure here is returned even for a shared root.
  for (auto root = context.skill_roots.rbegin(); root != context.skill_roots.rend(); ++root) {
    fs::path candidate = *root / match->folder;
    if (!is_folder(candidate)) continue;
    auto files = snapshot_dir(candidate);
    if (!files) return std::unexpected(std::move(files.error()));
    return SkillDir{std::move(candidate), std::move(*files)};
  }
  return failure("Skill 目录不可用：" + match->folder);
}

}  // namespace orvane::skills::procedural
