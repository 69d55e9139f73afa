// Chunks per second through LlmGateway::stream from a loopback provider that
// writes one SSE data line per write, and the same body read raw from the
// HTTP client; the difference per item is the gateway's overhead per chunk
// (line splitting, JSON, channel hand-off).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/block_on.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "llm/client/provider_gateway.hpp"

namespace {

namespace http = orvane::http;
namespace llm = orvane::llm;
using orvane::runtime::Task;

// Each benchmark starts a Provider, a loopback server with its own runtime, and drives its client
// coroutines on that same runtime through block_on. The server answers whatever it is asked,
// without looking at path or body, with an event stream of `chunks` identical content lines and a
// closing [DONE] line. One benchmark counts the items that come out of the gateway's receiver, the
// other reads raw body pieces until the body ends. Both report iterations times chunks as their
// items, so the two rates compare chunk for chunk.
struct Provider {
  explicit Provider(int chunks) {
    std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"token \"}}]}\n\n";
    auto started = http::Server::start(rt.executor(), {.keep_alive = true},
                                       [chunks, line](http::ServerRequest) -> Task<http::ServerResponse> {
                                         http::ServerResponse res;
                                         res.headers = {{"Content-Type", "text/event-stream"}};
                                         // The handler only stores this writer and returns, so the
                                         // body is produced after the handler has ended; the
                                         // writer therefore holds its own copies of the count and
                                         // the line.
                                         res.stream = [chunks, line](http::ChunkWriter& out) -> Task<void> {
                                           // A write that returns false ends the body at once,
                                           // without the [DONE] line.
                                           for (int i = 0; i < chunks; ++i)
                                             if (!co_await out.write(line)) co_return;
                                           co_await out.write("data: [DONE]\n\n");
                                         };
                                         co_return res;
                                       });
    if (!started) throw std::runtime_error(started.error().display());
    server = std::move(*started);
    url = "http://127.0.0.1:" + std::to_string(server->port());
  }

  // Declared before the server because members are destroyed in reverse order: the server goes
  // while the runtime it runs on still exists.
  orvane::runtime::Runtime rt{2};
  std::unique_ptr<http::Server> server;
  std::string url;
};

void BM_GatewayStreamChunks(benchmark::State& state) {
  const auto chunks = static_cast<int>(state.range(0));
  Provider provider(chunks);
  // Created once ahead of the loop, so gateway set-up is not in the timings.
  auto gateway = llm::client::ProviderGateway::create(
      llm::LlmConfig{.proxy_url = provider.url, .model = "m", .device_token = "t", .timeout_secs = 30, .max_retries = 0},
      provider.rt.executor());
  if (!gateway) return state.SkipWithError("gateway");
  for (auto _ : state) {
    auto received = orvane::fakes::block_on(provider.rt, [](std::shared_ptr<llm::client::ProviderGateway> g) -> Task<int> {
      llm::StreamParams params;
      params.messages = {llm::LlmMessage{.role = "user", .content = "hi"}};
      auto receiver = co_await g->stream(std::move(params));
      if (!receiver) co_return -1;
      int n = 0;
      while (auto item = co_await receiver->receive()) ++n;
      co_return n;
    }(*gateway));
    // The gateway must deliver one item more than there are content lines: 65 for 64 chunks. The
    // -1 of a stream that did not open fails the same check.
    if (received != chunks + 1) return state.SkipWithError("stream broke off");
  }
  state.SetItemsProcessed(state.iterations() * chunks);
}
// The work runs on the runtime while this thread waits, so rates are taken from wall time, not
// from this thread's CPU time.
BENCHMARK(BM_GatewayStreamChunks)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSseRead(benchmark::State& state) {
  const auto chunks = static_cast<int>(state.range(0));
  Provider provider(chunks);
  http::Client client;
  for (auto _ : state) {
    auto ok = orvane::fakes::block_on(provider.rt, [](http::Client& c, std::string url) -> Task<bool> {
      // Named first: g++ 12 destroys an aggregate built inside co_await twice.
      http::Request request{.method = "POST", .url = url + "/v1/chat/completions", .body = "{}",
                            .timeout = std::chrono::milliseconds(0)};
      auto opened = co_await c.open(std::move(request));
      if (!opened) co_return false;
      // Each read has three outcomes: an error fails the run, an empty piece means the body has
      // ended, and anything else is dropped and the loop goes on. Pieces are not counted.
      while (true) {
        auto piece = co_await opened->next();
        if (!piece) co_return false;
        if (!*piece) co_return true;
      }
    }(client, provider.url));
    if (!ok) return state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_RawSseRead)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
