// The runtime's child variables: PATH ordering and de-duplication by path
// components, the separator fallback, and the cleared child environment that
// carries over only the allow-list.
#include <gtest/gtest.h>


#include "platform_node_runtime/environment.hpp"
#include "support/scoped_env.hpp"

namespace orvane::platform_node_runtime {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ScopedEnv;

// Both tests set process variables through ScopedEnv, call runtime_environment and compare the
// exact text. The variables must be set first, because the inherited PATH is read from the process
// during that call. The second test passes the resulting map on to node_child_environment, which
// joins it with the few inherited variables a child may see.
TEST(PlatformNodeRuntimeEnvironmentTest, PathPutsTheRuntimeFirst) {
  const fs::path rt = "/opt/rt";
  struct Case {
    std::string label;
    std::optional<std::string> inherited;
    fs::path node_modules;
    std::string expected;
  };
  // In "/usr/bin::/bin:" the first empty entry stays and the second goes as a repeat.
  // "/opt/rt/bin/" and "/opt/rt//bin" both equal the runtime's own folder and are dropped. A colon
  // inside the node_modules path cannot be expressed in PATH, so the result falls back to the
  // runtime's bin folder alone, without even the inherited entries.
  const std::vector<Case> cases = {
      {"plain", "/usr/bin:/bin", rt / "lib/node_modules", "/opt/rt/bin:/opt/rt/lib/node_modules/.bin:/usr/bin:/bin"},
      {"runtime folder inherited", "/opt/rt/bin/:/usr/bin:/opt/rt//bin", rt / "lib/node_modules",
       "/opt/rt/bin:/opt/rt/lib/node_modules/.bin:/usr/bin"},
      {"repeats and inner dots", "/usr/bin:/usr/./bin:/bin:/usr/bin", rt / "lib/node_modules",
       "/opt/rt/bin:/opt/rt/lib/node_modules/.bin:/usr/bin:/bin"},
      {"empty entries", "/usr/bin::/bin:", rt / "lib/node_modules",
       "/opt/rt/bin:/opt/rt/lib/node_modules/.bin:/usr/bin::/bin"},
      {"leading dot kept apart", "./bin:bin", rt / "lib/node_modules",
       "/opt/rt/bin:/opt/rt/lib/node_modules/.bin:./bin:bin"},
      {"no PATH", std::nullopt, rt / "lib/node_modules", "/opt/rt/bin:/opt/rt/lib/node_modules/.bin"},
      {"separator in a runtime folder", "/usr/bin", rt / "lib:x/node_modules", "/opt/rt/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv path("PATH", c.inherited);
    auto env = runtime_environment(rt, rt / "bin/node", c.node_modules);
    // The size is checked before the lookups, since env[...] would insert a missing name with an
    // empty value.
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env["PATH"], c.expected);
    EXPECT_EQ(env["NODE_PATH"], c.node_modules.string());
    EXPECT_EQ(env["ORVANE_PLATFORM_NODE_RUNTIME_DIR"], "/opt/rt");
    EXPECT_EQ(env["ORVANE_PLATFORM_NODE_EXECUTABLE"], "/opt/rt/bin/node");
  }
}

TEST(PlatformNodeRuntimeEnvironmentTest, ChildEnvironmentKeepsOnlyTheAllowList) {
  ScopedEnv secret("ORVANE_TEST_SECRET", "hunter2");
  ScopedEnv home("HOME", "/home/tester");
  // Unset on purpose: an absent variable must stay absent in the child.
  ScopedEnv tmp("TMPDIR", std::nullopt);
  ScopedEnv path("PATH", "/usr/bin");
  auto runtime_env = runtime_environment("/opt/rt", "/opt/rt/bin/node", "/opt/rt/node_modules");
  auto env = node_child_environment(runtime_env);
  EXPECT_FALSE(env.contains("ORVANE_TEST_SECRET"));
  EXPECT_FALSE(env.contains("TMPDIR"));
  EXPECT_EQ(env["HOME"], "/home/tester");
  EXPECT_EQ(env["PATH"], "/opt/rt/bin:/opt/rt/node_modules/.bin:/usr/bin");
  EXPECT_EQ(env["NODE_PATH"], "/opt/rt/node_modules");
  for (const auto& [name, value] : env) {
    // LANG is accepted but not required, because it depends on the machine running the test.
    bool allowed = name == "HOME" || name == "LANG" || name == "PATH" || runtime_env.contains(name);
    EXPECT_TRUE(allowed) << name;
  }
}

}  // namespace
}  // namespace orvane::platform_node_runtime
