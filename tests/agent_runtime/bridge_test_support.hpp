// What the bridge and sign-in helper tests share: the build's resources, the
// managed Node runtime prepared once per build from them, and small stand-in
// scripts written into a test's folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/block_on.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/test_paths.hpp"

namespace orvane::agent_runtime::testing {

namespace fs = std::filesystem;

inline fs::path build_resources() { return orvane::testing::binary_path().parent_path() / "resources"; }
inline fs::path agent_resources() { return build_resources() / "agent-runtime"; }

// One managed Node runtime for every test process of the build, prepared by
// the first that needs it and reused by the rest: preparing takes seconds
// (the archive checked and unpacked, node started), reusing a few
// milliseconds. The preparation's own file lock orders parallel processes.
inline fs::path shared_runtime_root() { return build_resources().parent_path() / "test-node-runtime"; }

// Points a data folder's runtime root at the shared one, so a service there
// prepares its runtime by reusing it.
inline void use_shared_runtime(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  fs::create_directory_symlink(shared_runtime_root(), data_dir / platform_node_runtime::kResourceFolderName);
}

// The Node executable of the managed runtime; fails the test when it cannot
// be prepared or the agent resources are missing.
inline fs::path managed_node() {
  static fs::path node = [] {
    runtime::Runtime rt(2);
    auto target = std::string(platform_node_runtime::current_platform_node_runtime_target());
    auto root = platform_node_runtime::resolve_runtime_resource_root(build_resources(), target);
    auto reuse = [&] {
      auto reused = fakes::block_on(
          rt, platform_node_runtime::reuse_platform_node_runtime_in_dirs(rt, root, shared_runtime_root(), target));
      return reused && *reused ? (*reused)->node_executable : fs::path();
    };
    if (auto node = reuse(); !node.empty()) return node;
    // Then reused once more: the first reuse records the executable's stamp,
    // the last write into the runtime's folder, before any test looks at it.
    auto prepared = fakes::block_on(
        rt, platform_node_runtime::prepare_platform_node_runtime_in_dirs(rt, root, shared_runtime_root(), target));
    return prepared ? reuse() : fs::path();
  }();
  EXPECT_FALSE(node.empty()) << "the managed Node runtime could not be prepared";
  EXPECT_TRUE(fs::exists(agent_resources() / "node_modules" / "@mariozechner" / "pi-coding-agent"))
      << "the agent's node_modules are missing; run scripts/setup-deps.sh";
  return node;
}

// Gone or a zombie: either way no longer running.
inline bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline fs::path write_script(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::create_directories(dir);
  auto path = dir / name;
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace orvane::agent_runtime::testing
