// Skills the user makes or brings: a new skill written from a name (and a
// description and instructions) into a profile's managed folder, and a skill
// folder copied in from anywhere on the disk into the installed-skills
// folder. An import lands by one rename of a staging folder that never
// replaces what is at the target, so a failed or raced import leaves nothing
// half-written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "skills/procedural/context.hpp"
#include "skills/skill_entry.hpp"

namespace orvane::skills {

inline constexpr std::size_t kMaxSkillNameChars = 80;
inline constexpr std::size_t kMaxDescriptionChars = 240;
inline constexpr std::size_t kMaxInstructionsChars = 8000;
inline constexpr std::size_t kMaxFolderNameChars = 64;
inline constexpr std::size_t kMaxSkillFiles = 512;
inline constexpr std::uint64_t kMaxSkillBytes = 20 * 1024 * 1024;

// Files copied so far and their bytes, carried through one whole copy.
struct CopyCounters {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Letters of any script and digits kept (ASCII letters lower-cased), runs
// of white space, "-" and "_" one "-", everything else dropped; no "-" at
// either end, at most 64 characters, "skill" when nothing is left.
std::string sanitize_skill_folder_name(std::string_view text);

// Trimmed, cut to `max_chars` characters, line ends made "\n".
std::string normalize_optional_text(std::string_view text, std::size_t max_chars);

procedural::Outcome<SkillSummary> create_skill_impl(const std::filesystem::path& root, std::string_view name,
                                                    std::string_view description, std::string_view instructions);

// Symbolic links and special files are passed over; the 513th regular file
// or the byte that takes the total over 20 MiB ends the copy.
procedural::Outcome<void> copy_skill_dir(const std::filesystem::path& source, const std::filesystem::path& target,
                                         CopyCounters& counters);

procedural::Outcome<SkillSummary> import_skill_from_path_impl(const std::filesystem::path& source,
                                                              const std::filesystem::path& root);

// Shared limit texts of the copy and the archive installer.
std::string too_many_files_message();
std::string too_large_message();

}  // namespace orvane::skills
