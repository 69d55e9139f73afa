/*
 * Starts the bridge's loopback server and joins it to the agent runtime's two broadcasts. Requests
 * and events meet in one shared BridgeState: a feed coroutine per broadcast pushes events into it,
 * while handle_connection reads a request, passes it to dispatch and writes a JSON envelope back.
 * The server's handler and both feeds hold shared pointers to that state, so it can outlive the
 * returned handle.
 */
#include "im_runtime/bridge/agent_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "im_runtime/bridge/framing.hpp"
#include "im_runtime/bridge/routes.hpp"
#include "logging/logger.hpp"
#include "util/uuid.hpp"

namespace orvane::im_runtime::bridge {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "orvane::im_runtime::bridge";

struct Subscriber {
  std::string_view source;
  std::string_view lag_message;
  std::string_view operation;
};

constexpr Subscriber kProductSubscriber{"agent", "IM ACP 事件消费者已追上最新事件", "im.acp.product_events"};
constexpr Subscriber kPermissionSubscriber{"permission", "IM ACP 授权消费者已追上最新请求", "im.acp.permission_events"};

void log_request_failure(const OrvaneError& error) {
  logging::warn(kTarget, "本地 IM ACP bridge 请求失败",
                {{"operation", "im.acp.bridge_request"},
                 {"source_kind", error.diagnostic_category()},
                 {"error", error.debug()}});
}

// Runs detached, so it takes the state and the stream by value and keeps both alive in its own
// frame. An error other than a lag ends the loop.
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
    // The lag gives only a count, not whose events were lost, so every scope the registry lists is
    // marked.
    co_await state->mark_active_streams_gapped();
    logging::warn(kTarget, subscriber.lag_message, {{"operation", subscriber.operation}, {"skipped", lagged->missed}});
  }
}

// A version 4 UUID has 36 characters, 4 of them dashes; 32 hex digits remain, which makes a token
// of 35 characters.
std::string new_token() {
  std::string digits = util::new_uuid_v4();
  std::erase(digits, '-');
  return "im_" + digits;
}

}  // namespace

// The lock is held until the stop is over, so a concurrent second call waits for it and then finds
// the pointer already null.
runtime::Task<void> ImAgentBridgeHandle::shutdown() {
  auto guard = co_await lock_.lock();
  // The connector is stopped by then: a request still open gets a moment.
  if (auto server = std::exchange(server_, nullptr)) co_await server->stop(std::chrono::seconds(1));
}

runtime::Task<void> handle_connection(http::Connection& connection, std::shared_ptr<BridgeState> state,
                                      std::string token) {
  auto request = co_await read_http_request(connection);
  if (!request) {
    // An unreadable request gets no answer; returning makes the server close the connection.
    log_request_failure(request.error());
    co_return;
  }
  // Must come before dispatch: a route that takes longer than the proof deadline, 5 s by default,
  // would otherwise lose its connection.
  connection.prove();
  auto result = co_await dispatch(std::move(*request), state, std::move(token));
  std::string answer;
  if (result) {
    json envelope = json::object();
    envelope["ok"] = true;
    envelope["result"] = std::move(*result);
    answer = http_response(200, envelope);
  } else {
    // The public code serves as the message too, so the error's own text stays out of the answer.
    const std::string code(public_error_code(result.error()));
    answer = http_response(status_for_code(code), json{{"ok", false}, {"error", {{"code", code}, {"message", code}}}});
  }
  if (auto error = co_await connection.write(answer)) log_request_failure(OrvaneError::io(error, "IM ACP bridge write"));
}

Result<std::shared_ptr<ImAgentBridgeHandle>> start_agent_bridge(asio::any_io_executor executor,
                                                                BridgeServices services) {
  std::string token = new_token();
  // Taken before `services` is moved into the state, because the subscriptions below still need
  // it.
  auto runtime = services.runtime;
  http::ServerOptions serving;
  // A slow or silent connector connection is closed after the request limit.
  serving.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(services.limits.request_read);
  serving.idle_timeout = serving.read_timeout;
  auto state = std::make_shared<BridgeState>(std::move(services));
  auto server = http::Server::start(executor, serving, [state, token](http::Connection& connection) {
    return handle_connection(connection, state, token);
  });
  // Returning here, before the feeds are spawned, leaves no coroutine behind when the bind fails.
  if (!server) return fail(server.error());

  auto product_events = runtime->subscribe_product_events();
  asio::co_spawn(executor, feed(state, std::move(product_events), kProductSubscriber), asio::detached);
  auto permission_events = runtime->subscribe_extension_ui_requests();
  asio::co_spawn(executor, feed(state, std::move(permission_events), kPermissionSubscriber), asio::detached);
  const auto port = (*server)->port();
  return std::make_shared<ImAgentBridgeHandle>(port, std::move(token), std::move(*server), std::move(state));
}

}  // namespace orvane::im_runtime::bridge
