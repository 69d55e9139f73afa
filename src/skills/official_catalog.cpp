/*
 * Holds a fixed catalog of skills pinned to repository commits and installs one from a
 * gzip-compressed tar archive held in memory. A catalog row names its source by id, and
 * official_skill_source joins the two. install_official_skill_archive makes a staging folder under
 * root and unpack_into fills it: only entries at or below the row's path are written, then origin
 * and provenance are added, and a rename that replaces nothing puts the folder in place.
 * has_matching_official_provenance compares that provenance file with the tables, both for the
 * listing and for a repeated install.
 */
#include "skills/official_catalog.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "skills/authoring.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/metadata.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/system_error.hpp"
#include "util/uuid.hpp"

namespace orvane::skills {

namespace fs = std::filesystem;
using procedural::failure;
using procedural::Outcome;

namespace {

// The commit takes part in the provenance check: after a change here, folders installed from the
// earlier commit no longer count as installed, and a new install is refused while they stand at
// the target.
constexpr std::array<OfficialSkillSource, 3> kSources{{
    {"skywork", "Skywork Skills", "SkyworkAI/Skywork-Skills", "MIT", "c8c6aeb742c3d6a2b728992142796702464b6fce", 185},
    {"claude-office", "Claude Office Skills", "claude-office-skills/skills", "MIT",
     "9c4c7d5cd2813a8936bf2c9fdb174ea883b85a11", 276},
    {"anthropic", "Anthropic Skills", "anthropics/skills", "NOASSERTION", "9d2f1ae187231d8199c64b5b762e1bdf2244733d",
     158960},
}};

// The fifth value must be the id of a row in kSources, or the listing leaves the row out. The last
// two are the path inside the repository and the folder below root, which can differ, as in
// "skills/docx" and "anthropic-docx". The array size has to follow the number of rows, since a
// larger one adds empty rows without a compile error.
constexpr std::array<OfficialSkillDefinition, 23> kCatalog{{
    {"skywork-doc", "Skywork Document", "生成专业文档、PDF、HTML 和 Markdown，并可结合公开搜索补充资料。", "document",
     "skywork", "skywork-doc", "skywork-doc"},
    {"skywork-ppt", "Skywork PPT", "从主题生成 PPT、模仿已有 PPT 风格，或按自然语言编辑演示文稿。", "presentation",
     "skywork", "skywork-ppt", "skywork-ppt"},
    {"skywork-excel", "Skywork Excel", "创建 Excel 文件、公式、图表，分析已有表格并生成 HTML 分析报告。",
     "spreadsheet", "skywork", "skywork-excel", "skywork-excel"},
    {"skywork-search", "Skywork Search", "面向研究、事实核查和内容生成的实时公开搜索 Skill。", "research", "skywork",
     "skywork-search", "skywork-search"},
    {"meeting-notes", "Meeting Notes", "整理会议纪要、行动项和后续跟进。", "meeting", "claude-office", "meeting-notes",
     "meeting-notes"},
    {"weekly-report", "Weekly Report", "汇总周报、进展、风险和下周计划。", "report", "claude-office", "weekly-report",
     "weekly-report"},
    {"report-generator", "Report Generator", "按需求生成结构化工作报告和业务报告。", "report", "claude-office",
     "report-generator", "report-generator"},
    {"data-analysis", "Data Analysis", "分析上传数据，提炼结论并生成可读解释。", "analysis", "claude-office",
     "data-analysis", "data-analysis"},
    {"deep-research", "Deep Research", "对复杂问题做多来源调研并输出研究报告。", "research", "claude-office",
     "deep-research", "deep-research"},
    {"excel-automation", "Excel Automation", "自动化 Excel 清洗、处理、汇总和报表任务。", "spreadsheet",
     "claude-office", "excel-automation", "excel-automation"},
    {"xlsx-manipulation", "XLSX Manipulation", "读取、修改和生成 XLSX 工作簿。", "spreadsheet", "claude-office",
     "xlsx-manipulation", "xlsx-manipulation"},
    {"pptx-manipulation", "PPTX Manipulation", "创建、编辑和整理 PowerPoint 文件。", "presentation", "claude-office",
     "pptx-manipulation", "pptx-manipulation"},
    {"docx-manipulation", "DOCX Manipulation", "创建、编辑和整理 Word 文档。", "document", "claude-office",
     "docx-manipulation", "docx-manipulation"},
    {"pdf-extraction", "PDF Extraction", "从 PDF 提取文本、表格和关键内容。", "pdf", "claude-office", "pdf-extraction",
     "pdf-extraction"},
    {"pdf-ocr", "PDF OCR", "处理扫描件和图片型 PDF 的文字识别。", "ocr", "claude-office", "pdf-ocr", "pdf-ocr"},
    {"office-to-md", "Office to Markdown", "将 Office/PDF 内容转换为 Markdown 供后续处理。", "conversion",
     "claude-office", "office-to-md", "office-to-md"},
    {"md-to-office", "Markdown to Office", "将 Markdown 内容整理成 Office 文档或演示材料。", "conversion",
     "claude-office", "md-to-office", "md-to-office"},
    {"batch-convert", "Batch Convert", "批量转换文档格式。", "batch", "claude-office", "batch-convert", "batch-convert"},
    {"file-organizer", "File Organizer", "批量整理、分类和重命名文件。", "batch", "claude-office", "file-organizer",
     "file-organizer"},
    {"anthropic-docx", "DOCX", "Anthropic 官方 Word 文档处理 Skill。", "document", "anthropic", "skills/docx",
     "anthropic-docx"},
    {"anthropic-pptx", "PPTX", "Anthropic 官方 PowerPoint 处理 Skill。", "presentation", "anthropic", "skills/pptx",
     "anthropic-pptx"},
    {"anthropic-xlsx", "XLSX", "Anthropic 官方 Excel 处理 Skill。", "spreadsheet", "anthropic", "skills/xlsx",
     "anthropic-xlsx"},
    {"anthropic-pdf", "PDF", "Anthropic 官方 PDF 处理 Skill。", "pdf", "anthropic", "skills/pdf", "anthropic-pdf"},
}};

constexpr std::size_t kReadBuffer = 32 * 1024;

std::string repository_url(const OfficialSkillSource& source) {
  std::string url(kGithubWebBase);
  url += '/';
  url += source.repository;
  return url;
}

// The non-empty components of an archive path; `rooted` when it began with "/".
std::vector<std::string_view> components(std::string_view path, bool& rooted) {
  // Empty parts vanish, so "a//b/" gives "a" and "b", while "." and ".." are kept for the caller
  // to judge. The views point into the text of `path`, which must outlive them.
  rooted = path.starts_with('/');
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Hands the archive to libarchive in pieces of at most 32 KiB.
struct MemorySource {
  std::string_view bytes;
  std::size_t offset = 0;
  std::array<char, kReadBuffer> buffer{};
};

// libarchive calls this when it needs input. A piece stays valid until the next call reuses the
// buffer, and a result of 0 means the end of input: 70000 bytes arrive as 32768, 32768, 4464 and
// then 0.
la_ssize_t read_piece(archive*, void* data, const void** out) {
  auto* source = static_cast<MemorySource*>(data);
  std::size_t n = std::min(kReadBuffer, source->bytes.size() - source->offset);
  std::copy_n(source->bytes.data() + source->offset, n, source->buffer.data());
  source->offset += n;
  *out = source->buffer.data();
  return static_cast<la_ssize_t>(n);
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

Outcome<void> write_entry_file(archive* a, const fs::path& target, mode_t mode) {
  // O_TRUNC lets a path that occurs twice in the archive end with the later content, and
  // O_NOFOLLOW refuses a link as the last component. The mode takes effect only when the file is
  // created, less the umask.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failure("写入技能文件失败: ", util::last_system_error());
  std::array<char, kReadBuffer> buffer{};
  while (true) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return failure("写入技能文件失败: " + archive_text(a));
    }
    // write may take fewer bytes than asked: if it takes 20000 of 32768, the next round sends the
    // other 12768.
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        // Saved before close, which can overwrite errno.
        std::error_code ec = util::last_system_error();
        ::close(fd);
        return failure("写入技能文件失败: ", ec);
      }
      done += w;
    }
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return failure("写入技能文件失败: ", util::last_system_error());
  return {};
}

// Steps 4 to 9 of an installation into a fresh staging folder.
Outcome<SkillSummary> unpack_into(const fs::path& staging, const fs::path& target, const OfficialSkillDefinition& row,
                                  std::string_view bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // libarchive keeps this pointer and hands it to read_piece on later calls, so the object must
  // stay at one address while entries are read.
  auto source = std::make_unique<MemorySource>();
  source->bytes = bytes;
  if (archive_read_open(a, source.get(), nullptr, &read_piece, nullptr) != ARCHIVE_OK)
    return failure("读取官方技能包失败: " + archive_text(a));

  bool unused = false;
  // Compared part by part, so the row path "skills/docx" does not take in "skills/docx-old".
  const auto prefix = components(row.path, unused);
  bool started = false;  // a first header was read
  bool found = false;
  std::size_t files = 0;
  std::uint64_t total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable header; other results end the installation.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return failure((started ? "读取官方技能条目失败: " : "读取官方技能包失败: ") + archive_text(a));
    started = true;
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return failure("读取官方技能路径失败: " + archive_text(a));
    std::string full = raw;
    bool rooted = false;
    auto parts = components(full, rooted);
    if (rooted || parts.empty() || parts[0] == "." || parts[0] == "..") continue;
    // The first part is the archive's own top folder, whatever its name: "top/skills/docx/a/b.md"
    // loses "top", matches the row path "skills/docx" and leaves "a/b.md" as the relative path.
    parts.erase(parts.begin());
    if (parts.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) continue;

    fs::path relative;
    for (auto part = parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()); part != parts.end(); ++part) {
      if (*part == ".") continue;
      // Below the row's path a ".." ends the whole installation, since it could lead out of
      // staging.
      if (*part == "..") return failure("官方技能包包含不安全路径：" + full);
      relative /= std::string(*part);
    }
    fs::path destination = relative.empty() ? staging : staging / relative;
    std::error_code ec;
    auto type = archive_entry_filetype(entry);
    // The skill's own folder comes here with an empty `relative` and maps to staging itself.
    // libarchive reports a hard link through its link target, not through a file type of its own,
    // hence the second test.
    if (type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) {
      fs::create_directories(destination, ec);
      if (ec) return failure("创建技能目录失败: ", ec);
      found = true;
      continue;
    }
    // An empty `relative` here means that the row's path is itself a file. Links and special files
    // below the path stop the installation, whereas copy_skill_dir passes over them.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr || relative.empty())
      return failure("官方技能包包含不支持的文件类型：" + full);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
      // Stops at UINT64_MAX so that huge declared sizes cannot wrap to a small total.
      total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    }
    // Runs before the file is written and counted: 512 files pass and the 513th is refused, as is
    // a total one byte over 20971520.
    if (files == kMaxSkillFiles) return failure(too_many_files_message());
    if (total > kMaxSkillBytes) return failure(too_large_message());
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return failure("创建技能目录失败: ", ec);
    // The mask drops write access for group and others and the set-id bits but keeps execute bits:
    // 0775 becomes 0755 and 0666 becomes 0644.
    if (auto written = write_entry_file(a, destination, archive_entry_perm(entry) & 0755); !written)
      return std::unexpected(written.error());
    ++files;
    found = true;
  }
  if (!found) return failure("官方技能包中没有找到目录：" + std::string(row.path));

  auto entry = skill_entry_from_dir(staging);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Only an early answer: the target may still appear after this test, and the rename below
  // settles that case.
  if (procedural::exists_at(target)) return failure("技能已存在：" + std::string(row.folder));
  if (auto marked = procedural::write_origin_metadata(staging, procedural::SkillOrigin::Official); !marked)
    return std::unexpected(std::move(marked.error()));
  const OfficialSkillSource* src = official_skill_source(row.source);
  if (src == nullptr) return failure("官方技能来源缺失：" + std::string(row.source));
  std::string text;
  try {
    text = provenance_text({std::string(row.id), std::string(src->repository), std::string(src->commit),
                            std::string(row.path)});
  } catch (const std::exception& e) {
    return failure("序列化官方技能来源失败: " + util::parse_error_text(e));
  }
  // Written before the rename, so a folder put at the target here carries its provenance from the
  // start.
  if (auto written = procedural::write_new_file(staging / std::string(kProvenanceFile), text))
    return failure("写入官方技能来源失败: ", written);
  if (auto moved = procedural::rename_noreplace(staging, target)) return failure("安装技能失败: ", moved);
  return SkillSummary{std::move(entry->name), std::move(entry->description)};
}

}  // namespace

// Boost.Describe needs this in the namespace of the struct, and a new member has to be added to
// the list to become part of the description.
BOOST_DESCRIBE_STRUCT(OfficialSkillProvenance, (), (skill_id, repository, commit, path))

const OfficialSkillDefinition* find_official_skill(std::string_view id) {
  auto it = std::find_if(kCatalog.begin(), kCatalog.end(), [&](const auto& row) { return row.id == id; });
  // The pointer refers to a constexpr table and stays valid for the whole run; null means an
  // unknown id.
  return it == kCatalog.end() ? nullptr : &*it;
}

const OfficialSkillSource* official_skill_source(std::string_view id) {
  auto it = std::find_if(kSources.begin(), kSources.end(), [&](const auto& s) { return s.id == id; });
  return it == kSources.end() ? nullptr : &*it;
}

std::vector<OfficialSkillCatalogItem> official_skill_catalog(const fs::path& root) {
  std::vector<OfficialSkillCatalogItem> out;
  for (const auto& row : kCatalog) {
    const OfficialSkillSource* source = official_skill_source(row.source);
    if (source == nullptr) continue;
    // The installed flag is worked out from disk on each call, by the provenance file and not by
    // the mere presence of the folder.
    out.push_back({&row, source, has_matching_official_provenance(root / std::string(row.folder), row, *source)});
  }
  return out;
}

bool has_matching_official_provenance(const fs::path& folder, const OfficialSkillDefinition& row,
                                      const OfficialSkillSource& source) {
  // A missing or unreadable file, text that does not parse and a record that cannot be read all
  // give false, just like a mismatch, so callers cannot tell these cases apart.
  auto text = procedural::read_file(folder / std::string(kProvenanceFile));
  if (!text) return false;
  auto parsed = util::parse_strict(*text);
  if (!parsed) return false;
  auto read = util::read_record<OfficialSkillProvenance>(*parsed, {.expected = "struct OfficialSkillProvenance"});
  return read && read->skill_id == row.id && read->repository == source.repository && read->commit == source.commit &&
         read->path == row.path;
}

std::string provenance_text(const OfficialSkillProvenance& provenance) { return util::record_json(provenance).dump(2); }

nlohmann::ordered_json to_json(const OfficialSkillSource& source) {
  nlohmann::ordered_json out;
  out["id"] = source.id;
  out["name"] = source.name;
  out["repository"] = source.repository;
  out["url"] = repository_url(source);
  out["license"] = source.license;
  out["stars"] = source.stars;
  out["commit"] = source.commit;
  out["commitUrl"] = repository_url(source) + "/commit/" + std::string(source.commit);
  return out;
}

nlohmann::ordered_json to_json(const OfficialSkillCatalogItem& item) {
  nlohmann::ordered_json out;
  out["id"] = item.row->id;
  out["name"] = item.row->name;
  out["description"] = item.row->description;
  out["category"] = item.row->category;
  out["path"] = item.row->path;
  out["installed"] = item.installed;
  out["source"] = to_json(*item.source);
  return out;
}

Outcome<SkillSummary> install_official_skill_archive(const fs::path& root, const OfficialSkillDefinition& row,
                                                     std::string_view archive) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failure("创建技能根目录失败: ", ec);
  fs::path target = root / std::string(row.folder);
  // A repeated install leaves the target as it is: a folder with matching provenance is read and
  // returned without opening the archive, and any other folder is refused, not replaced.
  if (procedural::exists_at(target)) {
    const OfficialSkillSource* source = official_skill_source(row.source);
    if (source == nullptr) return failure("官方技能来源缺失：" + std::string(row.source));
    if (!has_matching_official_provenance(target, row, *source))
      return failure("目标目录 " + std::string(row.folder) + " 已存在，但来源或固定 commit 不匹配；拒绝把它冒充为官方技能。");
    auto entry = skill_entry_from_dir(target);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return SkillSummary{std::move(entry->name), std::move(entry->description)};
  }
  // The UUID keeps parallel installs of one skill apart, and lying beside the target lets the last
  // step be a rename.
  fs::path staging = root / (".installing-" + std::string(row.id) + "-" + util::new_uuid_v4());
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return failure("创建技能临时目录失败: ", ec);
  auto installed = unpack_into(staging, target, row, archive);
  // After a success staging has become the target, so there is nothing to remove. After a failure
  // the first error is returned and one from the clean-up is dropped.
  if (!installed) fs::remove_all(staging, ec);
  return installed;
}

}  // namespace orvane::skills
