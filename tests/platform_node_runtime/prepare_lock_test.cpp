// The lock between processes that prepare the runtime over one data folder:
// who holds it alone, and two real processes preparing at once over a damaged
// installation, each of which must end with a working installation that the
// other left in place.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>

#include "fakes/block_on.hpp"
#include "platform_node_runtime/extraction.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "platform_node_runtime/prepare_lock.hpp"
#include "platform_node_runtime/tar_builder.hpp"

namespace orvane::platform_node_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kChildEnv = "ORVANE_TEST_NODE_PREPARE_DIRS";

TEST(PlatformNodeRuntimeRootLockTest, ExclusiveOnlyForASoleHolder) {
  TempDir temp;
  fs::path root = temp.path() / "runtime";
  auto first = RootLock::take(root);
  EXPECT_TRUE(first.exclusive());
  EXPECT_TRUE(fs::exists(root / "prepare.lock"));

  // A second holder waits while the first holds it alone, then shares it.
  auto second = std::async(std::launch::async, [&] { return RootLock::take(root); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  { auto released = std::move(first); }
  auto shared = second.get();
  EXPECT_FALSE(shared.exclusive());
  // While it is shared, a newcomer shares it at once.
  auto third = RootLock::take(root);
  EXPECT_FALSE(third.exclusive());
}

// Runs only as a child of the test below: prepares over the folders it is
// given and prints "ok <runtime dir>" or "error <code>: <message>".
TEST(PlatformNodeRuntimePrepareChild, DISABLED_Prepare) {
  const char* dirs = std::getenv(kChildEnv);
  ASSERT_NE(dirs, nullptr);
  std::istringstream in(dirs);
  std::string resources, root;
  std::getline(in, resources);
  std::getline(in, root);
  runtime::Runtime rt{2, 2};
  auto prepared = fakes::block_on(rt, prepare_platform_node_runtime_in_dirs(rt, resources, root, "linux-x64"));
  if (prepared) std::printf("ok %s\n", prepared->runtime_dir.c_str());
  else std::printf("error %s: %s\n", std::string(prepared.error().code).c_str(),
                     prepared.error().message.c_str());
  std::fflush(stdout);
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_preparer(const fs::path& resources, const fs::path& root) {
  std::array<int, 2> pipe_fds{};
  if (::pipe(pipe_fds.data()) != 0) return {};
  std::string dirs = resources.string() + "\n" + root.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::setenv(kChildEnv, dirs.c_str(), 1);
    ::execl("/proc/self/exe", "orvane_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=PlatformNodeRuntimePrepareChild.DISABLED_Prepare", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// The child's "ok"/"error" line.
std::string finish(Child child) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(child.out, buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("ok ") || line.starts_with("error ")) return line;
  return "no result: " + text;
}

TEST(PlatformNodeRuntimeRootLockTest, TwoProcessesPreparingAtOnceBothEndWithAWorkingInstallation) {
  TempDir temp;
  fs::path resources = temp.path() / "res";
  fs::path root = temp.path() / "data" / "platform-node-runtime";
  // Slow process checks keep the two preparations overlapping.
  testing::FakeNode node;
  node.extra_script = "sleep 0.3";
  testing::write_fake_resource(resources, testing::tar_gz(testing::fake_runtime_entries(node)));
  auto bundle = load_bundle(resources, "linux-x64");
  ASSERT_TRUE(bundle) << bundle.error().message;
  // A damaged installation where both want to install.
  fs::path installations = root / "installations";
  testing::write_text(installations / installation_dir_name(bundle->manifest, bundle->runtime_version) / "half-written",
                      "x");

  auto first = start_preparer(resources, root);
  auto second = start_preparer(resources, root);
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  for (const auto& line : {finish(first), finish(second)}) {
    ASSERT_TRUE(line.starts_with("ok ")) << line;
    fs::path dir = line.substr(3);
    EXPECT_TRUE(runtime_dir_is_ready(dir, bundle->manifest)) << dir;
  }
  auto current = current_runtime_if_ready(root, bundle->manifest);
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_TRUE(current->has_value());
}

}  // namespace
}  // namespace orvane::platform_node_runtime
