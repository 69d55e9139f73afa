// Requests per second from the HTTP client to the loopback server over
// keep-alive connections: one request at a time, and several in flight.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "http/client.hpp"
#include "http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = orvane::http;

// Client and server run on the same runtime in one process, so a figure covers the work of both
// ends. The constructor finishes the server and the request before anything is timed.
struct Loopback {
  Loopback() {
    auto started = http::Server::start(rt.executor(), {.keep_alive = true},
                                       [](http::ServerRequest req) -> orvane::runtime::Task<http::ServerResponse> {
                                         http::ServerResponse res;
                                         res.headers = {{"Content-Type", "application/json"}};
                                         // A body is moved back as the answer, and an empty one
                                         // gets a fixed JSON object. The request built below has a
                                         // body, so the benchmark takes the echo branch.
                                         res.body = req.body.empty() ? R"({"ok":true})" : std::move(req.body);
                                         co_return res;
                                       });
    if (!started) throw std::runtime_error(started.error().display());
    server = std::move(*started);
    request.method = "POST";
    // The port is read from the running server, so the URL can only be built after the start has
    // succeeded.
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/echo";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    request.proxy = "";
  }

  // Returns at once with a future, so a caller can have several requests outstanding. They all use
  // the one request member, which nothing changes after the constructor.
  std::future<orvane::Result<http::Response>> send() {
    return asio::co_spawn(rt.executor(), client.send(request), asio::use_future);
  }

  // Declared first so that it is destroyed last, after the client and the server that use its
  // executor.
  orvane::runtime::Runtime rt{2};
  std::unique_ptr<http::Server> server;
  http::Client client;
  http::Request request;
};

void BM_HttpRequestsInFlight(benchmark::State& state) {
  Loopback loop;
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  std::vector<std::future<orvane::Result<http::Response>>> pending;
  for (auto _ : state) {
    pending.clear();
    // All requests are started before the first get(), so one iteration lasts until the slowest of
    // the batch has answered.
    for (std::size_t i = 0; i < in_flight; ++i) pending.push_back(loop.send());
    for (auto& f : pending) {
      auto res = f.get();
      if (!res || res->status != 200) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  // Counts requests, not batches: 100 iterations with 16 in flight are 1,600 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
}

BENCHMARK(BM_HttpRequestsInFlight)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
