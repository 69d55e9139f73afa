// Real children through /bin/sh scripts: exit states, pipes, environments,
// deadlines that must take the whole group down, and reaping without zombies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "process_utils.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// For tests in which the deadline is meant to strike.
constexpr auto kShortDeadline = 300ms;
// Only a bound on a hung child, wide enough that a slow machine does not reach it.
constexpr auto kGenerousDeadline = 30s;

// Passes the script as one argument, so sh alone splits it. The stream modes stay at their
// defaults; tests that talk to a running child set Stdio::Pipe themselves, while run_to_completion
// collects output without that.
ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// True once `pid` no longer runs: gone from /proc or a zombie of someone else.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may hold spaces or a ')' of its own, so the last
  // ')' is the one that ends it. The state letter is two places further: in "42 (sleep) S 1" that
  // is the S. Text without it counts as still running.
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

// Stricter than process_ended: a zombie keeps its /proc entry, so this turns true only once the
// process has been reaped.
bool process_gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

using orvane::testing::eventually;

class ChildProcessTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    // Blocks the test's thread until the pool has finished the task, and rethrows what the task
    // threw. It must not be called from a task on the runtime, which would hold up a thread the
    // work may need.
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  Child spawn(const ChildSpec& spec) {
    auto child = Child::spawn(runtime_.executor(), spec);
    if (!child) ADD_FAILURE() << child.error().display();
    return std::move(*child);
  }

  Runtime runtime_{2, 1};
  orvane::testing::TempDir tmp_;
  // Initialized from tmp_, so it has to be declared after it.
  const fs::path dir_ = tmp_.path();
};

TEST_F(ChildProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  // Either a code or a signal is set, not both. In the last script $$ is the shell's own pid, so
  // it ends itself by SIGTERM and has no exit code.
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 7", 7, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    auto done = run(run_to_completion(shell(c.script), kGenerousDeadline));
    ASSERT_TRUE(done) << c.script << ": " << done.error().display();
    EXPECT_EQ(done->status.code, c.code) << c.script;
    EXPECT_EQ(done->status.signal, c.signal) << c.script;
    EXPECT_FALSE(done->status.timed_out) << c.script;
    EXPECT_EQ(done->status.success(), c.code == 0) << c.script;
  }
}

TEST_F(ChildProcessTest, CollectsBothStreamsWithByteCap) {
  auto small = run(run_to_completion(shell("printf out; printf err >&2"), kGenerousDeadline));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->stdout_text, "out");
  EXPECT_EQ(small->stderr_text, "err");
  EXPECT_FALSE(small->stdout_truncated);

  // Far more than a pipe holds: the rest must still be read, or the child blocks.
  auto big = run(run_to_completion(shell("head -c 300000 /dev/zero; head -c 10 /dev/zero >&2"), kGenerousDeadline, 1000));
  ASSERT_TRUE(big);
  // The cap holds for each stream by itself: stdout is cut to 1000 of its 300000 bytes, while the
  // 10 on stderr arrive whole. The exit code 0 shows that the script still got to its last
  // command.
  EXPECT_EQ(big->stdout_text.size(), 1000u);
  EXPECT_TRUE(big->stdout_truncated);
  EXPECT_EQ(big->stderr_text.size(), 10u);
  EXPECT_FALSE(big->stderr_truncated);
  EXPECT_EQ(big->status.code, 0);
}

TEST_F(ChildProcessTest, DeadlineKillsWholeGroupAndReaps) {
  // Prints the pid of the background sleep and then waits for it, so both processes are alive when
  // the deadline strikes.
  auto spec = shell("sleep 1000 & echo $!; wait");
  spec.stdout_mode = Stdio::Pipe;
  spec.deadline = kShortDeadline;
  auto child = spawn(spec);
  auto grandchild = run(child.read_line(OutputStream::Stdout));
  // Two layers: the outer one fails on a read error, the inner one is empty at the end of the
  // stream.
  ASSERT_TRUE(grandchild && *grandchild);
  int grandchild_pid = std::stoi(**grandchild);

  auto status = run(child.wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->timed_out);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->success());
  // Waiting has reaped the leader, so its entry is gone at once. The grandchild is not ours to
  // reap and may be a zombie for a while, so the next check polls and accepts that state.
  EXPECT_TRUE(process_gone(child.pid()));
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild_pid); }));

  // Asking again gives the same answer; killing a reaped child does nothing.
  child.kill();
  auto again = run(child.wait());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->timed_out);
}

TEST_F(ChildProcessTest, DeadlineCoversGrandchildHoldingThePipe) {
  // The leader exits at once, but its background child keeps stdout open.
  auto done = run(run_to_completion(shell("echo started; sleep 1000 & exit 0"), kShortDeadline));
  // The output ends only when the last holder of the pipe closes it, so the leader's exit is not
  // enough. The deadline counts as struck although the leader left with 0, and what was read
  // before it is kept.
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->status.timed_out);
  EXPECT_EQ(done->stdout_text, "started\n");
}

// A stretching deadline lets a child that keeps working finish past it (as
// a loaded machine makes any child slow) and still ends one that only waits.
TEST_F(ChildProcessTest, AStretchingDeadlineEndsAWaitingChildButNotAWorkingOne) {
  // Spins for between one and two seconds, as date counts whole seconds: started at 10.9 it runs
  // until 12. Either way that is well past the 400ms deadline.
  const std::string busy = "end=$(( $(date +%s) + 2 )); while [ $(date +%s) -lt $end ]; do :; done; echo done";
  for (bool stretches : {false, true}) {
    auto spec = shell(busy);
    spec.deadline_stretches = stretches;
    auto done = run(run_to_completion(spec, 400ms));
    ASSERT_TRUE(done) << done.error().display();
    // Without stretching the child is killed inside its loop, before the echo, so its output is
    // empty.
    EXPECT_EQ(done->status.timed_out, !stretches) << "stretches: " << stretches;
    EXPECT_EQ(done->stdout_text, stretches ? "done\n" : "");
  }
  auto waiting = shell("sleep 60");
  waiting.deadline_stretches = true;
  const auto started = std::chrono::steady_clock::now();
  auto ended = run(run_to_completion(waiting, 300ms));
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_TRUE(ended->status.timed_out);
  // Stretching may move the end past 300ms, so the bound is loose, but it is half the sleep's 60
  // seconds and so shows that the child did not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "a waiting child ran on";
}

TEST_F(ChildProcessTest, EnvironmentClearedOrInherited) {
  ASSERT_EQ(::setenv("ORVANE_CHILD_TEST_VAR", "parent", 1), 0);
  struct Case {
    std::string name;
    bool clear;
    std::map<std::string, std::string> env;
    std::vector<std::string> remove;
    // Beginnings of output lines: "PATH=" matches whatever the value is.
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // The whole output, given only for the cleared environment; an inherited one differs from
    // machine to machine.
    std::optional<std::string> exact;
  };
  const std::vector<Case> cases = {
      // A cleared environment still names its owner.
      {"cleared", true, {{"A", "1"}, {"B", "two words"}}, {}, {}, {},
       "A=1\nB=two words\nORVANE_OWNER_PROCESS=" + orvane::runtime::own_process_identity() + "\n"},
      {"inherited", false, {}, {}, {"ORVANE_CHILD_TEST_VAR=parent", "PATH="}, {}, std::nullopt},
      {"inherited with changes", false, {{"A", "1"}, {"ORVANE_CHILD_TEST_VAR", "child"}}, {"PATH"},
       {"A=1", "ORVANE_CHILD_TEST_VAR=child"}, {"PATH="}, std::nullopt},
      {"removed", false, {}, {"ORVANE_CHILD_TEST_VAR"}, {}, {"ORVANE_CHILD_TEST_VAR="}, std::nullopt},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    // Without arguments, env prints its environment one variable to a line. The full path keeps
    // the case that removes PATH from depending on a lookup.
    spec.program = "/usr/bin/env";
    spec.clear_env = c.clear;
    spec.env = c.env;
    spec.env_remove = c.remove;
    auto done = run(run_to_completion(spec, kGenerousDeadline));
    ASSERT_TRUE(done) << c.name;
    const auto& out = done->stdout_text;
    if (c.exact) {
      EXPECT_EQ(out, *c.exact) << c.name;
    }
    // The newline put before both texts ties a match to the start of a line; otherwise "PATH="
    // would also be found inside "MANPATH=".
    for (const auto& p : c.present) EXPECT_NE(("\n" + out).find("\n" + p), std::string::npos) << c.name << " " << p;
    for (const auto& a : c.absent) EXPECT_EQ(("\n" + out).find("\n" + a), std::string::npos) << c.name << " " << a;
  }
  ::unsetenv("ORVANE_CHILD_TEST_VAR");
}

// Sockets and pipes the application holds, even one opened without
// close-on-exec, stay out of every child: a child holding a copy of a page connection keeps it open
// after the application closed it.
TEST_F(ChildProcessTest, InheritsNoDescriptorButItsStandardStreams) {
  int leaked[2];
  // Plain pipe() does not set close-on-exec, so both ends would pass to a child unless the spawn
  // keeps them out.
  ASSERT_EQ(::pipe(leaked), 0);
  auto done = run(run_to_completion(
      shell(fmt::format("for f in 0 1 2 {} {}; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done", leaked[0], leaked[1])),
      kGenerousDeadline));
  ASSERT_TRUE(done) << done.error().display();
  // The shell prints each probed number that is open in itself, so a leaked end would add its
  // number after the 2.
  EXPECT_EQ(done->stdout_text, "0 1 2 ");
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST_F(ChildProcessTest, ProgramLookupAndWorkingDirectory) {
  ChildSpec spec;
  spec.program = "pwd";
  spec.clear_env = true;
  // The first entry does not exist, and that must not end the search for the bare name pwd.
  spec.env = {{"PATH", "/nonexistent:/bin:/usr/bin"}};
  spec.cwd = dir_;
  auto done = run(run_to_completion(spec, kGenerousDeadline));
  ASSERT_TRUE(done) << done.error().display();
  // Made canonical because pwd prints the path with links resolved, and the temporary directory
  // may lie behind one.
  EXPECT_EQ(done->stdout_text, fs::canonical(dir_).string() + "\n");

  // A relative path is taken from the child's working directory.
  std::ofstream(dir_ / "local.sh") << "#!/bin/sh\necho local\n";
  // A new file has no execute permission. The stream above was a temporary, closed at the end of
  // its statement; a script still open for writing could not be run.
  fs::permissions(dir_ / "local.sh", fs::perms::owner_all);
  ChildSpec local;
  local.program = "./local.sh";
  local.cwd = dir_;
  auto ran = run(run_to_completion(local, kGenerousDeadline));
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->stdout_text, "local\n");
}

TEST_F(ChildProcessTest, SpawnFailuresAreErrors) {
  struct Case {
    std::string name;
    ChildSpec spec;
    // InvalidInput stands for a spec that is wrong in itself, Io for one that is well formed but
    // fails against the system.
    OrvaneError::Kind kind;
  };
  ChildSpec missing;
  missing.program = (dir_ / "no-such-program").string();
  ChildSpec unknown_name;
  unknown_name.program = "orvane-no-such-program-anywhere";
  ChildSpec bad_cwd = shell("true");
  bad_cwd.cwd = dir_ / "missing-dir";
  ChildSpec bad_env = shell("true");
  // With a '=' in the name the entry would read as A with the value "B=1".
  bad_env.env = {{"A=B", "1"}};
  ChildSpec empty;
  const std::vector<Case> cases = {
      {"missing path", missing, OrvaneError::Kind::Io},
      {"not on PATH", unknown_name, OrvaneError::Kind::Io},
      {"missing cwd", bad_cwd, OrvaneError::Kind::Io},
      {"bad env name", bad_env, OrvaneError::Kind::InvalidInput},
      {"empty program", empty, OrvaneError::Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    // Calls Child::spawn directly, because the fixture's helper records a failed spawn as a test
    // failure.
    auto child = Child::spawn(runtime_.executor(), c.spec);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().kind(), c.kind) << c.name << ": " << child.error().display();
  }
}

TEST_F(ChildProcessTest, StdinAndSplitLines) {
  auto spec = shell("cat; printf 'b\\r\\n\\nc'");
  spec.stdin_mode = Stdio::Pipe;
  spec.stdout_mode = Stdio::Pipe;
  spec.deadline = kGenerousDeadline;
  auto child = spawn(spec);
  ASSERT_TRUE(run(child.write_stdin("hello\nwor")));
  ASSERT_TRUE(run(child.write_stdin("ld\n")));
  // cat runs until its input ends, so without this the printf would not run and the reads below
  // would wait for the deadline.
  child.close_stdin();
  std::vector<std::string> lines;
  while (true) {
    auto line = run(child.read_line(OutputStream::Stdout));
    ASSERT_TRUE(line);
    // No line means the end of the output; an empty line comes as an empty string and is kept.
    if (!*line) break;
    lines.push_back(**line);
  }
  // "world" was written in two pieces, "b" loses its carriage return, the blank line stays, and
  // "c" counts although no newline follows it.
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world", "b", "", "c"}));
  auto status = run(child.wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(ChildProcessTest, LineOverLimitIsAnError) {
  auto spec = shell("head -c 5000 /dev/zero | tr '\\0' x; echo");
  spec.stdout_mode = Stdio::Pipe;
  spec.deadline = kGenerousDeadline;
  auto child = spawn(spec);
  // The line has 5000 characters, so the reader must give up at its limit with an error and not
  // hand back a cut line.
  auto line = run(child.read_line(OutputStream::Stdout, 1000));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind(), OrvaneError::Kind::Io);
}

TEST_F(ChildProcessTest, WriteToClosedInputFailsWithoutKillingUs) {
  auto spec = shell("exec 0<&-; sleep 1000");
  spec.stdin_mode = Stdio::Pipe;
  spec.stdout_mode = Stdio::Null;
  spec.deadline = kGenerousDeadline;
  auto child = spawn(spec);
  // The shell closes its input at once; writes then meet a pipe with no reader.
  Result<void> wrote;
  // The first writes may still fit into the pipe before the shell has closed its end, hence the
  // loop. Writing to a pipe without a reader raises SIGPIPE by default, which would end the test
  // process itself; here it must come back as an error.
  for (int i = 0; i < 100 && wrote; ++i) wrote = run(child.write_stdin(std::string(64 * 1024, 'x')));
  EXPECT_FALSE(wrote);
  child.kill();
  auto status = run(child.wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // A deadline also ends in SIGKILL, so only this flag tells the two apart.
  EXPECT_FALSE(status->timed_out);
}

TEST_F(ChildProcessTest, DroppingKillsOrLeavesRunning) {
  int killed_pid = 0;
  {
    auto spec = shell("sleep 1000");
    // The handle is a temporary: it is destroyed at the end of this statement, right after its pid
    // was read.
    killed_pid = spawn(spec).pid();
  }
  EXPECT_TRUE(process_gone(killed_pid));  // killed and reaped before the handle went away

  auto flag = dir_ / "flag";
  auto spec = process_utils::async_command_for_script("/bin/sh");
  spec.args = {"-c", "while [ ! -e '" + flag.string() + "' ]; do sleep 0.02; done"};
  // Dropped at once like the one above, but this spec has kill_on_drop off, so the child goes on
  // until the flag file appears.
  int kept_pid = spawn(spec).pid();
  EXPECT_FALSE(process_ended(kept_pid));
  std::ofstream(flag).put('1');
  // Reaped in the background once it ends: no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return process_gone(kept_pid); }));
}

TEST_F(ChildProcessTest, ScriptCommandTakesProgramAsOnePath) {
  // Splitting at spaces or handing the name to a shell would break it in two or run echo.
  auto script = dir_ / "a script; echo split";
  {
    std::ofstream out(script);
    // Prints the number of arguments and the working directory, which the last check expects to be
    // 0 and the test's own.
    out << "#!/bin/sh\necho \"ran $# $PWD\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto spec = process_utils::async_command_for_script(script.string());
  EXPECT_EQ(spec.program, script.string());
  EXPECT_TRUE(spec.args.empty());
  EXPECT_FALSE(spec.cwd);
  EXPECT_FALSE(spec.clear_env);
  EXPECT_FALSE(spec.kill_on_drop);
  auto done = run(run_to_completion(spec, kGenerousDeadline));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->stdout_text, "ran 0 " + fs::current_path().string() + "\n");
}

}  // namespace
}  // namespace orvane::runtime
