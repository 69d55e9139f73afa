// Helpers of the skill tests: a temporary profile (base root, managed skills
// folder, review folder) on disk, file writers, and unwrapping of outcomes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "skills/procedural/context.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::skills::testing {

namespace fs = std::filesystem;

using orvane::testing::read_file;
using orvane::testing::write_file;

// Sets the modification time `age` into the past.
inline void age_file(const fs::path& path, std::chrono::seconds age) {
  auto then = std::chrono::system_clock::now() - age;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::string skill_text(std::string_view name, std::string_view description = "d",
                              std::string_view body = "Body.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
         std::string(body) + "\n";
}

class SkillDirs : public ::testing::Test {
 public:
  SkillDirs() {
    context_.skill_roots = {root_ / "base", root_ / "managed"};
    context_.managed_skills_dir = root_ / "managed";
    context_.review_dir = root_ / "review";
  }

  const fs::path& base() const { return context_.skill_roots.front(); }
  const fs::path& managed() const { return context_.managed_skills_dir; }
  const fs::path& review() const { return context_.review_dir; }

  // A managed skill folder holding "SKILL.md" and the given extra files.
  fs::path managed_skill(std::string_view folder, std::string_view name,
                         std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
    fs::path dir = managed() / std::string(folder);
    write_file(dir / "SKILL.md", skill_text(name));
    for (const auto& [path, text] : extra) write_file(dir / path, text);
    return dir;
  }

  orvane::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  procedural::SkillToolContext context_;
};

}  // namespace orvane::skills::testing

// Unwraps an outcome or fails the test with its message.
#define ASSERT_OK(outcome) ASSERT_TRUE(outcome) << (outcome).error()
