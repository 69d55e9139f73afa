// The download of an official skill: the repository archive of the pinned
// commit from the GitHub REST API, held in memory within a 50 MiB cap that is
// checked on the declared length before the body and on the bytes read, and
// handed to the archive installer.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "skills/procedural/context.hpp"
#include "skills/skill_entry.hpp"

namespace orvane::skills {

inline constexpr std::size_t kMaxOfficialArchiveBytes = 50 * 1024 * 1024;

struct OfficialDownload {
  std::string api_base;
  std::chrono::milliseconds timeout{std::chrono::seconds(90)};
};

// GitHub's REST API address as the settings give it.
OfficialDownload official_download_from_env();

// Looks the skill up, downloads its archive and unpacks it on the blocking
// pool of `rt` into `root`.
runtime::Task<procedural::Outcome<SkillSummary>> install_official_skill(runtime::Runtime& rt,
                                                                        std::filesystem::path root,
                                                                        std::string skill_id,
                                                                        OfficialDownload download);

}  // namespace orvane::skills
