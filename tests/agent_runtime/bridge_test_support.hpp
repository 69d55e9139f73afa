// What the bridge and sign-in helper tests share: the build's resources, the
// managed Node runtime prepared once per test process from them, and small
// stand-in scripts written into a test's folder.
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

// The Node executable of the managed runtime; fails the test when it cannot
// be prepared or the agent resources are missing.
inline fs::path managed_node() {
  static platform_node_runtime::testing::TempDir runtime_dir;
  static fs::path node = [] {
    runtime::Runtime rt(2);
    auto target = std::string(platform_node_runtime::current_platform_node_runtime_target());
    auto root = platform_node_runtime::resolve_runtime_resource_root(build_resources(), target);
    auto prepared = fakes::block_on(
        rt, platform_node_runtime::prepare_platform_node_runtime_in_dirs(rt, root, runtime_dir.path(), target));
    return prepared ? prepared->node_executable : fs::path();
  }();
  EXPECT_FALSE(node.empty()) << "the managed Node runtime could not be prepared";
  EXPECT_TRUE(fs::exists(agent_resources() / "node_modules" / "@mariozechner" / "pi-coding-agent"))
      << "the agent's node_modules are missing; run scripts/setup-deps.sh";
  return node;
}

inline fs::path write_script(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::create_directories(dir);
  auto path = dir / name;
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace orvane::agent_runtime::testing
