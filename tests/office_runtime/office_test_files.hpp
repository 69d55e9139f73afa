// Small file and process helpers shared by the Office runtime and PDF
// exporter tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "support/stand_in_processes.hpp"

namespace orvane::office_runtime::testing {

inline std::string read(const std::filesystem::path& path) { return orvane::testing::read_file(path); }
inline void write(const std::filesystem::path& path, const std::string& bytes) {
  orvane::testing::write_file(path, bytes);
}

using orvane::testing::process_alive;

// The pid a test script wrote to `path`, without its line feed.
inline std::string recorded_pid(const std::filesystem::path& path) {
  std::string pid = read(path);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  return pid;
}

}  // namespace orvane::office_runtime::testing
