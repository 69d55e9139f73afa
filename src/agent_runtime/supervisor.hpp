// The agent process supervisor: at most one agent child per process key,
// started with a cleared environment in its own process group, talked to in
// JSON lines (rpc.hpp), its output turned into answers and event envelopes on
// three broadcasts, its standard error kept as a redacted tail, and stopped by
// abort with grace or by killing the whole group.
//
// Invariants:
// - A process enters `processes` only through spawn_or_reuse and leaves it
//   only through a retiring spawn, remove, stop or shutdown_all.
// - The stdout pump is the only sender on a process's broadcasts and closes
//   them when the output ends, so every waiter on a dead agent wakes at once.
// - Lock order: launch-lock map, a session's launch lock, `processes`, a
//   process's summary; the stdin lock is taken last and alone.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_runtime/contracts.hpp"
#include "agent_runtime/event.hpp"
#include "agent_runtime/rpc.hpp"
#include "chat/permission_mode.hpp"
#include "contracts/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/child_process.hpp"
#include "runtime/timer.hpp"

namespace orvane::agent_runtime::supervisor {

using contracts::AgentProcessState;
using contracts::AgentProcessSummary;
using contracts::SidecarLaunchSpec;

inline constexpr std::size_t kStderrTailBytes = 32 * 1024;
// Past this many pending stderr bytes without a line feed the line is dropped.
inline constexpr std::size_t kStderrPendingLimit = 16 * 1024;
// How long a killed child may take to be reaped before the kill counts as failed.
inline constexpr auto kReapLimit = std::chrono::seconds(5);

// The identity of a reusable agent process. The permission mode is part of
// it, so a session switched to another mode never reuses a process started
// under the old one.
struct PiProcessKey {
  std::string session_id;
  std::string working_directory;
  std::string provider_id;
  std::optional<std::string> account_id;
  std::string snapshot_hash;
  chat::ChatPermissionMode permission_mode = chat::ChatPermissionMode::FullAccess;

  static Result<PiProcessKey> make(std::string session_id, std::string working_directory, std::string provider_id,
                                   std::optional<std::string> account_id, std::string snapshot_hash,
                                   chat::ChatPermissionMode permission_mode);

  bool operator==(const PiProcessKey&) const = default;
};

struct PiProcessKeyHash {
  std::size_t operator()(const PiProcessKey& key) const;
};

Result<void> validate_launch_spec(const SidecarLaunchSpec& spec);

// The (name, value) pairs an agent keeps from the back end's environment.
std::vector<std::pair<std::string, std::string>> safe_inherited_environment();

// Node's options for every run of the agent host, given before the script.
// The doctor takes the same: Node keeps compiled code per set of V8 flags.
std::vector<std::string> node_options();

// Program, arguments, working directory and environment of a new agent.
Result<runtime::ChildSpec> launch_command(const PiProcessKey& key, const SidecarLaunchSpec& spec);

// The bytes stored for one stderr line: the line itself, or a marker when it
// may carry the capability token or a secret.
std::string sanitize_stderr_line(std::string_view line, std::string_view capability_token);

struct ChildHandle {
  explicit ChildHandle(runtime::Child child) : child(std::move(child)) {}
  runtime::AsyncMutex lock;  // held by the exit check, the kill and the reaping
  runtime::Child child;
  bool reaped = false;  // under `lock`; once set, the pid may belong to a stranger
};

struct StdinWriter {
  explicit StdinWriter(std::shared_ptr<ChildHandle> owner) : owner(std::move(owner)) {}
  runtime::AsyncMutex lock;  // every command line is written whole under it
  std::shared_ptr<ChildHandle> owner;
};

inline constexpr std::size_t kEventFeedCapacity = std::size_t{1} << 16;
// Queued envelopes past which the feed skips streaming deltas.
inline constexpr std::size_t kEventFeedDeltaBacklog = 2048;

// The event pump's own feed of a process's envelopes, beside the lossy
// broadcast: in order, every lifecycle event kept (the stdout pump waits for
// room rather than drop one), only "message_update" deltas skipped while
// the backlog is long. Closed when the output ends.
struct EventFeed {
  runtime::Channel<event::AgentEventEnvelope> channel{kEventFeedCapacity};
  std::atomic<std::size_t> queued{0};
  bool skipping = false;  // the stdout pump's own
};

struct SupervisedProcess {
  explicit SupervisedProcess(AgentProcessSummary initial) : current_summary(std::move(initial)) {}

  runtime::Task<AgentProcessSummary> summary();
  runtime::Task<AgentProcessState> state();
  runtime::Task<void> set_state(AgentProcessState state);
  runtime::Task<std::string> run_id();
  runtime::Task<std::string> stderr_tail();

  runtime::AsyncRwLock summary_lock;
  AgentProcessSummary current_summary;  // under summary_lock
  std::shared_ptr<ChildHandle> child;
  std::shared_ptr<StdinWriter> stdin;
  runtime::Broadcast<nlohmann::json> responses{64};
  runtime::Broadcast<nlohmann::json> frames{512};
  runtime::Broadcast<event::AgentEventEnvelope> events{512};
  runtime::AsyncRwLock run_id_lock;
  std::string current_run_id = "bootstrap";  // under run_id_lock
  std::atomic<std::uint64_t> event_sequence{0};
  runtime::AsyncMutex tail_lock;
  std::string tail;  // under tail_lock; the last kStderrTailBytes stored

  // The feed of the one event pump; none when a pump already has it. After
  // the output ended the feed comes back closed.
  std::shared_ptr<EventFeed> attach_event_feed();
  std::shared_ptr<EventFeed> event_feed();
  void end_event_feed();

 private:
  std::mutex feed_mutex_;
  std::shared_ptr<EventFeed> feed_;  // under feed_mutex_
  bool output_ended_ = false;        // under feed_mutex_
};

using ResponseReceiver = runtime::Broadcast<nlohmann::json>::Receiver;

// Marks the process Killing, kills its whole process group (the child alone
// when that fails), reaps it within kReapLimit and marks it Exited.
runtime::Task<Result<void>> kill_supervised(SupervisedProcess& process);

// Both pumps run detached until their pipe ends or fails. The stdout pump
// closes the three broadcasts when it ends.
void start_stdout_pump(runtime::asio::any_io_executor executor, std::shared_ptr<SupervisedProcess> process);
void start_stderr_pump(runtime::asio::any_io_executor executor, std::shared_ptr<SupervisedProcess> process,
                       std::string capability_token);

// The first frame on `responses` whose "id" is `request_id`.
runtime::Task<Result<nlohmann::json>> wait_for_rpc_response(ResponseReceiver& responses, std::string request_id);

class AgentRuntimeSupervisor {
 public:
  AgentRuntimeSupervisor();

  runtime::Task<Result<AgentProcessSummary>> spawn_or_reuse(PiProcessKey key, SidecarLaunchSpec spec) const;

  runtime::Task<Result<std::shared_ptr<SupervisedProcess>>> process(const PiProcessKey& key) const;
  runtime::Task<bool> owns_transport(const PiProcessKey& key) const;
  // Registered and its readiness answer set it Idle or Running.
  runtime::Task<bool> is_ready(const PiProcessKey& key) const;

  runtime::Task<Result<void>> send_rpc_command(const PiProcessKey& key, rpc::PiRpcCommand command,
                                               std::optional<std::string> run_id) const;
  runtime::Task<Result<void>> send_official_command(const PiProcessKey& key, nlohmann::json command,
                                                    std::optional<std::string> run_id) const;
  runtime::Task<Result<nlohmann::json>> request_rpc(const PiProcessKey& key, rpc::PiRpcCommand command,
                                                    std::optional<std::string> run_id, runtime::Duration timeout) const;
  runtime::Task<Result<nlohmann::json>> request_official_command(const PiProcessKey& key, nlohmann::json command,
                                                                 std::optional<std::string> run_id,
                                                                 runtime::Duration timeout) const;
  runtime::Task<Result<AgentProcessSummary>> refresh_session_identity(const PiProcessKey& key,
                                                                      std::string runtime_session_id,
                                                                      std::string session_file) const;

  runtime::Task<Result<bool>> abort_with_grace(const PiProcessKey& key, std::string request_id,
                                               runtime::Duration grace) const;
  runtime::Task<Result<void>> force_kill(const PiProcessKey& key) const;
  runtime::Task<Result<void>> remove(const PiProcessKey& key) const;
  // Closes the agent's standard input, which an idle agent answers by
  // exiting; kills the group if its output has not ended after `grace`. The
  // process then leaves the map.
  runtime::Task<Result<void>> stop(const PiProcessKey& key, runtime::Duration grace) const;
  runtime::Task<Result<void>> shutdown_all(runtime::Duration grace) const;

  struct Inner;

 private:
  static runtime::Task<Result<void>> write_line(std::shared_ptr<SupervisedProcess> process, Result<std::string> line,
                                                std::optional<std::string> run_id, bool starts_run);
  runtime::Task<Result<void>> handshake(const PiProcessKey& key, std::shared_ptr<SupervisedProcess> process,
                                        std::uint64_t timeout_ms) const;
  // Runs `send` once subscribed to the process's answers, then waits up to
  // `timeout` for the answer to `request_id`.
  runtime::Task<Result<nlohmann::json>> answer_to(const PiProcessKey& key, std::string request_id,
                                                  runtime::Task<Result<void>> send, runtime::Duration timeout) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace orvane::agent_runtime::supervisor
