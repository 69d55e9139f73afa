// Hermes export and import of one scope. The export renders the active
// entries and writes both files through temporary siblings only after it has
// made sure the skills tree can be written too, so a refused export changes
// nothing. The import turns every line the scope does not hold yet for its
// kind, and that the files did not give before, into a pending entry, in
// batches of at most 100, so an import cut short completes when run again.
#include "memory/hermes.hpp"

#include <set>
#include <utility>

#include "auth/unicode_text.hpp"
#include "memory/core.hpp"
#include "memory/files.hpp"
#include "memory/screening.hpp"
#include "memory/skill_steps.hpp"
#include "skills/procedural/skills_tree.hpp"
#include "storage/sqlite.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// There is no filter on status, so an entry still pending from an earlier import counts as held
// and its line is not imported twice.
constexpr std::string_view kKindHashesSql =
    "SELECT kind, content_hash FROM memory_v2_entries WHERE account_id=? AND profile_id=?";

using KindHash = std::pair<std::string, std::string>;

// A NULL in either column fails the whole read. Passing over the row instead would lose its hash
// and let the same line in again.
Result<KindHash> kind_hash_from_row(const storage::sqlite::Statement& row) {
  if (row.column_is_null(0) || row.column_is_null(1))
    return fail(OrvaneError::storage(20, "Invalid column type Null in memory_v2_entries"));
  return KindHash{row.column_text(0), row.column_text(1)};
}

// Keeps the order of the entries it is given. The line feed goes before every bullet except the
// first, so "a" and "b" give "- a\n- b", and a kind without entries gives an empty string.
std::string bullet_list(const std::vector<MemoryEntry>& entries, MemoryKind kind) {
  std::string out;
  for (const auto& entry : entries) {
    if (entry.kind != kind) continue;
    if (!out.empty()) out += '\n';
    out += "- " + entry.content;
  }
  return out;
}

// The hash the batch will store: of the screened text when it passes, so a
// redacted line is found again; of the line itself otherwise (the batch then
// reports the screening failure).
std::string stored_hash(const std::string& line) {
  auto screened = scan_and_redact(line);
  return content_hash(screened ? screened->content : line);
}

// One invalid byte sequence refuses the whole file; its valid lines are not imported on their own.
Result<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return text;
  if (!util::is_valid_utf8(*text))
    return fail(OrvaneError::io(std::make_error_code(std::errc::illegal_byte_sequence), path.string()));
  return text;
}

}  // namespace

// Boost.Describe sees the members named here and no others, so a new field has to be added to this
// list as well as to the struct.
BOOST_DESCRIBE_STRUCT(HermesExportBundle, (),
                      (format_version, profile_id, user_md, memory_md, skills_count, exported_at))

void to_json(nlohmann::ordered_json& j, const HermesExportBundle& b) { util::write_record(j, b); }

// For "- a\r\n\n- - b" the first line loses its CR and marker and gives "a", the empty line is
// dropped, and the last gives "- b", since one marker is removed and no more. The results are
// copies and do not point into the text.
std::vector<std::string> hermes_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no line feed. Without the npos case, end + 1 would wrap to 0, the
    // text would never shrink and the loop would not end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming before the marker test lets an indented bullet lose its marker too; the second trim
    // removes extra spaces after it, so "  -   x" gives "x".
    line = auth::trim_white_space(line);
    if (line.starts_with("- ")) line = auth::trim_white_space(line.substr(2));
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Renders the bundle in memory and touches no file; skills_count stays 0 here. The count in the
// audit row covers the active entries listed, before they are split by kind.
runtime::Task<Result<HermesExportBundle>> MemoryCore::export_hermes_scoped(Scope account, Scope profile) const {
  HermesExportBundle bundle;
  const std::string account_id = normalize_account(account);
  bundle.profile_id = normalize_profile(profile);
  MemoryEntryFilter filter;
  filter.account_id = account_id;
  filter.profile_id = bundle.profile_id;
  filter.status = MemoryStatus::Active;
  auto listed = co_await list_entries(std::move(filter));
  if (!listed) co_return fail(std::move(listed.error()));
  json detail = {{"profileId", bundle.profile_id}, {"count", listed->size()}};
  // The audit row comes before the rendering, so when it cannot be written the caller gets no
  // memories.
  auto audited = co_await audit("memory.v2.exported", std::move(detail));
  if (!audited) co_return fail(std::move(audited.error()));
  bundle.user_md = bullet_list(*listed, MemoryKind::User);
  bundle.memory_md = bullet_list(*listed, MemoryKind::Memory);
  bundle.exported_at = now_sqlite();
  co_return bundle;
}

runtime::Task<Result<HermesExportBundle>> MemoryCore::export_hermes_to_dir(runtime::Runtime& rt, Scope account,
                                                                           Scope profile, fs::path dir) const {
  auto bundle = co_await export_hermes_scoped(account, profile);
  if (!bundle) co_return fail(std::move(bundle.error()));
  const std::string account_id = normalize_account(account);
  auto context = co_await skill_context_for_scope(account_id, bundle->profile_id);
  // Without a skill context the export goes on with the two lists alone, and skills_count stays 0.
  if (context) {
    // Must stay ahead of create_folder and both writes; checked later, a refusal would leave new
    // lists in a folder whose skills could not be exported.
    if (auto free = skills::procedural::check_skills_export_target(dir); !free)
      co_return fail(OrvaneError::invalid_input(std::move(free.error())));
  }
  auto made = co_await create_folder(rt, dir);
  if (!made) co_return fail(std::move(made.error()));
  if (auto written = write_text_file(dir / "USER.md", bundle->user_md); !written)
    co_return fail(std::move(written.error()));
  if (auto written = write_text_file(dir / "MEMORY.md", bundle->memory_md); !written)
    co_return fail(std::move(written.error()));
  if (context) {
    auto exported = co_await export_skills(rt, std::move(*context), dir);
    if (!exported) co_return fail(std::move(exported.error()));
    bundle->skills_count = *exported;
  }
  // Built after the skills export so that it holds the final count. A folder export leaves two
  // audit rows, this one and the one from export_hermes_scoped.
  json detail = {{"profileId", bundle->profile_id}, {"skillsCount", bundle->skills_count}};
  auto audited = co_await audit("memory.v2.hermes_files_exported", std::move(detail));
  if (!audited) co_return fail(std::move(audited.error()));
  co_return std::move(*bundle);
}

// Loads the kind and hash of what the scope holds, then collects the lines whose pair is new.
// Nothing is written until both texts have been gone through and the list is handed to
// apply_creates.
runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::import_hermes(Scope account, Scope profile,
                                                                          std::string user_md,
                                                                          std::string memory_md) const {
  const std::string account_id = normalize_account(account);
  const std::string profile_id = normalize_profile(profile);
  auto pool = pool_;
  std::vector<json> scope = {account_id, profile_id};
  auto held = co_await read_all<KindHash>(pool, kKindHashesSql, std::move(scope), kind_hash_from_row);
  if (!held) co_return fail(std::move(held.error()));
  std::set<KindHash> skip(held->begin(), held->end());

  std::vector<MemoryEntryInput> creates;
  // The pointers avoid copying the texts. They stay valid because by-value parameters live in the
  // coroutine frame until it ends.
  const std::pair<const std::string*, MemoryKind> files[] = {{&user_md, MemoryKind::User},
                                                             {&memory_md, MemoryKind::Memory}};
  for (const auto& file : files) {
    const MemoryKind kind = file.second;
    for (auto& line : hermes_lines(*file.first)) {
      // One set answers both questions, since a failed insert means the pair is stored already or
      // came earlier in the files. With "a" stored as a user entry, a USER.md of "a", "b", "b"
      // creates one "b". The kind is part of the pair, so the same line in both files gives two
      // entries. The hash must be taken before the line is moved below.
      if (!skip.emplace(std::string(kind.name()), stored_hash(line)).second) continue;
      MemoryEntryInput input;
      input.content = std::move(line);
      input.kind = kind;
      input.status = MemoryStatus::Pending;
      input.confidence = 100;
      input.surface = "desktop";
      input.provenance = "hermes_import";
      creates.push_back(std::move(input));
    }
  }
  co_return co_await apply_creates(account_id, profile_id, std::move(creates));
}

runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::import_hermes_from_dir(runtime::Runtime& rt,
                                                                                   Scope account, Scope profile,
                                                                                   fs::path dir) const {
  // Both files are read and checked before anything is created, so a missing or invalid MEMORY.md
  // stops the import with no entry stored.
  auto user_md = read_utf8_file(dir / "USER.md");
  if (!user_md) co_return fail(std::move(user_md.error()));
  auto memory_md = read_utf8_file(dir / "MEMORY.md");
  if (!memory_md) co_return fail(std::move(memory_md.error()));
  const std::string account_id = normalize_account(account);
  const std::string profile_id = normalize_profile(profile);
  auto created = co_await import_hermes(account_id, profile_id, std::move(*user_md), std::move(*memory_md));
  if (!created) co_return fail(std::move(created.error()));
  auto context = co_await skill_context_for_scope(account_id, profile_id);
  // The entries are stored by now, so an error from the skills is returned although they remain;
  // running the import again skips the lines already held. Without a skill context neither the
  // skills nor their audit row are attempted.
  if (context) {
    auto imported = co_await import_skills(rt, std::move(*context), dir);
    if (!imported) co_return fail(std::move(imported.error()));
    json detail = {{"candidateCount", *imported}};
    auto audited = co_await audit("memory.v2.hermes_skills_imported", std::move(detail));
    if (!audited) co_return fail(std::move(audited.error()));
  }
  co_return std::move(*created);
}

}  // namespace orvane::memory
