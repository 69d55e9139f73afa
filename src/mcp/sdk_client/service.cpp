/*
 * Runs a JSON-RPC client session in which one coroutine loop does the reading while callers send
 * from their own tasks. A request puts a one-shot sender into pending under a fresh id, sends its
 * message and waits; the loop reads the response and deliver hands it to that sender. Both sides
 * share State, where mu guards the transport pointer and the pending map. Closing stop asks the
 * loop to end. It then fails the waiting requests, closes and drops the transport, and closes done
 * last, which is what cancel waits for.
 */
#include "mcp/sdk_client/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "app/version.hpp"
#include "logging/logger.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"

namespace orvane::mcp::sdk_client {

namespace {

constexpr std::string_view kClientTarget = "orvane::mcp::sdk_client";
constexpr std::string_view kClientName = "orvane-mcp-client";
constexpr int kMethodNotFound = -32601;

ServiceError closed_error() { return {ServiceError::Kind::ConnectionClosed, "connection closed", std::nullopt}; }

}  // namespace

// Anything with a string method passes as a request or notification, whatever its id. A response
// needs a string or integer id, so an error reply with a null id is rejected.
bool is_jsonrpc_message(const Json& m) {
  if (!m.is_object()) return false;
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return false;
  if (auto method = m.find("method"); method != m.end()) return method->is_string();
  auto id = m.find("id");
  if (id == m.end() || !(id->is_string() || id->is_number_integer() || id->is_number_unsigned())) return false;
  // Exactly one of the two must be there: with both, true != true is false, and likewise with
  // neither.
  return m.contains("result") != m.contains("error");
}

using Reply = ServiceResult<Json>;

// Held by shared_ptr from the loop, the handle and the running request, notify and cancel calls,
// so it stays alive after the handle is gone.
struct RunningService::State {
  std::shared_ptr<Transport> transport;  // set until the loop ends; guarded by mu
  // Neither stop nor done carries a value; closing the channel is the signal.
  runtime::Channel<bool> stop{1};
  runtime::Channel<bool> done{1};
  std::atomic<bool> ended = false;
  std::atomic<std::int64_t> next_id = 0;
  std::atomic<std::int64_t> next_progress = 0;
  std::mutex mu;
  std::map<std::int64_t, runtime::Oneshot<Reply>::Sender> pending;  // guarded by mu
  // Written in serve before the handle is handed out, so later reads take no lock.
  Json initialize_result;
  // Written by the loop before it closes done and read by cancel after that, so it needs no lock.
  std::optional<std::string> loop_failure;

  // Gives out a counted copy, so a send under way keeps the transport alive even when the loop
  // drops its own. Null once the loop has finished.
  std::shared_ptr<Transport> current_transport() {
    std::lock_guard lock(mu);
    return transport;
  }

  // Removing the entry makes its taker the only one able to answer. A second take of the same id
  // gives nullopt, so late and duplicate replies fall away.
  std::optional<runtime::Oneshot<Reply>::Sender> take(std::int64_t id) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    auto sender = std::move(it->second);
    pending.erase(it);
    return sender;
  }

  // Swaps the map out under the lock and sends after releasing it, so whatever a reply wakes can
  // take mu itself.
  void fail_all_pending() {
    std::map<std::int64_t, runtime::Oneshot<Reply>::Sender> all;
    {
      std::lock_guard lock(mu);
      all.swap(pending);
    }
    for (auto& [id, sender] : all) sender.send(Reply(std::unexpected(closed_error())));
  }

  // The message must have both id and method, as service_loop checks: reading a missing key of a
  // const Json is undefined. The id goes back unchanged, whether string or number.
  runtime::Task<void> answer_server_request(const Json& message) {
    Json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (message["method"] == "ping") reply["result"] = Json::object();
    else reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
    auto t = current_transport();
    if (!t) co_return;
    if (auto sent = co_await t->send(std::move(reply)); !sent)
      logging::debug(kClientTarget, "MCP reply to a server request failed", {{"error", sent.error().text}});
  }

  // Needs an id, and a result when there is no error, since the const lookups don't check.
  // Responses accepted by is_jsonrpc_message have both.
  void deliver(const Json& message) {
    const auto& id = message["id"];
    // Our ids come from next_id and are integers, so a string id can't match a request.
    if (!id.is_number_integer() && !id.is_number_unsigned()) return;
    auto sender = take(id.get<std::int64_t>());
    if (!sender) return;
    // An error of {"code": -32602, "message": "bad"} becomes "JSON-RPC error -32602: bad". Parts
    // that are missing are left out of the text.
    if (auto error = message.find("error"); error != message.end()) {
      std::string text = "JSON-RPC error";
      if (error->is_object()) {
        if (auto code = error->find("code"); code != error->end()) text += " " + code->dump();
        if (auto msg = error->find("message"); msg != error->end() && msg->is_string())
          text += ": " + msg->get<std::string>();
      }
      sender->send(Reply(std::unexpected(ServiceError{ServiceError::Kind::JsonRpc, text, std::nullopt})));
    } else {
      sender->send(Reply(message["result"]));
    }
  }
};

namespace {

// Takes the state by value, so the coroutine frame keeps it alive however early the handle is
// released.
runtime::Task<void> service_loop(std::shared_ptr<RunningService::State> state) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto transport = state->current_transport();
  try {
    while (true) {
      // The first to finish wins and the other wait is cancelled: index 0 holds a message, index 1
      // means stop was closed.
      auto next = co_await (transport->receive() || state->stop.receive());
      if (next.index() == 1) break;  // cancelled
      auto& message = std::get<0>(next);
      if (!message) break;  // the stream ended
      if (message->contains("method")) {
        // The reply is awaited here, so the next message is read only after it has been sent. A
        // method without an id is a notification and is skipped.
        if (message->contains("id")) co_await state->answer_server_request(*message);
      } else {
        state->deliver(*message);
      }
    }
  } catch (const std::exception& e) {
    // Kept for cancel to report; catching here lets the cleanup below run after a failure too.
    state->loop_failure = e.what();
  }
  state->ended = true;
  // Waiting callers are released before the awaited close, so they don't depend on how long it
  // takes.
  state->fail_all_pending();
  try {
    if (auto closed = co_await transport->close(); !closed)
      logging::debug(kClientTarget, "MCP transport close failed", {{"error", closed.error().text}});
  } catch (const std::exception& e) {
    // The first failure is kept, as it came before any trouble with closing.
    if (!state->loop_failure) state->loop_failure = e.what();
  }
  {
    // The shared pointer and the loop's own copy both go before done is closed, so the loop holds
    // no transport by the time cancel returns.
    std::lock_guard lock(state->mu);
    state->transport.reset();
  }
  transport.reset();
  state->done.close();
}

}  // namespace

runtime::Task<ServiceResult<std::shared_ptr<RunningService>>> RunningService::serve(
    std::unique_ptr<Transport> transport) {
  auto state = std::make_shared<State>();
  state->transport = std::move(transport);
  // The strand runs the loop's steps one at a time, even when several threads drive the executor.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  // The loop must be started before the initialize request, because it is the loop that delivers
  // the reply.
  boost::asio::co_spawn(strand, service_loop(state), boost::asio::detached);
  auto service = std::make_shared<RunningService>(state);  // cancels the loop if we are abandoned

  Json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", std::string(app::version())}}}};
  // No time-out is given, so a caller that wants a limit has to put one around serve.
  auto result = co_await service->request("initialize", std::move(params));
  if (!result) {
    // Awaiting cancel means the loop has closed the transport before the error reaches the caller.
    co_await service->cancel();
    co_return std::unexpected(result.error());
  }
  if (!result->is_object()) {
    co_await service->cancel();
    co_return std::unexpected(
        ServiceError{ServiceError::Kind::UnexpectedResponse, "unexpected initialize response", std::nullopt});
  }
  state->initialize_result = std::move(*result);
  if (auto sent = co_await service->notify("notifications/initialized", Json::object()); !sent) {
    co_await service->cancel();
    co_return std::unexpected(sent.error());
  }
  co_return service;
}

// A destructor can't await, so this only signals; the loop finishes with its own reference to the
// state.
RunningService::~RunningService() { cancel_token(); }

const Json& RunningService::initialize_result() const { return state_->initialize_result; }
bool RunningService::closed() const { return state_->ended; }

void RunningService::cancel_token() { state_->stop.close(); }

// After the signal only the local copy of the state is used, so the handle may go away during the
// wait.
runtime::Task<std::expected<void, std::string>> RunningService::cancel() {
  auto state = state_;
  cancel_token();
  co_await state->done.receive();
  if (state->loop_failure) co_return std::unexpected(*state->loop_failure);
  co_return std::expected<void, std::string>{};
}

namespace {

// Sends the request and waits for its reply; the time-out bounds both.
runtime::Task<Reply> exchange(std::shared_ptr<Transport> transport, Json message,
                              runtime::Oneshot<Reply>::Receiver receiver) {
  // A failed send leaves the pending entry in place; request removes it afterwards.
  if (auto sent = co_await transport->send(std::move(message)); !sent)
    co_return std::unexpected(ServiceError{ServiceError::Kind::Transport, "transport send error: " + sent.error().text,
                                           sent.error()});
  auto reply = co_await receiver.receive();
  if (!reply) co_return std::unexpected(closed_error());
  co_return std::move(*reply);
}

}  // namespace

// Registers, sends, waits, then cleans up. JSON-RPC errors, transport failures and time-outs all
// come back as a ServiceError.
runtime::Task<ServiceResult<Json>> RunningService::request(std::string method, Json params, RequestOptions options) {
  auto state = state_;
  auto transport = state->current_transport();
  if (state->ended || !transport) co_return std::unexpected(closed_error());
  const std::int64_t id = state->next_id++;
  // The token needs an object to sit in, so other params are replaced by an empty one. {"cursor":
  // "a"} becomes {"cursor": "a", "_meta": {"progressToken": 0}} on the first request that uses the
  // counter.
  if (!params.is_object()) params = Json::object();
  params["_meta"]["progressToken"] = state->next_progress++;
  auto [sender, receiver] = runtime::Oneshot<Reply>::create();
  {
    // Registered before sending, or a quick reply could reach deliver and find no sender.
    std::lock_guard lock(state->mu);
    state->pending.emplace(id, std::move(sender));
  }
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!options.timeout) {
    auto reply = co_await exchange(transport, std::move(message), std::move(receiver));
    // After a delivered reply this finds nothing; it matters when the send failed.
    state->take(id);
    co_return reply;
  }
  auto timed = co_await runtime::with_timeout(exchange(transport, std::move(message), std::move(receiver)),
                                              *options.timeout);
  // With the entry gone, a reply that arrives after the time-out is dropped by deliver.
  state->take(id);
  if (!timed) {
    // The outcome of this notice is ignored, since the caller gets the time-out either way. It is
    // sent through the handle, which must still exist here.
    Json cancelled = {{"requestId", id}, {"reason", "request timeout"}};
    (void)co_await notify("notifications/cancelled", std::move(cancelled));
    co_return std::unexpected(ServiceError{ServiceError::Kind::Timeout, "request timed out", std::nullopt});
  }
  co_return std::move(*timed);
}

// A message without an id gets no reply, so success means only that the transport accepted it.
runtime::Task<ServiceResult<void>> RunningService::notify(std::string method, Json params) {
  auto state = state_;
  auto transport = state->current_transport();
  if (state->ended || !transport) co_return std::unexpected(closed_error());
  Json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (auto sent = co_await transport->send(std::move(message)); !sent)
    co_return std::unexpected(
        ServiceError{ServiceError::Kind::Transport, "transport send error: " + sent.error().text, sent.error()});
  co_return ServiceResult<void>{};
}

// One failed page fails the whole call and drops the tools gathered so far. The pages are
// requested without a time-out, so a limit must come from the caller.
runtime::Task<ServiceResult<std::vector<Json>>> RunningService::list_all_tools() {
  std::vector<Json> tools;
  std::optional<std::string> cursor;
  do {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = co_await request("tools/list", std::move(params));
    if (!page) co_return std::unexpected(page.error());
    // The non-const lookup inserts null when tools is missing, which then fails the array test.
    if (!page->is_object() || !(*page)["tools"].is_array())
      co_return std::unexpected(
          ServiceError{ServiceError::Kind::UnexpectedResponse, "unexpected tools/list response", std::nullopt});
    for (auto& tool : (*page)["tools"]) tools.push_back(std::move(tool));
    cursor.reset();
    if (auto next = page->find("nextCursor"); next != page->end() && next->is_string()) cursor = next->get<std::string>();
  } while (cursor);
  co_return tools;
}

}  // namespace orvane::mcp::sdk_client
