// The IM agent bridge: a loopback HTTP endpoint through which the chat
// connector's agent adapter opens chat sessions, sends prompts, follows the
// agent's events by cursor and answers permission prompts. Started once at
// start-up; the handle's url and token go to the connector, and its shutdown
// ends the accept loop (so does dropping the handle). Connections already
// served finish on their own; the two event subscribers run until the agent
// runtime's broadcasts close.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "contracts/error.hpp"
#include "http/server.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace orvane::im_runtime::bridge {

class ImAgentBridgeHandle {
 public:
  ImAgentBridgeHandle(std::uint16_t port, std::string token, std::unique_ptr<http::Server> server,
                      std::shared_ptr<BridgeState> state)
      : port_(port),
        url_("http://127.0.0.1:" + std::to_string(port)),
        token_(std::move(token)),
        state_(std::move(state)),
        server_(std::move(server)) {}

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // "im_" and 32 lower-case hex digits; made at every start, memory only.
  const std::string& token() const { return token_; }

  // Stops serving; a second call does nothing.
  runtime::Task<void> shutdown();

  // While the connector runs an identity window for an account without an
  // allow-list, every prompt is refused: the window serves "/whoami" only.
  void set_identity_window_open(bool open) { state_->identity_window_open.store(open); }

 private:
  std::uint16_t port_;
  std::string url_;
  std::string token_;
  std::shared_ptr<BridgeState> state_;
  runtime::AsyncMutex lock_;
  std::unique_ptr<http::Server> server_;
};

// Binds 127.0.0.1:0, makes the token, subscribes to both broadcasts and then
// starts the accept loop. A bind or address failure is an "io" error.
Result<std::shared_ptr<ImAgentBridgeHandle>> start_agent_bridge(boost::asio::any_io_executor executor,
                                                                BridgeServices services);

// Serves one connection: one request, one answer (the server then closes it).
runtime::Task<void> handle_connection(http::Connection& connection, std::shared_ptr<BridgeState> state,
                                      std::string token);

}  // namespace orvane::im_runtime::bridge
