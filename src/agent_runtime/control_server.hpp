// One private unix-domain control socket for one client program (an agent
// process, a provider sign-in helper run or a package operation): the start
// checks, the socket in a directory only this user can enter, the accept loop
// and one task per connection reading JSON lines. Invariants:
// - The socket's directory is a real directory owned by the effective user
//   with mode exactly 0700 (made so when missing); the socket file is 0600.
// - A connection answers its requests one at a time, in order; a frame or a
//   response over the frame limit, or a stream ending mid-frame, closes it
//   without an answer. Whenever a connection ends, its leases end.
// - A connection proves itself by its first request that passes the token
//   and version checks. Until then it has the proof deadline from its accept,
//   and at the connection cap the oldest unproven one is closed to make room;
//   a proven connection is never closed for another, so when all are proven
//   a newcomer is closed at once.
// - Stopping (shutdown or drop) ends the leases and the accept loop, which
//   removes the socket file; open connections are served until they close.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "agent_runtime/control_dispatch.hpp"
#include "agent_runtime/control_state.hpp"
#include "runtime/oneshot.hpp"

namespace orvane::agent_runtime::control_server {

class ControlServer {
 public:
  static runtime::Task<Result<ControlServer>> start(ControlServerConfig config, ControlServerDependencies dependencies);

  ControlServer(ControlServer&&) noexcept = default;
  ControlServer& operator=(ControlServer&& other) noexcept;
  ~ControlServer();

  // Ends the leases, stops accepting and waits for the accept loop; the
  // server is inert afterwards.
  runtime::Task<Result<void>> shutdown();

  void release_all_credential_leases();
  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::shared_ptr<ControlState>& state() const { return state_; }

  struct Listener;

 private:
  using AcceptDone = runtime::Oneshot<Result<void>>;
  ControlServer(std::shared_ptr<ControlState> state, std::filesystem::path socket_path,
                std::shared_ptr<Listener> listener, AcceptDone::Receiver accept_done);
  void stop();

  std::shared_ptr<ControlState> state_;
  std::filesystem::path socket_path_;
  std::shared_ptr<Listener> listener_;  // present until the stop signal went out
  std::optional<AcceptDone::Receiver> accept_done_;
};

}  // namespace orvane::agent_runtime::control_server
