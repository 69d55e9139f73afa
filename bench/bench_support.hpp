// Small helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvane::bench {

// A new private folder under the temporary directory; the caller removes it.
inline std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace orvane::bench
