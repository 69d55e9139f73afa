// A local MCP server as a child process: JSON-RPC messages as single lines on
// its standard input and output, frames over 1 MiB refused, standard error
// drained into the capture. The child leads its own process group; the
// shared StdioProcessTree remembers the group and whether it was terminated,
// so the transport, the client and the tree's release kill it at most once.
// close: end of input, 3 s for the exit, SIGTERM to the group, 2 s, SIGKILL,
// 5 s, then the child itself; after an exit what is left of the group gets
// SIGTERM, then SIGKILL after 2 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/sdk_client/service.hpp"
#include "mcp/sdk_client/stderr_capture.hpp"
#include "runtime/child_process.hpp"

namespace orvane::mcp::sdk_client {

inline constexpr std::size_t kMaxStdioFrameBytes = 1u << 20;

// The waits of close and of the sweep; tests shorten them.
struct StdioCloseTimings {
  std::chrono::milliseconds input_lock{3000};
  std::chrono::milliseconds exit_after_eof{3000};
  std::chrono::milliseconds exit_after_term{2000};
  std::chrono::milliseconds exit_after_kill{5000};
  std::chrono::milliseconds sweep{2000};
  std::chrono::milliseconds sweep_poll{25};
  std::chrono::milliseconds drain{1000};
};

class StdioProcessTree {
 public:
  explicit StdioProcessTree(std::uint32_t pid) : pid_(pid) {}
  ~StdioProcessTree() { terminate_on_drop(); }
  StdioProcessTree(const StdioProcessTree&) = delete;
  StdioProcessTree& operator=(const StdioProcessTree&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Claims the final kill: SIGKILL to the group unless already terminated; a
  // failed kill releases the claim.
  Result<void> kill_group();
  void terminate_on_drop();
  runtime::Task<Result<void>> terminate_descendants_after_parent_exit(const StdioCloseTimings& timings);
  void mark_terminated() { terminated_.store(true); }
  bool terminated() const { return terminated_.load(); }

 private:
  std::uint32_t pid_;
  std::atomic<bool> terminated_ = false;
};

// kill(-pid, signal); ESRCH counts as delivered.
Result<void> signal_unix_process_group(std::uint32_t pid, int signal);

// Clears the environment and copies PATH, HOME, USER, USERNAME, TMPDIR, TEMP,
// TMP, LANG, LC_ALL, TERM and SHELL when set and valid UTF-8.
void apply_stdio_env_policy(runtime::ChildSpec& spec);

class BoundedStdioTransport final : public Transport {
 public:
  struct Spawned;
  static Result<Spawned> spawn(boost::asio::any_io_executor executor, runtime::ChildSpec spec,
                               std::vector<std::string> redactions, StdioCloseTimings timings = {});

  ~BoundedStdioTransport() override;

  runtime::Task<TransportResult<void>> send(Json message) override;
  runtime::Task<std::optional<Json>> receive() override;
  runtime::Task<TransportResult<void>> close() override;

  struct InputSlot;
  struct DrainTask;

  BoundedStdioTransport(runtime::Child child, std::shared_ptr<InputSlot> input,
                        std::shared_ptr<StdioProcessTree> tree, std::shared_ptr<DrainTask> drain,
                        SanitizedStderrCapture capture, StdioCloseTimings timings);

 private:
  runtime::Task<TransportResult<void>> stop_child(runtime::Child& child, bool input_closed);

  std::optional<runtime::Child> child_;
  std::shared_ptr<InputSlot> input_;
  std::shared_ptr<StdioProcessTree> tree_;
  std::shared_ptr<DrainTask> drain_;
  SanitizedStderrCapture capture_;
  StdioCloseTimings timings_;
};

struct BoundedStdioTransport::Spawned {
  std::unique_ptr<BoundedStdioTransport> transport;
  std::shared_ptr<StdioProcessTree> tree;
  SanitizedStderrCapture capture;
};

}  // namespace orvane::mcp::sdk_client
