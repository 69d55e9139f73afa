// The IM agent bridge's event feed. Events per second from push_event to a
// poll waiting on the same session while the ring holds its full 2,048; and
// one poll request answering 2,048 buffered events (dispatch and the answer's
// bytes, no socket) against copying the same 2,048 payloads.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "im_runtime/bridge/bridge_state.hpp"
#include "im_runtime/bridge/framing.hpp"
#include "im_runtime/bridge/routes.hpp"
#include "runtime/timer.hpp"

namespace orvane::im_runtime::bridge {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// Nearly five times the ring's 2,048, so each round replaces the ring's whole content several
// times.
constexpr int kEventsPerRound = 10000;
const std::string kToken = "im_0123456789abcdef0123456789abcdef";

// Only the sequence differs between payloads. The session "s" is the one that the follower and the
// poll request ask for.
json payload(std::uint64_t n) {
  return {{"sessionId", "s"},
          {"executionId", "e"},
          {"sequence", n},
          {"event", {{"kind", "message"}, {"phase", "update"}, {"text", std::string(160, 'x')}}}};
}

// Returns only once the ring is full: the get() at the end of the co_spawn waits for the last
// push.
std::shared_ptr<BridgeState> full_state(runtime::Runtime& rt) {
  auto state = std::make_shared<BridgeState>(BridgeServices{});
  state->modes.emplace("s", chat::ChatPermissionMode::Default);
  // The state is passed as a parameter, so the coroutine's frame holds its own shared_ptr and does
  // not depend on a lambda capture.
  asio::co_spawn(rt.executor(), [](std::shared_ptr<BridgeState> s) -> runtime::Task<void> {
    for (std::uint64_t n = 0; n < kEventBufferCapacity; ++n) co_await s->push_event("agent", payload(n));
  }(state), asio::use_future).get();
  return state;
}

// Follows the session as a poller does: wake-up first, then the scan.
runtime::Task<std::uint64_t> follow(std::shared_ptr<BridgeState> state, std::uint64_t after, std::uint64_t until) {
  std::uint64_t seen = 0;
  // Ends on the cursor and not on the number seen, so it still finishes if events left the ring
  // before a scan reached them. With after at 2,048 and 10,000 events to come, it stops once a
  // cursor reaches 12,048.
  while (after < until) {
    // Subscribing after the scan would lose an event pushed between the two, and the follower
    // could then wait for a wake-up that had already passed.
    auto wake = state->notifier.subscribe();
    auto events = co_await state->events_after("s", std::nullopt, after);
    if (events.empty()) {
      (void)co_await wake.receive();
      continue;
    }
    seen += events.size();
    // The next scan starts behind the last event returned, so none is counted twice.
    after = events.back().cursor;
  }
  co_return seen;
}

runtime::Task<void> produce(std::shared_ptr<BridgeState> state, int count) {
  for (int i = 0; i < count; ++i) co_await state->push_event("agent", payload(static_cast<std::uint64_t>(i)));
}

void BM_BridgePushToWaitingPoll(benchmark::State& bench) {
  runtime::Runtime rt(4);
  auto state = full_state(rt);
  for (auto _ : bench) {
    // Read before the producer starts, so that this round's pushes all lie beyond it and the
    // events already in the ring are not counted.
    const std::uint64_t from = state->next_cursor.load();
    auto seen = asio::co_spawn(rt.executor(), follow(state, from, from + kEventsPerRound), asio::use_future);
    // Nothing waits for the producer itself; the round ends when the follower has reached the last
    // cursor.
    rt.spawn(produce(state, kEventsPerRound));
    benchmark::DoNotOptimize(seen.get());
  }
  bench.SetItemsProcessed(bench.iterations() * kEventsPerRound);
}
BENCHMARK(BM_BridgePushToWaitingPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgePollFullRing(benchmark::State& bench) {
  runtime::Runtime rt(4);
  auto state = full_state(rt);
  // A cursor of 0 asks for everything the ring holds, which the size check in the loop confirms on
  // each answer.
  const std::string body = R"({"sessionId":"s","after":0})";
  const std::string request = "POST /v1/acp/events HTTP/1.1\r\nAuthorization: Bearer " + kToken +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : bench) {
    auto answer = asio::co_spawn(rt.executor(), dispatch(request, state, kToken), asio::use_future).get();
    if (!answer || (*answer)["events"].size() != kEventBufferCapacity) {
      bench.SkipWithError("poll failed");
      break;
    }
    json envelope = json::object();
    envelope["ok"] = true;
    // Moved, so that the timing does not include a second copy of 2,048 events.
    envelope["result"] = std::move(*answer);
    benchmark::DoNotOptimize(http_response(200, envelope));
  }
}
BENCHMARK(BM_BridgePollFullRing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CopyRingPayloads(benchmark::State& bench) {
  std::vector<json> payloads;
  for (std::uint64_t n = 0; n < kEventBufferCapacity; ++n) payloads.push_back(payload(n));
  for (auto _ : bench) {
    // A json copy is deep: nested objects and the 160-character texts are allocated anew, and
    // freed again within the same iteration.
    std::vector<json> copy = payloads;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyRingPayloads)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace orvane::im_runtime::bridge
