#include "im_runtime/bridge/agent_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "im_runtime/bridge/framing.hpp"
#include "im_runtime/bridge/routes.hpp"
#include "logging/logger.hpp"
#include "runtime/sockets.hpp"
#include "util/uuid.hpp"

namespace orvane::im_runtime::bridge {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view kTarget = "orvane::im_runtime::bridge";

struct Subscriber {
  std::string_view source;
  std::string_view lag_message;
  std::string_view operation;
};

constexpr Subscriber kProductSubscriber{"agent", "IM ACP 事件消费者已追上最新事件", "im.acp.product_events"};
constexpr Subscriber kPermissionSubscriber{"permission", "IM ACP 授权消费者已追上最新请求", "im.acp.permission_events"};

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.is_v6() && address.to_v6().is_loopback();
}

void log_request_failure(const OrvaneError& error) {
  logging::warn(kTarget, "本地 IM ACP bridge 请求失败",
                {{"operation", "im.acp.bridge_request"},
                 {"source_kind", error.diagnostic_category()},
                 {"error", error.debug()}});
}

runtime::Task<void> feed(std::shared_ptr<BridgeState> state, std::unique_ptr<EventStream> events,
                         Subscriber subscriber) {
  for (;;) {
    auto value = co_await events->receive();
    if (value) {
      co_await state->push_event(std::string(subscriber.source), std::move(*value));
      continue;
    }
    const auto* lagged = std::get_if<runtime::Lagged>(&value.error());
    if (!lagged) co_return;
    co_await state->mark_active_streams_gapped();
    logging::warn(kTarget, subscriber.lag_message, {{"operation", subscriber.operation}, {"skipped", lagged->missed}});
  }
}

// Closes the listener on the stop signal or once the sender is dropped; the
// accept loop then ends.
runtime::Task<void> watch_stop(std::shared_ptr<tcp::acceptor> acceptor,
                               runtime::Oneshot<std::monostate>::Receiver stop) {
  (void)co_await stop.receive();
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

runtime::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<BridgeState> state,
                                std::string token, asio::any_io_executor executor) {
  for (;;) {
    auto [error, socket] = co_await runtime::accept_socket(*acceptor, asio::make_strand(executor));
    if (!acceptor->is_open()) co_return;
    if (error) continue;
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    if (peer_error || !is_loopback(peer.address())) {
      socket.close(peer_error);
      continue;
    }
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor, handle_connection(std::move(socket), state, token), asio::detached);
  }
}

std::string new_token() {
  std::string digits = util::new_uuid_v4();
  std::erase(digits, '-');
  return "im_" + digits;
}

}  // namespace

runtime::Task<void> ImAgentBridgeHandle::shutdown() {
  auto guard = co_await lock_.lock();
  auto stop = std::exchange(stop_, std::nullopt);
  if (stop) stop->send(std::monostate{});
}

runtime::Task<void> handle_connection(tcp::socket socket, std::shared_ptr<BridgeState> state, std::string token) {
  auto request = co_await read_http_request(socket, state->services.limits.request_read);
  if (!request) {
    log_request_failure(request.error());
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  auto result = co_await dispatch(std::move(*request), state, std::move(token));
  std::string answer;
  if (result) {
    json envelope = json::object();
    envelope["ok"] = true;
    envelope["result"] = std::move(*result);
    answer = http_response(200, envelope);
  } else {
    const std::string code(public_error_code(result.error()));
    answer = http_response(status_for_code(code), json{{"ok", false}, {"error", {{"code", code}, {"message", code}}}});
  }
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (error || written != answer.size()) {
    const boost::system::error_code cause = error ? error : asio::error::make_error_code(asio::error::eof);
    log_request_failure(OrvaneError::io(cause, "IM ACP bridge write"));
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

Result<std::shared_ptr<ImAgentBridgeHandle>> start_agent_bridge(asio::any_io_executor executor,
                                                                BridgeServices services) {
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code error = runtime::listen_at(*acceptor, endpoint);
  tcp::endpoint bound;
  if (!error) bound = acceptor->local_endpoint(error);
  if (error) return fail(OrvaneError::io(error, "IM ACP bridge listener"));

  std::string token = new_token();
  auto runtime = services.runtime;
  auto state = std::make_shared<BridgeState>(std::move(services));
  auto product_events = runtime->subscribe_product_events();
  asio::co_spawn(executor, feed(state, std::move(product_events), kProductSubscriber), asio::detached);
  auto permission_events = runtime->subscribe_extension_ui_requests();
  asio::co_spawn(executor, feed(state, std::move(permission_events), kPermissionSubscriber), asio::detached);

  auto [stop_sender, stop_receiver] = runtime::Oneshot<std::monostate>::create();
  asio::co_spawn(executor, watch_stop(acceptor, std::move(stop_receiver)), asio::detached);
  asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, state, token, executor), asio::detached);
  return std::make_shared<ImAgentBridgeHandle>(bound.port(), std::move(token), std::move(stop_sender),
                                               std::move(state));
}

}  // namespace orvane::im_runtime::bridge
