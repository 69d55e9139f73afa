// What the IM agent bridge uses of the agent runtime: binding a session,
// starting, cancelling and answering runs, dropping a session's pending
// project-trust prompts, and the two event broadcasts. The bridge holds only
// this interface, so tests can script the runtime (lag, a bind that blocks, a
// run that settles before it is registered); `service_runtime` wraps the real
// service.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "agent_runtime/fwd.hpp"
#include "agent_runtime/product/requests.hpp"
#include "contracts/error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace orvane::im_runtime::bridge {

// One subscription to a broadcast of the runtime: each value in order, a
// lag with the number of values missed, or the end.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual runtime::Task<std::expected<nlohmann::json, runtime::BroadcastError>> receive() = 0;
};

class BridgeRuntime {
 public:
  virtual ~BridgeRuntime() = default;

  virtual runtime::Task<Result<void>> bind_session(agent_runtime::product::SessionBindRequest request) = 0;
  // The started run's execution id.
  virtual runtime::Task<Result<std::string>> run(agent_runtime::product::AgentRunRequest request) = 0;
  virtual runtime::Task<Result<void>> cancel(std::string execution_id) = 0;
  // Answers a pending request only when it belongs to `session_id`.
  virtual runtime::Task<Result<void>> respond_extension_ui(agent_runtime::product::ExtensionUiResponse response,
                                                           std::string session_id) = 0;
  // How many of the session's pending project-trust prompts were dropped.
  virtual runtime::Task<std::size_t> cancel_pending_project_trust_requests(std::string session_id) = 0;
  virtual std::unique_ptr<EventStream> subscribe_product_events() = 0;
  virtual std::unique_ptr<EventStream> subscribe_extension_ui_requests() = 0;
};

std::shared_ptr<BridgeRuntime> service_runtime(std::shared_ptr<agent_runtime::service::AgentRuntimeService> service);

}  // namespace orvane::im_runtime::bridge
