// One managed Node runtime for every test process of a build: unpacked from
// the build's resources into the build folder by the first process that needs
// it (the preparation's own file lock orders parallel ones) and found ready by
// the rest. Preparing takes seconds (the archive checked and unpacked, node
// started); reusing, milliseconds. A data folder that links to it has its
// runtime ready, so the code under test reuses it instead of unpacking again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/block_on.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "runtime/runtime.hpp"
#include "support/test_paths.hpp"

namespace orvane::testing {

inline const std::filesystem::path kSharedNodeRuntimeRoot = binary_path().parent_path() / "test-node-runtime";

// The shared runtime's Node executable; empty (and the test failed) when the
// runtime cannot be prepared.
inline const std::filesystem::path& shared_node_executable() {
  static const std::filesystem::path node = [] {
    runtime::Runtime rt(2);
    auto target = std::string(platform_node_runtime::current_platform_node_runtime_target());
    auto resources = platform_node_runtime::resolve_runtime_resource_root(binary_path().parent_path() / "resources",
                                                                          target);
    auto reuse = [&] {
      auto reused = fakes::block_on(
          rt, platform_node_runtime::reuse_platform_node_runtime_in_dirs(rt, resources, kSharedNodeRuntimeRoot, target));
      return reused && *reused ? (*reused)->node_executable : std::filesystem::path();
    };
    if (auto node = reuse(); !node.empty()) return node;
    // Then reused once: the first reuse records the executable's stamp, the
    // last write into the runtime's folder, before any test looks at it.
    auto made = fakes::block_on(
        rt, platform_node_runtime::prepare_platform_node_runtime_in_dirs(rt, resources, kSharedNodeRuntimeRoot, target));
    return made ? reuse() : std::filesystem::path();
  }();
  EXPECT_FALSE(node.empty()) << "the managed Node runtime could not be prepared; run scripts/pack-node-runtime.sh";
  return node;
}

inline const std::filesystem::path& shared_node_runtime_root() {
  (void)shared_node_executable();
  return kSharedNodeRuntimeRoot;
}

// Links the shared runtime into the data folder `data_dir` (made if missing).
inline void link_shared_node_runtime(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  std::filesystem::create_directory_symlink(shared_node_runtime_root(),
                                            data_dir / platform_node_runtime::kResourceFolderName);
}

}  // namespace orvane::testing
