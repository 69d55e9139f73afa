// Small helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "storage/engine.hpp"

namespace orvane::bench {

// A new private folder under the temporary directory; the caller removes it.
inline std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Drops the engine and removes its folder. The write actor checkpoints and
// closes its connection on its own thread, deleting the database's side files,
// so it is closed and waited for first: a removal beside it races it.
inline void close_and_remove(std::shared_ptr<storage::StorageEngine>& engine, const std::filesystem::path& dir) {
  if (engine) engine->writer().close_and_wait(std::chrono::seconds(30));
  engine.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace orvane::bench
