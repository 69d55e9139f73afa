// What may become a path inside the managed store: folder names made safe
// from a skill name, support-file paths confined to the managed layout, and
// the paths of the review folder's files, joined from checked texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "skills/procedural/context.hpp"

namespace orvane::skills::procedural {

// 1 to 80 lower-case ASCII letters and digits in groups joined by single "-".
// A name is a safe folder name when this returns it unchanged.
Outcome<std::string> safe_folder(std::string_view name);

// Whether a folder name may be written by a restore or a skills tree: one
// that safe_folder or the library's folder-name sanitiser gives back
// unchanged (so a skill created as "数据分析" qualifies); safe_folder's
// refusal when neither does and safe_folder refuses it.
Outcome<bool> accepted_folder_name(std::string_view name);

// "SKILL.md" or a path below "references/", "templates/" or "scripts/" with
// plain components only; the untrimmed text as a path.
Outcome<std::filesystem::path> safe_file_path(std::string_view path);

// The file-map key of a checked path: every "\" becomes "/".
std::string file_key(std::string_view path);

std::filesystem::path audit_path(const std::filesystem::path& review_dir, std::string_view candidate_id,
                                 std::string_view event);
std::filesystem::path tombstone_path(const std::filesystem::path& review_dir, std::string_view folder);
std::filesystem::path candidate_path(const std::filesystem::path& review_dir, std::string_view id);
std::filesystem::path approval_transaction_path(const std::filesystem::path& review_dir, std::string_view id);
// Marks a revert between its renames; not a "json" entry, so approval
// recovery never reads it as an approval.
std::filesystem::path revert_transaction_path(const std::filesystem::path& review_dir, std::string_view id);

// The folders of one candidate's approval and revert.
std::filesystem::path rollback_point(const std::filesystem::path& review_dir, std::string_view id);
std::filesystem::path set_aside_folder(const std::filesystem::path& review_dir, std::string_view id);
std::filesystem::path staging_folder(const std::filesystem::path& managed_dir, std::string_view id);

}  // namespace orvane::skills::procedural
