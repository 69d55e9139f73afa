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
#include "support/node_runtime.hpp"
#include "support/stand_in_processes.hpp"
#include "support/test_paths.hpp"

namespace orvane::agent_runtime::testing {

namespace fs = std::filesystem;

using orvane::testing::build_resources;
inline fs::path agent_resources() { return build_resources() / "agent-runtime"; }

// The managed Node runtime shared by the build's test processes; fails the
// test when it cannot be prepared or the agent resources are missing.
inline fs::path managed_node() {
  const fs::path& node = orvane::testing::shared_node_executable();
  EXPECT_TRUE(fs::exists(agent_resources() / "node_modules" / "@mariozechner" / "pi-coding-agent"))
      << "the agent's node_modules are missing; run scripts/setup-deps.sh";
  return node;
}

using orvane::testing::process_alive;

inline fs::path write_script(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::create_directories(dir);
  auto path = dir / name;
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace orvane::agent_runtime::testing
