// The shared vocabulary of the managed skill store: the folders of one
// account and memory profile, the in-memory form of a skill folder, and the
// failure form of every operation, one message text. The operations are
// synchronous file-system work; callers run them on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::skills::procedural {

template <typename T>
using Outcome = std::expected<T, std::string>;

// Hands a failed step's message on as the caller's failure.
inline std::unexpected<std::string> pass(std::string& message) { return std::unexpected(std::move(message)); }

// Relative path ("/" separators) to UTF-8 text, keys in ascending byte order;
// never holds the sidecar.
using FileMap = std::map<std::string, std::string>;

struct SkillToolContext {
  // The base skill folders followed, last, by managed_skills_dir.
  std::vector<std::filesystem::path> skill_roots;
  std::filesystem::path managed_skills_dir;
  std::filesystem::path review_dir;
};

inline std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

// A message ending in ": " followed by the system's text.
inline std::unexpected<std::string> failure(std::string_view prefix, const std::error_code& ec) {
  return std::unexpected(std::string(prefix) + ec.message());
}

}  // namespace orvane::skills::procedural
