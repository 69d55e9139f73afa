/*
 * Runs a child process as a message transport and takes its process group down with it. spawn
 * starts the child, moves its stdin into a mutex-guarded slot and its stderr into a drain
 * coroutine, and returns the transport with shared handles to the process tree and the captured
 * stderr. send writes through the slot and receive reads stdout from the child; close empties both
 * the slot and child_, so later calls find nothing to use. An atomic flag in the tree is claimed
 * before the final kill, so close, receive and the destructors can each ask for it in whatever
 * order they run.
 */
#include "mcp/sdk_client/stdio_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "logging/logger.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/timer.hpp"
#include "util/utf8.hpp"

namespace orvane::mcp::sdk_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStdioTarget = "orvane::mcp::sdk_client::stdio";
constexpr std::string_view kAllowedEnv[] = {"PATH", "HOME",   "USER", "USERNAME", "TMPDIR", "TEMP",
                                            "TMP",  "LANG",   "LC_ALL", "TERM",   "SHELL"};

TransportError io_error(const OrvaneError& e) { return {e.display(), std::nullopt}; }

}  // namespace

// Held by shared_ptr because a send suspended on the lock or the write keeps its own reference.
// pipe may be touched only while mutex is held.
struct BoundedStdioTransport::InputSlot {
  runtime::AsyncMutex mutex;
  std::optional<asio::posix::stream_descriptor> pipe;  // empty once close took it
};

// The standard-error drain on a strand of its own, so close can abort it from
// any thread by posting the cancellation there.
struct BoundedStdioTransport::DrainTask {
  explicit DrainTask(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;

  // The posted handler owns a reference, so the strand and the signal stay alive until the emit
  // has run, even when the transport is already gone.
  static void abort(const std::shared_ptr<DrainTask>& self) {
    asio::post(self->strand, [self]() { self->cancel.emit(asio::cancellation_type::terminal); });
  }
};

Result<void> signal_unix_process_group(std::uint32_t pid, int signal) {
  // 2147483648 and above would turn negative in the cast to int. The boolean inside sent is
  // dropped: a group that no longer exists is a success here, and only the probe in the sweep
  // looks at it.
  if (pid >= (1u << 31)) return fail(OrvaneError::other("MCP process ID exceeds Unix pid_t range"));
  auto sent = runtime::signal_process_group(static_cast<int>(pid), signal);
  if (!sent) return fail(sent.error());
  return {};
}

Result<void> StdioProcessTree::kill_group() {
  // exchange lets exactly one of several racing callers see false and send the signal; the others
  // report success at once. Storing false after a failure lets a later caller, such as the
  // destructor, try again.
  if (terminated_.exchange(true)) return {};
  auto killed = signal_unix_process_group(pid_, SIGKILL);
  if (!killed) terminated_.store(false);
  return killed;
}

void StdioProcessTree::terminate_on_drop() {
  if (auto killed = kill_group(); !killed)
    logging::warn(kStdioTarget, "failed to terminate MCP process tree during drop",
                  {{"process_id", pid_}, {"error", killed.error().display()}});
}

runtime::Task<Result<void>> StdioProcessTree::terminate_descendants_after_parent_exit(const StdioCloseTimings& timings) {
  // The claim is taken before the first signal, so a kill_group call made during the sweep returns
  // without sending SIGKILL and the group gets its grace period.
  if (terminated_.exchange(true)) co_return Result<void>{};
  if (auto term = signal_unix_process_group(pid_, SIGTERM); !term) co_return fail(term.error());
  auto group_exists = [this] {
    // Signal 0 delivers nothing and only asks whether the group exists. A pid outside the int
    // range counts as absent.
    auto probe = pid_ < (1u << 31) ? runtime::signal_process_group(static_cast<int>(pid_), 0) : Result<bool>(false);
    return !probe || *probe;  // an error other than "no such group" counts as present
  };
  // With the default timings this is 2000 ms in steps of 25 ms, so at most about 80 probes; it
  // ends early once the group is gone.
  const auto deadline = std::chrono::steady_clock::now() + timings.sweep;
  while (group_exists() && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep_for(timings.sweep_poll);
  // The loop ends for either reason, so the group is probed again. SIGKILL is sent directly,
  // because kill_group would see the flag claimed above and do nothing.
  if (group_exists()) {
    if (auto killed = signal_unix_process_group(pid_, SIGKILL); !killed) co_return fail(killed.error());
  }
  co_return Result<void>{};
}

void apply_stdio_env_policy(runtime::ChildSpec& spec) {
  // Wipes whatever the caller had put in spec.env, so variables meant for one server must be added
  // after this call.
  spec.clear_env = true;
  spec.env.clear();
  for (auto name : kAllowedEnv) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && util::is_valid_utf8(value)) spec.env.emplace(name, value);
  }
}

BoundedStdioTransport::BoundedStdioTransport(runtime::Child child, std::shared_ptr<InputSlot> input,
                                             std::shared_ptr<StdioProcessTree> tree, std::shared_ptr<DrainTask> drain,
                                             SanitizedStderrCapture capture, StdioCloseTimings timings)
    : child_(std::move(child)), input_(std::move(input)), tree_(std::move(tree)), drain_(std::move(drain)),
      capture_(std::move(capture)), timings_(timings) {}

Result<BoundedStdioTransport::Spawned> BoundedStdioTransport::spawn(asio::any_io_executor executor,
                                                                   runtime::ChildSpec spec,
                                                                   std::vector<std::string> redactions,
                                                                   StdioCloseTimings timings) {
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = runtime::Stdio::Pipe;
  // Must be set before the spawn: the checks below return early and drop a child that is already
  // running.
  spec.kill_on_drop = true;
  auto child = runtime::Child::spawn(executor, spec);
  if (!child) return fail(child.error());
  if (child->pid() <= 0) return fail(OrvaneError::other("spawned MCP process has no process ID"));
  if (!child->stdout_pipe()) return fail(OrvaneError::other("spawned MCP process has no stdout pipe"));
  if (!child->stdin_pipe()) return fail(OrvaneError::other("spawned MCP process has no stdin pipe"));
  if (!child->stderr_pipe()) return fail(OrvaneError::other("spawned MCP process has no stderr pipe"));

  auto tree = std::make_shared<StdioProcessTree>(static_cast<std::uint32_t>(child->pid()));
  // Copies of the capture share one tail, so the drain coroutine, the transport and the caller all
  // work on the same lines.
  SanitizedStderrCapture capture;
  auto input = std::make_shared<InputSlot>();
  input->pipe.emplace(executor, child->stdin_pipe()->release());
  asio::posix::stream_descriptor err(executor, child->stderr_pipe()->release());

  auto drain = std::make_shared<DrainTask>(executor);
  // The completion handler holds drain, which keeps the strand and the cancellation signal alive
  // as long as the coroutine uses them. It also swallows an exception from the drain instead of
  // letting it escape into the executor.
  asio::co_spawn(drain->strand, drain_child_stderr(std::move(err), std::move(redactions), capture),
                 asio::bind_cancellation_slot(drain->cancel.slot(), [drain](std::exception_ptr) {}));

  auto transport = std::make_unique<BoundedStdioTransport>(std::move(*child), std::move(input), tree, std::move(drain),
                                                           capture, timings);
  return Spawned{std::move(transport), std::move(tree), std::move(capture)};
}

// A destructor cannot await, so there is no grace period here: the drain is aborted and the group
// gets SIGKILL at once. After a successful close, drain_ and child_ are empty and the tree is
// already claimed, which leaves nothing to do.
BoundedStdioTransport::~BoundedStdioTransport() {
  if (drain_) DrainTask::abort(drain_);
  tree_->terminate_on_drop();
  if (child_) child_->kill();
}

runtime::Task<TransportResult<void>> BoundedStdioTransport::send(Json message) {
  std::string frame;
  frame.reserve(128);
  try {
    // Serialising before the lock keeps a message that cannot be dumped, for example one with
    // invalid UTF-8, from reaching the pipe. dump escapes newlines inside strings, so the '\n'
    // added below is the only one in the frame.
    frame = message.dump();
  } catch (const std::exception& e) {
    co_return std::unexpected(TransportError{e.what(), std::nullopt});
  }
  frame += '\n';
  auto input = input_;
  auto guard = co_await input->mutex.lock();
  // Checked after the lock is won, since close may have reset the pipe while this send was
  // waiting.
  if (!input->pipe) co_return std::unexpected(TransportError{"transport closed", std::nullopt});
  auto [ec, n] = co_await asio::async_write(*input->pipe, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TransportError{ec.message(), std::nullopt});
  if (n == 0) co_return std::unexpected(TransportError{"failed to write whole buffer", std::nullopt});
  co_return TransportResult<void>{};
}

runtime::Task<std::optional<Json>> BoundedStdioTransport::receive() {
  if (!child_) co_return std::nullopt;
  while (true) {
    auto line = co_await child_->read_line(runtime::OutputStream::Stdout, kMaxStdioFrameBytes);
    // The service loop stopped waiting: no frame was refused.
    if (!line && line.error().io_code() == std::errc::operation_canceled) co_return std::nullopt;
    if (!line) {
      std::string error = line.error().io_code() == std::errc::message_size ? "MCP JSON-RPC frame exceeds 1 MiB"
                                                                            : line.error().display();
      logging::warn(kStdioTarget, "closed MCP stdio transport after oversized or invalid frame",
                    {{"error", error}, {"max_frame_bytes", kMaxStdioFrameBytes}});
      // A read failure ends the whole transport and kills the group, unlike a complete line that
      // merely fails to parse, which is skipped below.
      if (auto killed = tree_->kill_group(); !killed)
        logging::warn(kStdioTarget, "failed to terminate MCP process tree after invalid frame",
                      {{"termination_error", killed.error().display()}});
      co_return std::nullopt;
    }
    // An empty optional ends the messages, while an empty string is just a blank line and is
    // passed over.
    if (!*line) co_return std::nullopt;
    if ((*line)->empty()) continue;
    Json message = Json::parse(**line, nullptr, false);
    if (message.is_discarded() || !is_jsonrpc_message(message)) {
      logging::debug(kStdioTarget, "ignored invalid MCP stdio JSON-RPC frame",
                     {{"error", message.is_discarded() ? "invalid JSON" : "not a JSON-RPC message"}});
      continue;
    }
    co_return message;
  }
}

runtime::Task<TransportResult<void>> BoundedStdioTransport::close() {
  // A send blocked on a full pipe holds the input slot: wait for it only so
  // long, then go on with the signals, which end that send too.
  bool input_closed = false;
  if (auto guard = co_await runtime::with_timeout(input_->mutex.lock(), timings_.input_lock)) {
    // Destroying the descriptor closes the write end, which the server sees as end of input.
    input_->pipe.reset();
    input_closed = true;
  } else {
    logging::warn(kStdioTarget, "MCP stdio input still busy at close; escalating", {{"process_id", tree_->pid()}});
  }
  // Taking the child out makes a repeated close go to kill_group, which reports success if the
  // tree is already terminated.
  auto child = std::exchange(child_, std::nullopt);
  if (!child) {
    if (auto killed = tree_->kill_group(); !killed) co_return std::unexpected(io_error(killed.error()));
  } else if (auto stopped = co_await stop_child(*child, input_closed); !stopped) {
    co_return std::unexpected(stopped.error());
  }
  // Reached only when the child was stopped without error; otherwise drain_ stays set and the
  // destructor aborts it. The wait is bounded because a surviving process can hold stderr open.
  if (auto drain = std::exchange(drain_, nullptr)) {
    if (!co_await runtime::with_timeout(capture_.wait_drained(), timings_.drain)) DrainTask::abort(drain);
  }
  co_return TransportResult<void>{};
}

// Escalates step by step and returns at the first exit it sees. With the default timings the
// limits add up to 3 + 2 + 5 = 10 seconds, or 7 when the input could not be closed. In each
// exited_within result, an empty outer value means the time ran out, and an error inside means the
// wait itself failed.
runtime::Task<TransportResult<void>> BoundedStdioTransport::stop_child(runtime::Child& child, bool input_closed) {
  auto exited_within = [&child](std::chrono::milliseconds limit) { return runtime::with_timeout(child.wait(), limit); };
  // A coroutine lambda reads its captures from the lambda object, so sweep must stay in scope
  // until its task has finished; awaiting it in the return statement ensures that.
  auto sweep = [this]() -> runtime::Task<TransportResult<void>> {
    if (auto swept = co_await tree_->terminate_descendants_after_parent_exit(timings_); !swept)
      co_return std::unexpected(io_error(swept.error()));
    co_return TransportResult<void>{};
  };
  if (input_closed) {
    if (auto exit = co_await exited_within(timings_.exit_after_eof)) {
      if (!*exit) co_return std::unexpected(io_error(exit->error()));
      co_return co_await sweep();
    }
  }
  // Sent without claiming the tree, so that the sweep or kill_group can still make the claim
  // afterwards.
  if (auto term = signal_unix_process_group(tree_->pid(), SIGTERM); !term)
    co_return std::unexpected(io_error(term.error()));
  if (auto exit = co_await exited_within(timings_.exit_after_term)) {
    if (!*exit) co_return std::unexpected(io_error(exit->error()));
    co_return co_await sweep();
  }
  if (auto killed = tree_->kill_group(); !killed) co_return std::unexpected(io_error(killed.error()));
  if (auto exit = co_await exited_within(timings_.exit_after_kill)) {
    if (!*exit) co_return std::unexpected(io_error(exit->error()));
    tree_->mark_terminated();
    co_return TransportResult<void>{};
  }
  // The last resort aims at the child itself rather than its group, and the wait after it has no
  // time limit.
  child.kill();
  if (auto exit = co_await child.wait(); !exit) co_return std::unexpected(io_error(exit.error()));
  tree_->mark_terminated();
  co_return TransportResult<void>{};
}

}  // namespace orvane::mcp::sdk_client
