// The supervisor's process table and its operations: spawn or reuse with the
// readiness handshake, lookups, command lines and correlated requests, abort
// with grace, forced kill, removal and shutdown.
#include "agent_runtime/supervisor.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "chat/text.hpp"
#include "logging/logger.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::supervisor {

// Keeps one agent process per chat session and carries commands and answers between callers and
// that process. A launch takes the session's launch lock, retires the session's other processes,
// registers the new child, starts its output pumps and waits for its first answer. Commands all
// pass through one writer, and each request picks its answer by id from a broadcast channel it
// subscribed to before sending. The table hands out shared pointers, so its lock is never held
// while a process is being talked to or killed.
struct AgentRuntimeSupervisor::Inner {
  runtime::AsyncRwLock processes_lock;
  std::unordered_map<PiProcessKey, std::shared_ptr<SupervisedProcess>, PiProcessKeyHash> processes;
  // Guards only the map of launch locks, not the launches themselves.
  runtime::AsyncMutex launch_locks_lock;
  std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>> launch_locks;
};

namespace {

constexpr std::string_view kLogTarget = "orvane::agent_runtime::supervisor";

// Caps the wait for the answer to an abort, separately from the wait for the run to settle.
constexpr auto kAbortAnswerLimit = std::chrono::seconds(2);
constexpr auto kSettlePoll = std::chrono::milliseconds(20);
// Beyond this a deadline is treated as none: the clock could not represent it.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365 * 100);

// A frame with no id, or with an id that is not text, never matches: the number 7 is not the id
// "7".
bool is_id(const nlohmann::json& frame, std::string_view id) {
  if (!frame.is_object()) return false;
  auto it = frame.find("id");
  return it != frame.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The receiver is borrowed and must outlive the task. Frames with other ids are dropped, which
// harms no other request because each one reads through its own subscription.
runtime::Task<Result<nlohmann::json>> wait_for_response(ResponseReceiver& responses, std::string request_id,
                                                        std::string closed_prefix) {
  while (true) {
    auto frame = co_await responses.receive();
    // Every receive error ends the wait, since an answer may have been lost with it.
    if (!frame) co_return fail(OrvaneError::runtime_unavailable(closed_prefix + runtime::describe(frame.error())));
    if (is_id(*frame, request_id)) co_return std::move(*frame);
  }
}

// The task bounded by `limit`; nullopt when the limit passed first.
template <typename T>
runtime::Task<std::optional<T>> within(runtime::Task<T> task, runtime::Duration limit) {
  // Awaits the task directly when there is no real limit, so the timer never has to add a huge
  // duration to the clock.
  if (limit >= kNoDeadline) co_return co_await std::move(task);
  auto done = co_await runtime::with_timeout(std::move(task), limit);
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

// Ends once a whole `period` passed in which the process made no progress,
// and at the latest after kDeadlineStretches + 1 periods: the limit catches
// a start that hangs, not one that a loaded machine slows down.
runtime::Task<void> stalled(std::shared_ptr<ChildHandle> child, runtime::Duration period) {
  // A launch time-out of 20 s gives up after 20 s if the process is idle by then; while it makes
  // progress, another 20 s is granted, up to the fixed number of stretches.
  for (int stretch = 0; stretch < runtime::kDeadlineStretches; ++stretch) {
    co_await runtime::sleep_for(period);
    if (!child->child.making_progress()) co_return;
  }
  // The last period is not followed by a progress check, so even a busy process ends here.
  co_await runtime::sleep_for(period);
}

// True once the process is settled, false when `grace` passed first.
runtime::Task<bool> settled_within(SupervisedProcess& process, runtime::Duration grace) {
  // Only reads the state, so some other task has to settle the process while this one polls.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const AgentProcessState state = co_await process.state();
    // The state is tested before the clock, so an already settled process gives true even with a
    // grace of zero.
    if (contracts::is_settled(state)) co_return true;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (grace < kNoDeadline && waited >= grace) co_return false;
    co_await runtime::sleep_for(kSettlePoll);
  }
}

// Sending and killing need both handles; an entry without them can only be looked up or erased.
bool owns(const SupervisedProcess& process) { return process.child && process.stdin; }

// Holds only what the key knows. The session id, session file and state reported by the agent are
// filled in by the handshake.
AgentProcessSummary new_summary(const PiProcessKey& key) {
  AgentProcessSummary summary;
  summary.session_id = key.session_id;
  summary.working_directory = key.working_directory;
  summary.provider_id = key.provider_id;
  summary.snapshot_hash = key.snapshot_hash;
  summary.account_id = key.account_id;
  return summary;
}

// An I/O error contributes the system's message, any other kind its own detail; callers see
// runtime_unavailable either way.
OrvaneError launch_failed(const OrvaneError& error) {
  const std::string reason = error.kind() == OrvaneError::Kind::Io ? error.io_code().message() : error.detail();
  return OrvaneError::runtime_unavailable("failed to launch agent runtime: " + reason);
}

}  // namespace

// Returns a copy taken under the lock, so the caller sees one consistent moment that may be
// outdated by the time it is used.
runtime::Task<AgentProcessSummary> SupervisedProcess::summary() {
  auto guard = co_await summary_lock.read();
  co_return current_summary;
}

runtime::Task<AgentProcessState> SupervisedProcess::state() {
  auto guard = co_await summary_lock.read();
  co_return current_summary.state;
}

// Checks no transition: the last writer wins, so callers must order their changes themselves.
runtime::Task<void> SupervisedProcess::set_state(AgentProcessState state) {
  auto guard = co_await summary_lock.write();
  current_summary.state = state;
}

runtime::Task<std::string> SupervisedProcess::run_id() {
  auto guard = co_await run_id_lock.read();
  co_return current_run_id;
}

runtime::Task<std::string> SupervisedProcess::stderr_tail() {
  auto guard = co_await tail_lock.lock();
  co_return tail;
}

// Hands on the inner task without awaiting it, so the receiver has to stay alive until the
// returned task ends.
runtime::Task<Result<nlohmann::json>> wait_for_rpc_response(ResponseReceiver& responses, std::string request_id) {
  return wait_for_response(responses, std::move(request_id), "agent runtime response channel closed: ");
}

// The operations are const yet change the tables, because constness does not reach through this
// pointer.
AgentRuntimeSupervisor::AgentRuntimeSupervisor() : inner_(std::make_shared<Inner>()) {}

// Finds dead entries as well as live ones; callers that care must check the state. The shared
// pointer keeps the process object alive even if the entry is erased meanwhile.
runtime::Task<Result<std::shared_ptr<SupervisedProcess>>> AgentRuntimeSupervisor::process(
    const PiProcessKey& key) const {
  auto guard = co_await inner_->processes_lock.read();
  auto it = inner_->processes.find(key);
  if (it == inner_->processes.end())
    co_return fail(OrvaneError::runtime_unavailable("no reusable runtime process matches the requested route"));
  co_return it->second;
}

// False both for an unknown key and for an entry without its handles.
runtime::Task<bool> AgentRuntimeSupervisor::owns_transport(const PiProcessKey& key) const {
  auto found = co_await process(key);
  co_return found && owns(**found);
}

// A process that is aborting, exited or failed is registered but not ready.
runtime::Task<bool> AgentRuntimeSupervisor::is_ready(const PiProcessKey& key) const {
  auto found = co_await process(key);
  if (!found) co_return false;
  const auto state = co_await (*found)->state();
  co_return state == AgentProcessState::Idle || state == AgentProcessState::Running;
}

runtime::Task<Result<AgentProcessSummary>> AgentRuntimeSupervisor::spawn_or_reuse(PiProcessKey key,
                                                                                  SidecarLaunchSpec spec) const {
  std::shared_ptr<runtime::AsyncMutex> session_lock;
  {
    // This lock is held just long enough to fetch or create the session's own lock, so a slow
    // launch in one session does not hold up the others.
    auto guard = co_await inner_->launch_locks_lock.lock();
    auto& entry = inner_->launch_locks[key.session_id];
    if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
    session_lock = entry;
  }
  // Held until the handshake ends. A second call for the same key waits here and then finds the
  // finished process instead of starting another.
  auto launch_guard = co_await session_lock->lock();

  {
    auto guard = co_await inner_->processes_lock.read();
    // Reuse returns before the launch spec is looked at, so a changed spec under the same key does
    // not restart a live process.
    if (auto it = inner_->processes.find(key); it != inner_->processes.end()) {
      auto summary = co_await it->second->summary();
      if (summary.state != AgentProcessState::Exited && summary.state != AgentProcessState::Failed)
        co_return summary;
    }
  }

  // The keys are copied first because the kill and the erase below take the table lock themselves,
  // the erase for writing, which cannot be had while this read lock is held.
  std::vector<PiProcessKey> retired;
  {
    auto guard = co_await inner_->processes_lock.read();
    for (const auto& [other, process] : inner_->processes)
      if (other.session_id == key.session_id && !(other == key)) retired.push_back(other);
  }
  for (const auto& other : retired) {
    // A failed kill stops the launch and leaves the old entry registered, so the session never
    // gets a second process beside one that may still run.
    if (co_await owns_transport(other)) {
      if (auto killed = co_await force_kill(other); !killed) co_return fail(killed.error());
    }
    auto guard = co_await inner_->processes_lock.write();
    inner_->processes.erase(other);
  }

  // The session's other processes are already retired here, and a refusal from this point on does
  // not bring them back.
  if (auto valid = validate_launch_spec(spec); !valid) co_return fail(valid.error());
  auto command = launch_command(key, spec);
  if (!command) co_return fail(command.error());
  auto executor = co_await runtime::asio::this_coro::executor;
  auto child = runtime::Child::spawn(executor, *command);
  if (!child) co_return fail(launch_failed(child.error()));
  logging::debug(kLogTarget, "Agent process spawned", {{"operation", "agent.runtime.spawn"}, {"pid", child->pid()}});
  // All three pipes are required before the process is registered: commands go in through stdin,
  // and both outputs are pumped.
  if (!child->stdin_pipe()) co_return fail(OrvaneError::runtime_unavailable("agent runtime stdin is unavailable"));
  if (!child->stdout_pipe()) co_return fail(OrvaneError::runtime_unavailable("agent runtime stdout is unavailable"));
  if (!child->stderr_pipe()) co_return fail(OrvaneError::runtime_unavailable("agent runtime stderr is unavailable"));

  auto process = std::make_shared<SupervisedProcess>(new_summary(key));
  // The writer refers to the same child handle, so a write reaches the child through its own
  // shared ownership.
  process->child = std::make_shared<ChildHandle>(std::move(*child));
  process->stdin = std::make_shared<StdinWriter>(process->child);
  {
    auto guard = co_await inner_->processes_lock.write();
    // Registration has to precede the handshake, whose probe finds the process by key. It also
    // replaces a dead entry under the same key.
    inner_->processes.insert_or_assign(key, process);
  }
  // The pumps must run before the handshake, because the probe's answer arrives on stdout.
  start_stdout_pump(executor, process);
  start_stderr_pump(executor, process, spec.capability_token);

  if (auto ready = co_await handshake(key, process, spec.timeout_ms); !ready) co_return fail(ready.error());
  co_return co_await process->summary();
}

// Every failed handshake kills the process; it stays registered, dead, until
// a later spawn of its key replaces it or its session's next key retires it.
// The launch time-out is waited again while the process still works: a
// loaded machine may take many times as long to load the agent.
runtime::Task<Result<void>> AgentRuntimeSupervisor::handshake(const PiProcessKey& key,
                                                              std::shared_ptr<SupervisedProcess> process,
                                                              std::uint64_t timeout_ms) const {
  // A fresh id for each launch, so no other frame can be taken for this answer.
  const std::string request_id = "ready-" + util::new_uuid_v4();
  // Subscribing after the send could miss a fast answer.
  auto responses = process->responses.subscribe();
  // One command serves two ends: any answer shows that the agent is up, and its data names the
  // session.
  auto probe = rpc::PiRpcCommand::get_state(request_id);
  if (auto sent = co_await send_rpc_command(key, std::move(probe), std::nullopt); !sent) {
    co_await kill_supervised(*process);
    co_return fail(sent.error());
  }
  // Races the answer against the stall watch. An empty outer value means the watch ended first; an
  // error inside means the response channel failed.
  auto answer = co_await runtime::until(
      wait_for_response(responses, request_id, "agent runtime readiness channel closed: "),
      stalled(process->child, std::chrono::milliseconds(timeout_ms)));
  if (!answer) {
    co_await kill_supervised(*process);
    co_return fail(OrvaneError::timeout("agent runtime readiness timed out"));
  }
  if (!*answer) {
    co_await kill_supervised(*process);
    co_return fail(answer->error());
  }
  // The id match accepted only an object, so the member lookups below are valid on this frame.
  const nlohmann::json& frame = **answer;
  const auto data = frame.find("data");
  const nlohmann::json* session_id = nullptr;
  if (data != frame.end() && data->is_object()) {
    if (auto it = data->find("sessionId"); it != data->end()) session_id = &*it;
  }
  std::optional<OrvaneError> refusal;
  // Only the boolean true counts as success; a missing member becomes null and is refused, and so
  // is the text "true".
  if (frame.value("success", nlohmann::json()) != true) {
    const auto error = frame.find("error");
    refusal = OrvaneError::runtime_unavailable(error != frame.end() && error->is_string() ? error->get<std::string>()
                                                                                          : "agent runtime readiness failed");
  } else if (data == frame.end()) {
    refusal = OrvaneError::runtime_unavailable("get_state response has no data");
  } else if (!session_id || !session_id->is_string() ||
             session_id->get_ref<const std::string&>().empty()) {
    refusal = OrvaneError::runtime_unavailable("get_state response has no sessionId");
  }
  if (refusal) {
    // A failed kill is reported in place of the refusal, as the process may then still be running.
    if (auto killed = co_await kill_supervised(*process); !killed) co_return fail(killed.error());
    co_return fail(std::move(*refusal));
  }
  const auto file = data->find("sessionFile");
  const auto streaming = data->find("isStreaming");
  // All three fields change under one lock, so no reader sees a ready state without its session
  // id. A missing session file becomes an empty text.
  auto guard = co_await process->summary_lock.write();
  process->current_summary.runtime_session_id = session_id->get<std::string>();
  process->current_summary.session_file = file != data->end() && file->is_string() ? file->get<std::string>() : "";
  process->current_summary.state =
      streaming != data->end() && *streaming == true ? AgentProcessState::Running : AgentProcessState::Idle;
  co_return Result<void>{};
}

// Everything that can refuse the command runs before the run id or the state
// changes, so a refused command leaves the process as it was. A failed write
// may have left part of a line in the pipe, which would corrupt every later
// frame: the process is then failed and killed.
runtime::Task<Result<void>> AgentRuntimeSupervisor::write_line(std::shared_ptr<SupervisedProcess> process,
                                                               Result<std::string> line,
                                                               std::optional<std::string> run_id, bool starts_run) {
  // A run id made only of spaces is refused too; no run id at all is allowed.
  if (run_id && chat::trim(*run_id).empty()) co_return fail(OrvaneError::validation("run id must not be empty"));
  // The encoding result arrives unopened, so both send paths report an encoding error here.
  if (!line) co_return fail(line.error());
  if (!process->stdin)
    co_return fail(OrvaneError::runtime_unavailable("registered process has no owned RPC transport"));
  // A command without a run id leaves the previous one in place.
  if (run_id) {
    auto guard = co_await process->run_id_lock.write();
    process->current_run_id = *run_id;
  }
  // Set before the write: afterwards it could overwrite a newer state recorded while the write was
  // waiting.
  if (starts_run) co_await process->set_state(AgentProcessState::Running);
  Result<void> written;
  {
    // Keeps whole lines together when several tasks send at once, as a write can suspend halfway.
    auto guard = co_await process->stdin->lock.lock();
    written = co_await process->stdin->owner->child.write_stdin(std::move(*line));
  }
  if (!written) {
    co_await process->set_state(AgentProcessState::Failed);
    co_await kill_supervised(*process);
    co_return fail(written.error());
  }
  co_return Result<void>{};
}

// Success means the line was written, not that the agent accepted it. Only a prompt marks the
// process as running.
runtime::Task<Result<void>> AgentRuntimeSupervisor::send_rpc_command(const PiProcessKey& key,
                                                                     rpc::PiRpcCommand command,
                                                                     std::optional<std::string> run_id) const {
  auto found = co_await process(key);
  if (!found) co_return fail(found.error());
  const bool starts_run = command.kind == rpc::PiRpcCommand::Kind::Prompt;
  co_return co_await write_line(std::move(*found), rpc::encode_command(command), std::move(run_id), starts_run);
}

// Does not mark the process as running, whatever the command is.
runtime::Task<Result<void>> AgentRuntimeSupervisor::send_official_command(const PiProcessKey& key,
                                                                          nlohmann::json command,
                                                                          std::optional<std::string> run_id) const {
  auto found = co_await process(key);
  if (!found) co_return fail(found.error());
  co_return co_await write_line(std::move(*found), rpc::encode_official_command(command), std::move(run_id), false);
}

runtime::Task<Result<nlohmann::json>> AgentRuntimeSupervisor::request_rpc(const PiProcessKey& key,
                                                                          rpc::PiRpcCommand command,
                                                                          std::optional<std::string> run_id,
                                                                          runtime::Duration timeout) const {
  if (timeout <= runtime::Duration::zero())
    co_return fail(OrvaneError::validation("RPC response timeout must be positive"));
  // Copied in a statement of its own because the next one moves the command, and the order in
  // which call arguments are evaluated is not fixed.
  std::string request_id = command.id;
  co_return co_await answer_to(key, std::move(request_id), send_rpc_command(key, std::move(command), std::move(run_id)),
                               timeout);
}

runtime::Task<Result<nlohmann::json>> AgentRuntimeSupervisor::request_official_command(
    const PiProcessKey& key, nlohmann::json command, std::optional<std::string> run_id,
    runtime::Duration timeout) const {
  // Refused before anything is sent, so a bad time-out has no effect on the agent.
  if (timeout <= runtime::Duration::zero())
    co_return fail(OrvaneError::validation("RPC response timeout must be positive"));
  // The id must be text because answers are matched against text ids only.
  const auto id = command.is_object() ? command.find("id") : command.end();
  if (!command.is_object() || id == command.end() || !id->is_string() ||
      chat::trim(id->get_ref<const std::string&>()).empty())
    co_return fail(OrvaneError::validation("official Pi RPC command requires non-empty id"));
  // A copy is needed here, since the iterator points into the command that is moved next.
  std::string request_id = id->get<std::string>();
  co_return co_await answer_to(key, std::move(request_id),
                               send_official_command(key, std::move(command), std::move(run_id)), timeout);
}

// The send comes in as a task so that it can be awaited after the subscription. A frame that
// reports failure is still returned as an answer; judging its success is the caller's part.
runtime::Task<Result<nlohmann::json>> AgentRuntimeSupervisor::answer_to(const PiProcessKey& key,
                                                                        std::string request_id,
                                                                        runtime::Task<Result<void>> send,
                                                                        runtime::Duration timeout) const {
  auto found = co_await process(key);
  if (!found) co_return fail(found.error());
  auto responses = (*found)->responses.subscribe();
  if (auto sent = co_await std::move(send); !sent) co_return fail(sent.error());
  // The time-out starts after the write, so time spent waiting for the pipe is not counted. When
  // it passes, only the wait ends; the process and its state are left alone.
  auto answer = co_await within(wait_for_rpc_response(responses, request_id), timeout);
  if (!answer) co_return fail(OrvaneError::timeout("agent runtime RPC timed out: " + request_id));
  co_return std::move(*answer);
}

// Records the identity after the agent has moved to another session file. The key and the state
// stay as they are, and both fields change under one lock so they always belong together.
runtime::Task<Result<AgentProcessSummary>> AgentRuntimeSupervisor::refresh_session_identity(
    const PiProcessKey& key, std::string runtime_session_id, std::string session_file) const {
  if (chat::trim(runtime_session_id).empty() || chat::trim(session_file).empty())
    co_return fail(OrvaneError::validation("runtime session identity must not be empty"));
  auto found = co_await process(key);
  if (!found) co_return fail(found.error());
  auto guard = co_await (*found)->summary_lock.write();
  (*found)->current_summary.runtime_session_id = std::move(runtime_session_id);
  (*found)->current_summary.session_file = std::move(session_file);
  co_return (*found)->current_summary;
}

// True means the agent stopped its work and the process lives on; false means it ran out of time
// and was killed.
runtime::Task<Result<bool>> AgentRuntimeSupervisor::abort_with_grace(const PiProcessKey& key, std::string request_id,
                                                                     runtime::Duration grace) const {
  auto found = co_await process(key);
  if (!found) co_return fail(found.error());
  std::shared_ptr<SupervisedProcess> process = std::move(*found);
  // Read before the next state change hides whether there was a run to stop.
  const AgentProcessState previous = co_await process->state();
  auto responses = process->responses.subscribe();
  co_await process->set_state(AgentProcessState::Aborting);
  auto abort_line = rpc::encode_command(rpc::PiRpcCommand::abort(request_id));
  // The kill also covers a refusal made before the write, after which the process would otherwise
  // stay marked as aborting.
  if (auto sent = co_await write_line(process, std::move(abort_line), std::nullopt, false); !sent) {
    co_await kill_supervised(*process);
    co_return fail(sent.error());
  }
  // The smaller limit applies: a grace of 5 s waits 2 s for the answer, a grace of 500 ms waits
  // 500 ms.
  auto answer = co_await within(
      wait_for_response(responses, request_id, "agent runtime abort response channel closed: "),
      std::min<runtime::Duration>(grace, kAbortAnswerLimit));
  // Silence, a broken channel and a refusal all end in a kill but are reported differently: the
  // channel error comes first, then a failed kill, then false for silence and an error for the
  // refusal.
  if (!answer || !*answer || (**answer).value("success", nlohmann::json()) != true) {
    auto killed = co_await kill_supervised(*process);
    if (answer && !*answer) co_return fail(answer->error());
    if (!killed) co_return fail(killed.error());
    if (!answer) co_return false;
    co_return fail(OrvaneError::runtime_unavailable("agent runtime rejected abort"));
  }
  // An idle agent has no run to wind down, so the earlier state is put back without waiting.
  if (previous == AgentProcessState::Idle) {
    co_await process->set_state(AgentProcessState::Idle);
    co_return true;
  }
  // The full grace starts again here, so with 5 s the call may take about 2 + 5 s before it kills.
  if (co_await settled_within(*process, grace)) co_return true;
  if (auto killed = co_await kill_supervised(*process); !killed) co_return fail(killed.error());
  co_return false;
}

// The entry stays in the table. An unknown key is an error here, unlike in the removal below.
runtime::Task<Result<void>> AgentRuntimeSupervisor::force_kill(const PiProcessKey& key) const {
  auto found = co_await process(key);
  if (!found) co_return fail(found.error());
  co_return co_await kill_supervised(**found);
}

runtime::Task<Result<void>> AgentRuntimeSupervisor::remove(const PiProcessKey& key) const {
  if (co_await owns_transport(key)) {
    // The entry is kept when the kill fails, so the process can still be found and killed later.
    if (auto killed = co_await force_kill(key); !killed) co_return fail(killed.error());
  }
  auto guard = co_await inner_->processes_lock.write();
  inner_->processes.erase(key);
  co_return Result<void>{};
}

runtime::Task<Result<void>> AgentRuntimeSupervisor::stop(const PiProcessKey& key, runtime::Duration grace) const {
  auto found = co_await process(key);
  // An unknown key already is what the caller wants, so this succeeds.
  if (!found) co_return Result<void>{};
  auto& process = **found;
  if (owns(process)) {
    // Subscribed before stdin closes, so the end of the output cannot slip by unseen.
    auto frames = process.frames.subscribe();
    {
      // Waits for a line being written, so the agent does not read a cut-off command before the
      // end of its input.
      auto guard = co_await process.stdin->lock.lock();
      process.child->child.close_stdin();
    }
    // Frames and other receive errors are passed over; only the closed channel counts as the end.
    // The receiver is a parameter because a coroutine lambda must not outlive its captures.
    auto output_ended = [](runtime::Broadcast<nlohmann::json>::Receiver& frames) -> runtime::Task<void> {
      for (;;) {
        auto frame = co_await frames.receive();
        if (!frame && std::holds_alternative<runtime::Closed>(frame.error())) co_return;
      }
    };
    (void)co_await runtime::with_timeout(output_ended(frames), grace);
    // Reaps an agent that exited, kills one that did not.
    if (auto killed = co_await kill_supervised(process); !killed) co_return fail(killed.error());
  }
  auto guard = co_await inner_->processes_lock.write();
  inner_->processes.erase(key);
  co_return Result<void>{};
}

runtime::Task<Result<void>> AgentRuntimeSupervisor::shutdown_all(runtime::Duration grace) const {
  std::vector<PiProcessKey> keys;
  {
    // The keys are copied because the loop erases entries and awaits long operations.
    auto guard = co_await inner_->processes_lock.read();
    for (const auto& [key, process] : inner_->processes) keys.push_back(key);
  }
  std::optional<OrvaneError> first_error;
  // Only the first error is kept, so one bad process does not stop the others from being shut
  // down.
  auto keep = [&first_error](const OrvaneError& error) {
    if (!first_error) first_error = error;
  };
  for (const auto& key : keys) {
    auto found = co_await process(key);
    // An entry removed in the meantime needs no more work.
    if (!found) continue;
    auto& process = **found;
    const AgentProcessState state = co_await process.state();
    if (owns(process)) {
      // Only a working agent gets the grace; an idle one goes straight to the kill. Processes are
      // handled one after another, so three running ones with a grace of 5 s may take about 3 × 7
      // s.
      if (state == AgentProcessState::Running || state == AgentProcessState::Aborting) {
        auto aborted = co_await abort_with_grace(key, "shutdown-" + util::new_uuid_v4(), grace);
        if (!aborted) keep(aborted.error());
      }
      // The state is read again because the abort may have ended the process, while a successful
      // abort leaves it alive and still to be killed.
      if (co_await process.state() != AgentProcessState::Exited) {
        if (auto killed = co_await kill_supervised(process); !killed) keep(killed.error());
      }
    }
    auto guard = co_await inner_->processes_lock.write();
    // Erased even after a failed kill, so the copied keys do not linger in the table; the error is
    // reported at the end.
    inner_->processes.erase(key);
  }
  {
    auto guard = co_await inner_->launch_locks_lock.lock();
    // A launch still holding its session lock keeps it alive through its own shared pointer.
    inner_->launch_locks.clear();
  }
  if (first_error) co_return fail(*first_error);
  co_return Result<void>{};
}

}  // namespace orvane::agent_runtime::supervisor
