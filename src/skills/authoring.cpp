/*
 * Creates a skill folder from the user's text, or copies an existing one into a root, and returns
 * the name and description read back from disk. Both ways name the folder with
 * sanitize_skill_folder_name. Creation claims the final folder first and then writes into it.
 * Import fills a staging folder beside the target, marks its origin, reads it back and renames it,
 * and removes the staging folder when a step fails. copy_skill_dir calls itself for subfolders
 * with one shared CopyCounters, so the limits hold for the whole tree.
 */
#include "skills/authoring.hpp"

#include <sys/stat.h>

#include "chat/text.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/metadata.hpp"
#include "skills/procedural/revision.hpp"
#include "util/regex.hpp"
#include "util/system_error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::skills {

namespace fs = std::filesystem;
using procedural::failure;
using procedural::Outcome;

namespace {

constexpr std::string_view kTemplateBody =
    "## When to Use\n"
    "Use this skill when the user explicitly asks for this workflow.\n"
    "\n"
    "## Instructions\n"
    "- Clarify the input and desired output.\n"
    "- Follow the repository or workspace conventions.\n"
    "- Produce concise, verifiable results.\n";

// Letters of any script and numbers of the categories Nd, Nl and No.
bool is_kept_letter_or_number(std::string_view character) {
  // Compiled once, on the first call. If that fails, non-ASCII letters are dropped from folder
  // names.
  static const auto kPattern = util::Regex::compile(R"(^[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]$)");
  if (!kPattern) return false;
  auto found = kPattern->find(character);
  return found && found->has_value();
}

Outcome<std::string> normalize_name(std::string_view raw) {
  std::string name = chat::collapse_white_space(raw);
  if (name.empty()) return failure("技能名称不能为空。");
  if (chat::count_scalars(name) > kMaxSkillNameChars)
    return failure("技能名称不能超过 " + std::to_string(kMaxSkillNameChars) + " 个字符。");
  for (std::string_view scan = name; !scan.empty();) {
    std::size_t length = 0;
    char32_t cp = chat::decode_first(scan, length);
    // Covers U+0000 to U+001F and U+007F to U+009F. The code point is tested, not the byte, since
    // bytes 0x80 to 0x9F also occur inside the UTF-8 form of ordinary characters.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return failure("技能名称不能包含控制字符。");
    scan.remove_prefix(length);
  }
  return name;
}

void remove_tree(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Whether `inner` is `outer` or lies below it, by whole components.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Both paths are walked together, so "/a/b/c" lies within "/a/b", while "/a/bc" does not because
  // "bc" differs from "b". Links are not resolved here, so the caller passes resolved paths.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string too_many_files_message() { return "技能文件数量超过上限 " + std::to_string(kMaxSkillFiles) + "。"; }

std::string too_large_message() {
  return "技能文件总大小超过上限 " + std::to_string(kMaxSkillBytes / (1024 * 1024)) + " MB。";
}

// A "-" is added only when the output does not already end in one, so " My_Skill -- V2!" becomes
// "my-skill-v2": the "_" gives one "-", the run " -- " gives another, and the "!" is dropped.
std::string sanitize_skill_folder_name(std::string_view text) {
  std::string out;
  for (std::string_view rest = chat::trim(text); !rest.empty();) {
    std::size_t length = 0;
    char32_t cp = chat::decode_first(rest, length);
    std::string_view character = rest.substr(0, length);
    rest.remove_prefix(length);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
      else if ((c == '-' || c == '_' || chat::is_white_space(cp)) && (out.empty() || out.back() != '-')) out += '-';
    } else if (chat::is_white_space(cp)) {
      if (out.empty() || out.back() != '-') out += '-';
    } else if (util::is_valid_utf8(character) && is_kept_letter_or_number(character)) {
      out.append(character);
    }
  }
  std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "skill";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  return std::string(util::utf8_prefix(out, kMaxFolderNameChars));
}

std::string normalize_optional_text(std::string_view text, std::size_t max_chars) {
  // The cut comes before the line ends are changed, so a CR LF pair uses up two of the characters
  // allowed. A pair split by the cut still ends as "\n", because a lone CR is converted too:
  // "a\r\nb\rc" gives "a\nb\nc".
  std::string_view cut = util::utf8_prefix(chat::trim(text), max_chars);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    if (cut[i] != '\r') {
      out += cut[i];
    } else {
      out += '\n';
      if (i + 1 < cut.size() && cut[i + 1] == '\n') ++i;
    }
  }
  return out;
}

Outcome<SkillSummary> create_skill_impl(const fs::path& root, std::string_view raw_name,
                                        std::string_view raw_description, std::string_view raw_instructions) {
  auto name = normalize_name(raw_name);
  if (!name) return std::unexpected(std::move(name.error()));
  std::string description = normalize_optional_text(raw_description, kMaxDescriptionChars);
  std::string instructions = normalize_optional_text(raw_instructions, kMaxInstructionsChars);

  fs::path folder = root / sanitize_skill_folder_name(*name);
  std::string exists = "技能已存在：" + *name;
  // Different names can meet here: "My Skill" and "my_skill" both become "my-skill", and the
  // second is refused.
  if (procedural::exists_at(folder)) return failure(exists);
  std::error_code ec;
  fs::create_directories(root, ec);
  // Creating the leaf itself decides a race of two creations of one folder.
  if (!ec && !fs::create_directory(folder, ec) && !ec) return failure(exists);
  if (ec) return failure("创建技能目录失败: ", ec);

  std::string body = instructions.empty() ? std::string(kTemplateBody)
                                          : "## When to Use\nUse this skill when the user asks for: " + description +
                                                "\n\n## Instructions\n" + instructions + "\n";
  std::string text = procedural::skill_md(*name, description, body);
  if (auto written = procedural::write_new_file(folder / "SKILL.md", text))
    return failure("写入 SKILL.md 失败: ", written);
  if (auto marked = procedural::write_origin_metadata(folder, procedural::SkillOrigin::UserCreated); !marked)
    return std::unexpected(std::move(marked.error()));
  auto entry = skill_entry_from_dir(folder);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return SkillSummary{std::move(entry->name), std::move(entry->description)};
}

Outcome<void> copy_skill_dir(const fs::path& source, const fs::path& target, CopyCounters& counters) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return failure("创建技能目录失败: ", ec);
  fs::directory_iterator it(source, ec);
  if (ec) return failure("读取技能目录失败: ", ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure("读取技能目录失败: ", ec);
    const fs::path& from = it->path();
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder or file matches neither branch below;
    // following it could bring in files from outside the source.
    if (::lstat(from.c_str(), &info) != 0)
      return failure("读取技能文件失败: ", util::last_system_error());
    fs::path to = target / from.filename();
    if (S_ISDIR(info.st_mode)) {
      if (auto copied = copy_skill_dir(from, to, counters); !copied) return copied;
    } else if (S_ISREG(info.st_mode)) {
      ++counters.files;
      auto size = static_cast<std::uint64_t>(info.st_size);
      // Stops at UINT64_MAX instead of wrapping round to a small sum that would pass the limit.
      counters.bytes = counters.bytes > UINT64_MAX - size ? UINT64_MAX : counters.bytes + size;
      if (counters.files > kMaxSkillFiles) return failure(too_many_files_message());
      if (counters.bytes > kMaxSkillBytes) return failure(too_large_message());
      fs::copy_file(from, to, fs::copy_options::none, ec);
      if (ec) return failure("复制技能文件失败: ", ec);
    }
    // Links and special files are not part of a copied skill.
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and the error shows only here.
  if (ec) return failure("读取技能目录失败: ", ec);
  return {};
}

Outcome<SkillSummary> import_skill_from_path_impl(const fs::path& source_path, const fs::path& root) {
  std::error_code ec;
  // canonical needs an existing path and resolves links, so the folder name and the overlap check
  // use the real location.
  fs::path source = fs::canonical(source_path, ec);
  if (ec) return failure("技能来源不可用: ", ec);
  if (!fs::is_directory(source, ec)) return failure("请选择包含 SKILL.md 的技能文件夹。");
  auto entry = skill_entry_from_dir(source);
  if (!entry) return std::unexpected(std::move(entry.error()));

  std::string last = source.filename().string();
  std::string folder = sanitize_skill_folder_name(util::is_valid_utf8(last) ? last : entry->name);
  fs::create_directories(root, ec);
  if (ec) return failure("创建技能根目录失败: ", ec);
  // Root exists by now, so its links are resolved too; lies_within compares components and would
  // miss an overlap spelled through a link.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return failure("创建技能根目录失败: ", ec);

  fs::path target = real_root / folder;
  // Tries "notes", then "notes-1" to "notes-999", and gives up when all 1000 are taken.
  for (int n = 1; procedural::exists_at(target); ++n) {
    if (n > 999) return failure("无法生成不冲突的技能目录。");
    target = real_root / (folder + "-" + std::to_string(n));
  }
  // A target below the source would make the copy walk into its own output, for example when the
  // source is the parent of root.
  if (lies_within(target, source) || lies_within(source, target)) return failure("技能来源不能位于目标技能目录内。");

  // Lying in the same folder as the target lets the last step be a plain rename, and the UUID
  // keeps parallel imports apart.
  fs::path staging = real_root / (".installing-import-" + util::new_uuid_v4());
  auto staged = [&]() -> Outcome<SkillSummary> {
    CopyCounters counters;
    if (auto copied = copy_skill_dir(source, staging, counters); !copied) return std::unexpected(copied.error());
    if (auto marked = procedural::write_origin_metadata(staging, procedural::SkillOrigin::ExternalInstalled); !marked)
      return std::unexpected(marked.error());
    auto read_back = skill_entry_from_dir(staging);
    if (!read_back) return std::unexpected(read_back.error());
    // The target was free when its name was picked but may have been taken since; the rename then
    // fails instead of replacing it.
    if (auto moved = procedural::rename_noreplace(staging, target)) return failure("提交技能导入失败: ", moved);
    return SkillSummary{std::move(read_back->name), std::move(read_back->description)};
  }();
  if (!staged) remove_tree(staging);
  return staged;
}

}  // namespace orvane::skills
