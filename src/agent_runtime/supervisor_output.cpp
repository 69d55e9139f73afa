// The two output pumps of an agent process and the kill of its group. The
// stdout pump is the only sender on the process's broadcasts and the only
// writer of its event counter; it closes the broadcasts when the output ends
// or fails, so nobody waits on a dead agent until a deadline.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "agent_runtime/supervisor.hpp"
#include "logging/logger.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::supervisor {

namespace {

constexpr std::string_view kOversizedLine = "[redacted oversized diagnostic]\n";

OrvaneError kill_failed(std::string reason) {
  return OrvaneError::runtime_unavailable("failed to kill agent runtime process: " + reason);
}

// The text is a view, so its storage has to outlive the co_await. The callers here await the call
// in the same expression that makes the sanitized line, which keeps that temporary alive while the
// lock is awaited.
runtime::Task<void> append_stderr_tail(SupervisedProcess& process, std::string_view bytes) {
  auto guard = co_await process.tail_lock.lock();
  process.tail.append(bytes);
  // Keeps the newest bytes: a tail 10 bytes over the limit loses its oldest 10, even in the middle
  // of a line.
  if (process.tail.size() > kStderrTailBytes) process.tail.erase(0, process.tail.size() - kStderrTailBytes);
}

// Group first: everything the agent started goes with it. The pid is still
// reserved here (the handle is unreaped), so the group is the agent's own.
runtime::Task<Result<void>> kill_process_tree(ChildHandle& handle) {
  const int pid = handle.child.pid();
  // A negative pid addresses the process group with that id. If that fails, the child alone is
  // signalled, and only a second failure is reported.
  const bool group_killed = ::kill(-pid, SIGKILL) == 0;
  if (!group_killed && ::kill(pid, SIGKILL) != 0) co_return fail(kill_failed(std::strerror(errno)));
  auto waited = co_await runtime::with_timeout(handle.child.wait(), kReapLimit);
  if (!waited) co_return fail(kill_failed("the process did not exit within 5 seconds"));
  // The outer result is the timeout, the inner one the wait itself. A wait error counts only if
  // the group could not be signalled.
  if (!*waited && !group_killed) co_return fail(kill_failed((*waited).error().display()));
  // From here on kill_supervised sends no more signals to this pid, which the system may give to
  // another process.
  handle.reaped = true;
  co_return Result<void>{};
}

runtime::Task<void> publish_event(SupervisedProcess& process, nlohmann::json frame) {
  std::string session_id;
  {
    auto guard = co_await process.summary_lock.read();
    session_id = process.current_summary.session_id;
  }
  // The number is taken before the mapping, so a frame that yields no envelope still uses one up:
  // if frame 5 maps to nothing, listeners see 4 and then 6.
  const std::uint64_t sequence = ++process.event_sequence;
  std::string run_id = co_await process.run_id();
  auto envelope = event::map_pi_event(std::move(frame), util::new_uuid_v4(), std::move(session_id), std::move(run_id),
                                      sequence, util::now_rfc3339_offset());
  if (!envelope) co_return;
  // The envelope is copied only when someone listens on the broadcast too.
  const bool heard = process.events.has_receivers();
  if (auto feed = process.event_feed()) {
    // Only message_update events are dropped, and only from the feed; the broadcast below still
    // gets them. Any other event is queued whatever the backlog. The flag limits the log to one
    // warning per run of skipped deltas: three in a row warn once, and the next queued event
    // rearms it.
    if (envelope->event_type == "message_update" && feed->queued.load() >= kEventFeedDeltaBacklog) {
      if (!feed->skipping)
        logging::warn("orvane::agent_runtime::supervisor", "Pi event pump skips streaming deltas under a backlog",
                      {{"operation", "agent.runtime.event_projection"}, {"error_category", "backlog"}});
      feed->skipping = true;
    } else {
      feed->skipping = false;
      feed->queued.fetch_add(1);
      // Whether someone listens was read once, before this await, and also decides the broadcast
      // below. Asking again there could send an envelope already moved into the feed.
      auto sent = heard ? event::AgentEventEnvelope(*envelope) : std::move(*envelope);
      // The event is counted before the send and taken off again when the channel refuses it.
      if (!co_await feed->channel.send(std::move(sent))) feed->queued.fetch_sub(1);
    }
  }
  if (heard) process.events.send(std::move(*envelope));
}

}  // namespace

std::shared_ptr<EventFeed> SupervisedProcess::attach_event_feed() {
  // A process has at most one feed, so a second caller gets null. The lock also covers the ended
  // flag: a feed attached after end_event_feed is closed at once instead of staying open with no
  // sender.
  std::lock_guard lock(feed_mutex_);
  if (feed_) return nullptr;
  feed_ = std::make_shared<EventFeed>();
  if (output_ended_) feed_->channel.close();
  return feed_;
}

std::shared_ptr<EventFeed> SupervisedProcess::event_feed() {
  std::lock_guard lock(feed_mutex_);
  return feed_;
}

void SupervisedProcess::end_event_feed() {
  std::lock_guard lock(feed_mutex_);
  output_ended_ = true;
  if (feed_) feed_->channel.close();
}

namespace {

runtime::Task<void> stdout_pump(std::shared_ptr<SupervisedProcess> process) {
  rpc::LfJsonDecoder decoder(rpc::kMaxFrameBytes);
  runtime::Child& child = process->child->child;
  while (true) {
    auto chunk = co_await child.read_some(runtime::OutputStream::Stdout);
    if (chunk && chunk->empty()) {
      auto guard = co_await process->summary_lock.write();
      // An empty chunk is the end of the output. Killing is left as it is, because kill_supervised
      // sets Exited itself once it has dealt with the child.
      if (process->current_summary.state != AgentProcessState::Killing)
        process->current_summary.state = AgentProcessState::Exited;
      break;
    }
    auto frames = chunk ? decoder.push(*chunk) : fail(chunk.error());
    // A read error and a rejected frame are handled alike. The result of the kill is dropped, so
    // the channels below are closed even if it fails.
    if (!frames) {
      co_await process->set_state(AgentProcessState::Failed);
      co_await kill_supervised(*process);
      break;
    }
    for (auto& frame : *frames) {
      if (process->frames.has_receivers()) process->frames.send(frame);
      const auto type = frame.is_object() ? frame.find("type") : frame.end();
      const bool has_type = frame.is_object() && type != frame.end() && type->is_string();
      if (has_type && *type == "response") {
        process->responses.send(std::move(frame));
        // The frame has been moved away, so it must not reach publish_event; responses therefore
        // take no event number.
        continue;
      }
      // The state changes before the event is published, so a listener that reacts to agent_end
      // does not act ahead of the change to Idle.
      if (has_type && *type == "agent_end") co_await process->set_state(AgentProcessState::Idle);
      if (has_type && *type == "agent_start") co_await process->set_state(AgentProcessState::Running);
      co_await publish_event(*process, std::move(frame));
    }
  }
  process->responses.close();
  process->frames.close();
  process->events.close();
  process->end_event_feed();
}

runtime::Task<void> stderr_pump(std::shared_ptr<SupervisedProcess> process, std::string token) {
  runtime::Child& child = process->child->child;
  std::string pending;
  while (true) {
    auto chunk = co_await child.read_some(runtime::OutputStream::Stderr);
    if (!chunk) co_return;
    if (chunk->empty()) {
      // A last line without a newline is still recorded when the stream ends.
      if (!pending.empty()) co_await append_stderr_tail(*process, sanitize_stderr_line(pending, token));
      co_return;
    }
    pending += *chunk;
    std::size_t start = 0;
    // Complete lines are cut out by offset and erased together afterwards, since each line is a
    // view into the pending text. With "ab\ncd" the line is "ab\n", start becomes 3 and "cd" waits
    // for the next chunk.
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, newline + 1 - start);
      co_await append_stderr_tail(*process, sanitize_stderr_line(line, token));
      start = newline + 1;
    }
    pending.erase(0, start);
    // Only text without a newline is left here, so this bounds the memory a single endless line
    // can take.
    if (pending.size() > kStderrPendingLimit) {
      pending.clear();
      co_await append_stderr_tail(*process, kOversizedLine);
    }
  }
}

}  // namespace

// The handle's lock makes concurrent kills take turns; a later caller finds the child reaped and
// goes straight to Exited. A process without a child does the same. The failure returns skip that
// last step.
runtime::Task<Result<void>> kill_supervised(SupervisedProcess& process) {
  co_await process.set_state(AgentProcessState::Killing);
  if (process.child) {
    ChildHandle& handle = *process.child;
    auto guard = co_await handle.lock.lock();
    if (!handle.reaped) {
      // A look without reaping: WNOWAIT leaves an exited child's pid reserved.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(handle.child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        co_return fail(
            OrvaneError::runtime_unavailable(std::string("failed to inspect agent runtime process: ") + std::strerror(errno)));
      // With WNOHANG a child that still runs leaves si_pid at the zero it was initialised to, so a
      // match means it has already exited and only needs reaping.
      if (info.si_pid == handle.child.pid()) {
        auto reaped = co_await runtime::with_timeout(handle.child.wait(), kReapLimit);
        // A wait that times out leaves the flag unset, so a later call looks at the child again.
        handle.reaped = reaped.has_value();
      } else if (auto killed = co_await kill_process_tree(handle); !killed) {
        co_return fail(killed.error());
      }
    }
  }
  co_await process.set_state(AgentProcessState::Exited);
  co_return Result<void>{};
}

void start_stdout_pump(runtime::asio::any_io_executor executor, std::shared_ptr<SupervisedProcess> process) {
  // The coroutine owns a share of the process, which keeps it alive until the pump ends, as nobody
  // awaits a detached task.
  runtime::asio::co_spawn(executor, stdout_pump(std::move(process)), runtime::asio::detached);
}

void start_stderr_pump(runtime::asio::any_io_executor executor, std::shared_ptr<SupervisedProcess> process,
                       std::string capability_token) {
  runtime::asio::co_spawn(executor, stderr_pump(std::move(process), std::move(capability_token)),
                          runtime::asio::detached);
}

}  // namespace orvane::agent_runtime::supervisor
