// The skill library's work for backups and Hermes exchanges, run on the
// blocking pool while the memory task waits. A failure text of the library
// becomes invalid input; a task that cannot finish becomes internal, its text
// after the step's own prefix.
#pragma once

#include <filesystem>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "skills/procedural/backup.hpp"
#include "skills/procedural/context.hpp"

namespace orvane::memory {

using skills::procedural::SkillBackupBundle;
using skills::procedural::SkillToolContext;

runtime::Task<Result<SkillBackupBundle>> backup_skills(runtime::Runtime& rt, SkillToolContext context);
runtime::Task<Result<std::size_t>> restore_skills(runtime::Runtime& rt, SkillToolContext context,
                                                  SkillBackupBundle bundle);
runtime::Task<Result<std::size_t>> export_skills(runtime::Runtime& rt, SkillToolContext context,
                                                 std::filesystem::path dir);
// The number of candidates created or found again.
runtime::Task<Result<std::size_t>> import_skills(runtime::Runtime& rt, SkillToolContext context,
                                                 std::filesystem::path dir);
// Creates the folder with its parents, each new one private (0700); any
// failure is an I/O error.
runtime::Task<Result<void>> create_folder(runtime::Runtime& rt, std::filesystem::path dir);

}  // namespace orvane::memory
