// Small file and process helpers shared by the Office runtime and PDF
// exporter tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/stand_in_processes.hpp"

namespace orvane::office_runtime::testing {

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using orvane::testing::process_alive;

// The pid a test script wrote to `path`, without its line feed.
inline std::string recorded_pid(const std::filesystem::path& path) {
  std::string pid = read(path);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  return pid;
}

}  // namespace orvane::office_runtime::testing
