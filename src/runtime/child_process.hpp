// Child processes started with posix_spawn (never through a shell). Each child
// leads its own process group, so a deadline, kill() or dropping the handle
// reaches everything it forked. Reaping waits on a pidfd, and the child is
// reaped only by wait() (or when the handle is dropped): until then its pid
// stays reserved, so signalling its group can never hit a stranger.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane::runtime {

enum class Stdio { Inherit, Null, Pipe };

enum class OutputStream { Stdout, Stderr };

// Every child's environment names the process that started it under this
// variable, as its process identity (below). Programs pass their environment
// on, so whatever a child starts in turn carries it too, whichever process
// group or session it moves to: that is how the application finds, at its
// exit or at the next start, what its children left running.
inline constexpr std::string_view kOwnerVariable = "ORVANE_OWNER_PROCESS";

// "<pid>:<start time in clock ticks since boot>", which no later process of
// the same pid shares; nothing when the process is gone.
std::optional<std::string> process_identity(int pid);
// This process's identity, the value of kOwnerVariable in its children.
const std::string& own_process_identity();

struct ChildSpec {
  // A name without '/' is looked up in the child's PATH (else the parent's);
  // a relative path with '/' is taken from the child's working directory.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Cleared: the child sees only `env`. Inherited: the parent's environment
  // without `env_remove`, then `env` on top.
  bool clear_env = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> env_remove;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Past this the whole group gets SIGKILL and the status says timed_out.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // When set, a child that is still making progress when the deadline comes
  // (it used the processor or the disk since the last look, or waits for
  // either) gets the deadline once more, up to kDeadlineStretches times in
  // all: the deadline then catches a child that hangs (by the second look, as
  // its start counts as work), not one that a loaded machine slows down.
  // Left off where the limit is the user's.
  bool deadline_stretches = false;
  // Dropping the handle before wait() kills the group; otherwise the child
  // runs on and is reaped in the background when it ends.
  bool kill_on_drop = true;
};

inline constexpr int kDeadlineStretches = 15;

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool timed_out = false;     // the deadline passed and the group was killed
  bool success() const { return code == 0 && !timed_out; }
};

class Child {
 public:
  static Result<Child> spawn(asio::any_io_executor executor, const ChildSpec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // Raw pipe ends for callers with their own framing; null unless Stdio::Pipe.
  asio::posix::stream_descriptor* stdin_pipe();
  asio::posix::stream_descriptor* stdout_pipe();
  asio::posix::stream_descriptor* stderr_pipe();

  Task<Result<void>> write_stdin(std::string bytes);
  void close_stdin();
  // Next line without its "\n" (or "\r\n"); a last unterminated piece counts as
  // a line; nullopt at end of stream. A line over max_bytes is an error.
  Task<Result<std::optional<std::string>>> read_line(OutputStream stream,
                                                     std::size_t max_bytes = 16 * 1024 * 1024);
  // Some bytes (whatever is buffered or one read); empty at end of stream.
  Task<Result<std::string>> read_some(OutputStream stream);

  // Takes an output pipe out of the handle, for a reader that outlives it
  // (the pipe then closes with the reader, not with the handle).
  std::optional<asio::posix::stream_descriptor> take_output(OutputStream stream);

  // SIGKILL to the whole group; a no-op once the child was reaped.
  void kill();
  // The test a stretching deadline makes (see ChildSpec): the child used the
  // processor or the disk since the last look (the first look counts its
  // start), or waits for either. False once it was reaped. For a wait of the
  // caller's own on a child without a deadline: the looks share one record.
  bool making_progress();
  // Asks without waiting: nothing while it runs, the status (reaped) once it
  // has ended.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the exit and reaps; later calls give the same status.
  Task<Result<ExitStatus>> wait();

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Marks every descriptor above the standard streams close-on-exec at once:
// those a library opens without the flag (libcurl's wake-up pair) and those
// inherited from whoever started the process. None is meant for a program the
// process starts or becomes: a child's streams are dup2 copies, which lose it.
Result<void> close_descriptors_on_exec();

// Sends `signal` (0 probes) to process group `pgid`, also after its leader was
// reaped, so what the leader left behind is reached: true when delivered,
// false when no such group exists, an I/O error otherwise. While any process
// remains in the group its id cannot be reused for another process.
Result<bool> signal_process_group(int pgid, int signal);

struct CompletedProcess {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;  // more than max_bytes arrived; the rest was read and dropped
  bool stderr_truncated = false;
};

// Runs to the end, collecting both outputs up to max_bytes each. Without
// `input` the standard input is the null device; with it, a pipe that gets
// those bytes and is then closed. The deadline covers the input, the exit and
// draining the pipes, so a grandchild that keeps a pipe open cannot hold the
// caller past it.
Task<Result<CompletedProcess>> run_to_completion(ChildSpec spec, std::chrono::steady_clock::duration deadline,
                                                 std::size_t max_bytes = 1024 * 1024,
                                                 std::optional<std::string> input = std::nullopt);

}  // namespace orvane::runtime
