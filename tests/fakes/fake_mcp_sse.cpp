/*
 * Runs an MCP server whose answers travel on a different connection from the requests. A POST
 * handler parses each message, queues its answer in a shared outbox and replies 202, while the GET
 * stream announces the endpoint and then writes out whatever the outbox yields. Raw text pushed by
 * a test enters the same queue, so it keeps its place among the answers.
 */
#include "fakes/fake_mcp_sse.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "runtime/channel.hpp"

namespace orvane::fakes {

struct FakeMcpSse::State {
  Options options;
  runtime::Channel<std::string> outbox{1024};
  std::atomic<std::size_t> posts = 0;
};

namespace {

using Json = nlohmann::json;

std::string event(const Json& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }

// Notifications lack an id and client responses lack a method, so neither gets an answer.
// Unparsable input arrives as a discarded value that contains nothing and ends here as well.
std::optional<Json> answer(const Json& m) {
  if (!m.contains("id") || !m.contains("method")) return std::nullopt;
  Json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
  const std::string method = m["method"];
  if (method == "initialize") {
    reply["result"] = {{"protocolVersion", "2025-11-25"},
                       {"capabilities", {{"tools", Json::object()}}},
                       {"serverInfo", {{"name", "fake-sse"}, {"version", "0.1.0"}}}};
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
  } else if (method == "tools/call") {
    // The arguments come back as JSON text: {"a":1} gives the text {"a":1}, and absent arguments
    // give "null". The call must carry a params object.
    reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", m["params"].value("arguments", Json()).dump()}}})}};
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

}  // namespace

FakeMcpSse::FakeMcpSse(boost::asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>()), service_(executor) {
  // Set before the routes are registered and not changed afterwards, which is why the handlers
  // read it without a lock.
  state_->options = std::move(options);
  service_.on_call("GET", "/sse", [state = state_](http::ServerRequest) -> runtime::Task<http::ServerResponse> {
    http::ServerResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    response.stream = [state](http::ChunkWriter& out) -> runtime::Task<void> {
      // Has to be the first event, since the client learns from it where to POST.
      if (!co_await out.write("event: endpoint\ndata: " + state->options.endpoint + "\n\n")) co_return;
      while (auto chunk = co_await state->outbox.receive()) {
        if (!co_await out.write(std::move(*chunk))) co_return;
      }
    };
    co_return response;
  });
  service_.on_call("POST", "/message", [state = state_](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    ++state->posts;
    // Returns before answering, so a failed POST is counted but puts nothing on the stream. A
    // status below 400 has no effect: the reply stays 202.
    if (state->options.post_status >= 400) co_return http::ServerResponse{.status = state->options.post_status};
    Json message = Json::parse(request.body, nullptr, false);
    // Queued before the 202 is returned, so a client may see the answer on the stream first.
    if (auto reply = answer(message)) state->outbox.try_send(event(*reply));
    co_return http::ServerResponse{.status = 202, .body = "Accepted"};
  });
}

// Closing the outbox ends the loop of an open stream, which would otherwise keep waiting on a
// State it shares ownership of.
FakeMcpSse::~FakeMcpSse() { state_->outbox.close(); }

void FakeMcpSse::push_raw(std::string text) { state_->outbox.try_send(std::move(text)); }

std::size_t FakeMcpSse::posts() const { return state_->posts; }

}  // namespace orvane::fakes
