/*
 * Adapts the agent runtime service to the narrow interface the bridge is written against. Calls
 * are forwarded to the shared service with their errors intact, and successful results are cut
 * down to what the bridge needs. Subscriptions wrap a broadcast receiver in an EventStream that
 * the caller owns.
 */
#include "im_runtime/bridge/bridge_runtime.hpp"

#include "agent_runtime/service.hpp"

namespace orvane::im_runtime::bridge {

namespace {

namespace product = agent_runtime::product;

// Owns its receiver, and with it the reading position. The stream must outlive a pending
// receive(), whose coroutine holds only `this`; feed ensures that by keeping the stream in its
// frame.
class BroadcastStream final : public EventStream {
 public:
  explicit BroadcastStream(runtime::Broadcast<nlohmann::json>::Receiver receiver) : receiver_(std::move(receiver)) {}
  runtime::Task<std::expected<nlohmann::json, runtime::BroadcastError>> receive() override {
    co_return co_await receiver_.receive();
  }

 private:
  runtime::Broadcast<nlohmann::json>::Receiver receiver_;
};

// Shares ownership of the service, so the service lives at least as long as this adapter.
class ServiceRuntime final : public BridgeRuntime {
 public:
  explicit ServiceRuntime(std::shared_ptr<agent_runtime::service::AgentRuntimeService> service)
      : service_(std::move(service)) {}

  runtime::Task<Result<void>> bind_session(product::SessionBindRequest request) override {
    // A static call that is given the shared pointer itself, unlike the member calls below. What a
    // successful bind returns is dropped; the caller learns only that it worked.
    auto bound = co_await agent_runtime::service::AgentRuntimeService::bind_session(service_, std::move(request));
    if (!bound) co_return fail(std::move(bound.error()));
    co_return Result<void>{};
  }

  runtime::Task<Result<std::string>> run(product::AgentRunRequest request) override {
    auto started = co_await service_->run(std::move(request));
    if (!started) co_return fail(std::move(started.error()));
    // Only the id leaves the started run; with it the caller can later cancel the run or follow
    // its events.
    co_return std::move(started->execution_id);
  }

  runtime::Task<Result<void>> cancel(std::string execution_id) override {
    auto cancelled = co_await service_->cancel(std::move(execution_id));
    if (!cancelled) co_return fail(std::move(cancelled.error()));
    co_return Result<void>{};
  }

  runtime::Task<Result<void>> respond_extension_ui(product::ExtensionUiResponse response,
                                                   std::string session_id) override {
    co_return co_await service_->respond_extension_ui(std::move(response), std::move(session_id));
  }

  runtime::Task<std::size_t> cancel_pending_project_trust_requests(std::string session_id) override {
    co_return co_await service_->cancel_pending_project_trust_requests(std::move(session_id));
  }

  // A call makes a new stream over its own receiver, so two subscribers do not take values from
  // each other.
  std::unique_ptr<EventStream> subscribe_product_events() override {
    return std::make_unique<BroadcastStream>(service_->subscribe_product_events());
  }
  std::unique_ptr<EventStream> subscribe_extension_ui_requests() override {
    return std::make_unique<BroadcastStream>(service_->subscribe_extension_ui_requests());
  }

 private:
  std::shared_ptr<agent_runtime::service::AgentRuntimeService> service_;
};

}  // namespace

std::shared_ptr<BridgeRuntime> service_runtime(std::shared_ptr<agent_runtime::service::AgentRuntimeService> service) {
  return std::make_shared<ServiceRuntime>(std::move(service));
}

}  // namespace orvane::im_runtime::bridge
