// The skill folder fingerprint: a domain text, the total size, then every
// regular file in path-component order as (relative path, 0, size, content).
// Sizes and counts are checked before any content is read.
#include <algorithm>

#include "agent_runtime/service_types.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace orvane::agent_runtime::service {

namespace fs = std::filesystem;

namespace {

// Reduces a skill folder to one SHA-256 value that depends on the path, size and content of every
// regular file in it. The walk only gathers paths and sizes; the caller sorts and sums that list,
// then streams each file into the hash. Empty folders and special files such as sockets leave no
// trace in the value. The length 29 here is 28 visible characters plus the closing zero byte,
// which a plain conversion of the literal would drop.
constexpr std::string_view kDomain{"orvane-pi-skill-directory-v1\0", 29};

struct SkillFile {
  fs::path path;
  std::uint64_t size = 0;
};

// Fixed width and lowest byte first on every machine: 258 gives 02 01 and then six zero bytes.
std::string u64_le(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Component by component, each in byte order: "a/x" before "a-b".
bool component_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

Result<std::vector<SkillFile>> list_files(const fs::path& root) {
  std::vector<SkillFile> files;
  // The order in which folders leave this stack does not affect the hash, because the caller sorts
  // the whole list.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    auto folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return fail(OrvaneError::io(ec, folder.string()));
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& entry : entries) {
      // Looks at the entry itself; a status that followed links would report the target's type and
      // let a link pass.
      auto status = fs::symlink_status(entry, ec);
      if (ec) return fail(OrvaneError::io(ec, entry.string()));
      if (fs::is_symlink(status))
        return fail(OrvaneError::security_violation("selected Skill contains a symbolic link: " + entry.string()));
      if (fs::is_directory(status)) {
        stack.push_back(entry);
      } else if (fs::is_regular_file(status)) {
        auto size = fs::file_size(entry, ec);
        if (ec) return fail(OrvaneError::io(ec, entry.string()));
        files.push_back({entry, size});
        // 512 files pass; the 513th ends the walk at once.
        if (files.size() > kSkillFileLimit)
          return fail(OrvaneError::validation("selected Skill exceeds the file count limit"));
      }
    }
  }
  return files;
}

Result<void> feed_file(util::Sha256& hash, const fs::path& path) {
  return util::read_file_chunks(path, [&](std::string_view chunk) { hash.update(chunk); });
}

}  // namespace

Result<std::string> hash_skill_directory(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / "SKILL.md", ec))
    return fail(OrvaneError::validation("selected Skill has no SKILL.md: " + folder.string()));
  // Links in the path of the chosen folder are resolved here, so only links inside it are refused.
  auto root = fs::canonical(folder, ec);
  if (ec) return fail(OrvaneError::io(ec, folder.string()));
  auto files = list_files(root);
  if (!files) return fail(files.error());
  std::sort(files->begin(), files->end(),
            [](const SkillFile& a, const SkillFile& b) { return component_less(a.path, b.path); });

  std::uint64_t total = 0;
  for (const auto& file : *files) {
    // Subtracting keeps the test free of overflow, as total never passes the limit. With
    // 20,000,000 bytes counted, 971,520 remain of 20,971,520: a file of that size passes, one byte
    // more fails.
    if (file.size > kSkillSizeLimit - total)
      return fail(OrvaneError::validation("selected Skill exceeds the size limit"));
    total += file.size;
  }

  util::Sha256 hash;
  hash.update(kDomain);
  hash.update(u64_le(total));
  for (const auto& file : *files) {
    auto relative = file.path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
      return fail(OrvaneError::security_violation("Skill file escaped its selected directory"));
    std::string text;
    for (const auto& part : relative) {
      if (!text.empty()) text += '/';
      text += util::to_valid_utf8(part.native());
    }
    hash.update(text);
    // No path holds a zero byte, so this marks where the path ends, and the size marks where the
    // content ends.
    hash.update(std::string_view("\0", 1));
    hash.update(u64_le(file.size));
    if (auto fed = feed_file(hash, file.path); !fed) return fail(fed.error());
  }
  return hash.finish_hex();
}

}  // namespace orvane::agent_runtime::service
