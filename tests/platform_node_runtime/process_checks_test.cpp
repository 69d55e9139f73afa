// The three process checks against a /bin/sh stand-in for node whose answers
// each case picks: version matching, npm's answer, the probe's last line and
// its PNG size, failing children, the environment they see, the time-out
// that leaves no process behind, and the safe form of captured output.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/block_on.hpp"
#include "platform_node_runtime/process_checks.hpp"
#include "platform_node_runtime/tar_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_processes.hpp"

namespace orvane::platform_node_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeNode;
using orvane::testing::ScopedEnv;
using testing::TempDir;
using testing::read_text;


// Runs the process checks for real against a shell script standing in for node, then tests the two
// text helpers on their own. Fixture tests shape a FakeNode, let candidate() write it to disk as
// bin/node beside a manifest, and pass the result to run(), which blocks until the checks finish.
// The fixture's temp folder and runtime serve all candidates of one test. The two plain suites at
// the end start no process and hand strings straight to check_probe_output and
// safe_process_output.
class PlatformNodeRuntimeProcessChecksTest : public ::testing::Test {
 protected:
  // A candidate whose bin/node is the stand-in; the manifest may be changed.
  RuntimeCandidate candidate(const FakeNode& node, std::map<std::string, std::string> overrides = {}) {
    // The counter gives every candidate its own folder, so a table of cases never reuses the
    // previous script. The manifest path below is the same each time, which is why it is loaded
    // right after it is written.
    fs::path dir = temp_.path() / ("rt" + std::to_string(next_++));
    testing::write_text(dir / "bin/node", testing::fake_node_script(node));
    // The checks start this file as a program, so it needs the execute bit whatever mode the write
    // left.
    fs::permissions(dir / "bin/node", fs::perms(0755));
    testing::write_text(temp_.path() / "res/linux-x64/platform-node-runtime.json",
                        testing::fake_manifest_json(overrides));
    auto manifest = load_manifest(temp_.path() / "res", "linux-x64");
    EXPECT_TRUE(manifest) << manifest.error().message;
    return RuntimeCandidate{*manifest, "1.4.2", dir, RuntimeCandidateState::Installing};
  }

  RuntimeResult<ProcessChecks> run(const RuntimeCandidate& c) {
    return fakes::block_on(rt_, run_process_checks(c));
  }

  // Declared before rt_ and so destroyed after it: the runtime is gone before the folder object
  // is.
  TempDir temp_;
  runtime::Runtime rt_{2, 1};
  int next_ = 0;
};

// Starts from the default answers, which pass every check, so a case states only what it changes.
FakeNode with(std::function<void(FakeNode&)> edit) {
  FakeNode node;
  edit(node);
  return node;
}

TEST_F(PlatformNodeRuntimeProcessChecksTest, OutcomesOfTheThreeRuns) {
  struct Case {
    std::string label;
    FakeNode node;
    std::map<std::string, std::string> manifest;
    std::string code;  // empty: passes
    // Left empty, check and message are not compared; only the code is.
    std::string check = {};
    std::string message = {};
  };
  // The manifest says 22.3.0 and the script prints v22.3.0, which match: a small leading v is
  // ignored on both sides, a capital V is not. For the probe only the last non-blank line counts,
  // so a warning before the record or blank lines after it do no harm, while a final "done" makes
  // the output invalid. The signal case kills the script only for --version, and a killed child
  // has no exit code, hence exit=None.
  const std::vector<Case> cases = {
      {"matching versions", {}, {}, ""},
      {"manifest with v too", {}, {{"nodeVersion", "\"v22.3.0\""}}, ""},
      {"upper-case V", with([](FakeNode& n) { n.version_output = "V22.3.0"; }), {}, "node_version_mismatch",
       "node_version", "内置 Node 版本与 manifest 不一致"},
      {"other version", with([](FakeNode& n) { n.version_output = "v22.3.1"; }), {}, "node_version_mismatch"},
      {"npm prints white space", with([](FakeNode& n) { n.npm_output = "  \t "; }), {}, "npm_version_missing",
       "npm_cli", "内置 npm CLI 没有返回版本"},
      {"warning, record, blank lines",
       with([](FakeNode& n) { n.probe_stdout = "(node) warning\n{\"ok\":true,\"sharpPngBytes\":91}\r\n\n  \n"; }), {},
       ""},
      {"record then another line",
       with([](FakeNode& n) { n.probe_stdout = "{\"ok\":true,\"sharpPngBytes\":91}\ndone\n"; }), {},
       "dependency_probe_output_invalid", "dependencies"},
      {"seven PNG bytes", with([](FakeNode& n) { n.probe_stdout = "{\"ok\":true,\"sharpPngBytes\":7}\n"; }), {},
       "sharp_native_smoke_failed", "sharp_native", "sharp 1x1 raw-to-PNG 原生自检失败"},
      {"probe not ok", with([](FakeNode& n) { n.probe_stdout = "{\"ok\":false,\"sharpPngBytes\":91}\n"; }), {},
       "sharp_native_smoke_failed"},
      {"probe exits 1",
       with([](FakeNode& n) {
         // With nothing on stdout the message shows <empty>. The stderr text loses its outer line
         // breaks, keeps the inner one, and has the whole path, with its :1 suffix, replaced.
         n.probe_stdout = "";
         n.probe_stderr = "\nError: dependency version mismatch for react\n    at /home/alice/probe.js:1\n";
         n.probe_exit = 1;
       }),
       {}, "node_process_failed", "dependencies",
       "内置 Node 自检失败 (exit=Some(1), stdout=<empty>, stderr=Error: dependency version mismatch for react\n    "
       "at [REDACTED_PATH])"},
      {"killed by a signal", with([](FakeNode& n) { n.extra_script = "[ \"$1\" = --version ] && kill -KILL $$"; }),
       {}, "node_process_failed", "node_version", "内置 Node 自检失败 (exit=None, stdout=<empty>, stderr=<empty>)"},
  };
  for (const auto& c : cases) {
    // Adds the label to any failure below, since all cases share the same assertion lines.
    SCOPED_TRACE(c.label);
    auto result = run(candidate(c.node, c.manifest));
    if (c.code.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      // The version is reported as node printed it, with the v, even where the manifest has none.
      EXPECT_EQ(result->node_version, "v22.3.0");
      EXPECT_EQ(result->npm_version, "10.9.0");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    if (!c.check.empty()) {
      EXPECT_EQ(result.error().check, c.check);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().display(), c.message);
    }
  }
}

TEST_F(PlatformNodeRuntimeProcessChecksTest, ChildrenSeeOnlyTheAllowListAndTheRuntime) {
  // Set in the test's own process, from which a child would inherit it if the environment were
  // passed on whole.
  ScopedEnv secret("ORVANE_TEST_SECRET", "hunter2");
  // extra_script runs on every call, so the test on $1 limits the dump to the probe. It writes to
  // the child's working directory, and finding the file in runtime_dir below also shows that the
  // probe runs there.
  auto node = with([](FakeNode& n) { n.extra_script = "[ \"$1\" = -e ] && env > \"$PWD/probe-env.txt\""; });
  auto c = candidate(node);
  ASSERT_TRUE(run(c));
  std::string env = read_text(c.runtime_dir / "probe-env.txt");
  EXPECT_EQ(env.find("ORVANE_TEST_SECRET"), std::string::npos) << env;
  // The closing line break pins the end of the value; without it a longer path with the same start
  // would pass too.
  EXPECT_NE(env.find("NODE_PATH=" + (c.runtime_dir / "lib/node_modules").string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("ORVANE_PLATFORM_NODE_MODULES=" + (c.runtime_dir / "lib/node_modules").string() + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("ORVANE_PLATFORM_NODE_EXECUTABLE=" + (c.runtime_dir / "bin/node").string() + "\n"),
            std::string::npos);
  // The dependencies must arrive as compact JSON in exactly this key order; added spaces or
  // another order would fail.
  EXPECT_NE(env.find("ORVANE_AGENT_EXPECTED_NODE_DEPS={\"pptxgenjs\":\"4.0.1\",\"react\":\"19.0.0\","
                     "\"react-dom\":\"19.0.0\",\"react-icons\":\"5.4.0\",\"sharp\":\"0.34.1\"}\n"),
            std::string::npos)
      << env;
  // The colon shows that the runtime's bin comes first and more entries follow. NODE_PATH= also
  // ends in PATH=, but its value is the modules folder, so it cannot match here.
  EXPECT_NE(env.find("PATH=" + (c.runtime_dir / "bin").string() + ":"), std::string::npos);
}

TEST_F(PlatformNodeRuntimeProcessChecksTest, RelativeNodeStartsNothing) {
  // The script would create this file on any call, so its absence proves that no child ran.
  fs::path started = temp_.path() / "started";
  auto c = candidate(with([&](FakeNode& n) { n.extra_script = "touch '" + started.string() + "'"; }));
  // The relative path still leads to the same existing node, so the refusal is about its form and
  // not about a missing file.
  c.runtime_dir = fs::relative(c.runtime_dir, fs::current_path());
  auto result = run(c);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "node_path_not_absolute");
  EXPECT_EQ(result.error().check, "node_version");
  EXPECT_FALSE(fs::exists(started));
}

TEST_F(PlatformNodeRuntimeProcessChecksTest, HangingNodeTimesOutAndLeavesNoProcess) {
  // Pins the default, which the run below replaces with 300ms to stay short.
  EXPECT_EQ(kProcessCheckTimeout, 20s);
  auto c = candidate(with([&](FakeNode& n) { n.extra_script = orvane::testing::hanging_body(temp_.path()); }));
  auto started = std::chrono::steady_clock::now();
  auto result = fakes::block_on(rt_, run_process_checks(c, 300ms));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "node_process_timeout");
  EXPECT_EQ(result.error().check, "node_version");
  EXPECT_EQ(result.error().display(), "内置 Node 自检超时");
  // Returning sooner would mean the check failed for some reason other than the time-out.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 30s) << "ended by the time-out, not by the stand-in";
  EXPECT_TRUE(orvane::testing::stand_ins_gone(temp_.path())) << "node and its child were killed";
}

TEST(PlatformNodeRuntimeProbeOutputTest, ReadsTheLastNonEmptyLine) {
  struct Case {
    std::string stdout_text;
    std::string code;  // empty: accepted
  };
  // Eight bytes is the smallest size accepted and 7 fails the sharp check. An array is read by
  // position, so [true, 91] passes and [true] lacks its second field. Unknown members are ignored,
  // but a repeated one makes the record invalid, and -1 counts as unreadable output rather than as
  // a size that is too small.
  const std::vector<Case> cases = {
      {"{\"ok\":true,\"sharpPngBytes\":8}", ""},
      {"[true, 91]", ""},
      {"{\"ok\":true,\"sharpPngBytes\":91,\"extra\":1}\n", ""},
      {"", "dependency_probe_output_invalid"},
      {"{\"ok\":true}", "dependency_probe_output_invalid"},
      {"{\"ok\":true,\"ok\":true,\"sharpPngBytes\":91}", "dependency_probe_output_invalid"},
      {"{\"ok\":true,\"sharpPngBytes\":-1}", "dependency_probe_output_invalid"},
      {"[true]", "dependency_probe_output_invalid"},
      {"{\"ok\":true,\"sharpPngBytes\":7}", "sharp_native_smoke_failed"},
  };
  for (const auto& c : cases) {
    auto probe = check_probe_output(c.stdout_text);
    if (c.code.empty()) {
      EXPECT_TRUE(probe) << c.stdout_text << ": " << probe.error().message;
    } else {
      ASSERT_FALSE(probe) << c.stdout_text;
      EXPECT_EQ(probe.error().code, c.code) << c.stdout_text;
    }
  }
  // Repeats a row of the table to check the full message, which must name the absent field.
  auto missing = check_probe_output("{\"ok\":true}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Platform Node 依赖自检输出无效: missing field `sharpPngBytes`");
}

TEST(PlatformNodeRuntimeSafeOutputTest, CutsTrimsAndRedacts) {
  struct Case {
    std::string in, out;
  };
  // With a limit of 2000 characters, the second row is cut to 1999 letters and one space, and that
  // space is then trimmed, so trimming must also happen after the cut. The third row is 2000
  // characters but 2002 bytes and stays whole, so the limit counts characters. A byte that is not
  // valid UTF-8 becomes the replacement character.
  const std::vector<Case> cases = {
      {"  plain \n", "plain"},
      {std::string(1999, 'a') + "  " + std::string(10, 'b'), std::string(1999, 'a')},
      {std::string(1998, 'a') + "βγ", std::string(1998, 'a') + "βγ"},
      {"key sk-abcdef123", "key sk-[REDACTED]"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_process_output(c.in), c.out);
}

}  // namespace
}  // namespace orvane::platform_node_runtime
