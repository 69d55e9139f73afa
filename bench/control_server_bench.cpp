// One proven client's round trip through the agent control server while a
// number of connections that never send sit beside it (the cap closing all
// but the newest of them), against the same round trip beside none.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "agent_runtime/control_client.hpp"
#include "agent_runtime/control_server.hpp"
#include "bench_support.hpp"

namespace {

namespace cs = orvane::agent_runtime::control_server;
using orvane::Result;
using orvane::agent_runtime::testing::ControlClient;
using orvane::runtime::Task;

class NoTools final : public cs::HostToolControlBackend {
 public:
  Task<Result<std::vector<cs::HostToolDescriptor>>> list() override { co_return std::vector<cs::HostToolDescriptor>{}; }
  Task<Result<cs::Json>> call(std::string, std::string, cs::Json, bool) override { co_return cs::Json::object(); }
  Task<Result<bool>> cancel(std::string) override { co_return false; }
};

class NoCredentials final : public cs::CredentialControlBackend {
 public:
  Task<Result<std::optional<cs::Json>>> read(cs::CredentialRoute) override { co_return std::optional<cs::Json>{}; }
  Task<Result<std::vector<cs::CredentialMetadata>>> list(std::vector<cs::CredentialRoute>) override {
    co_return std::vector<cs::CredentialMetadata>{};
  }
  Task<Result<void>> write(cs::CredentialRoute, cs::Json) override { co_return Result<void>{}; }
  Task<Result<void>> remove(cs::CredentialRoute) override { co_return Result<void>{}; }
};

struct RemovedAtEnd {
  std::filesystem::path dir;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_ControlRoundTripBesideSilentConnections(benchmark::State& state) {
  orvane::runtime::Runtime rt{2};
  const RemovedAtEnd folder{orvane::bench::fresh_dir()};
  const auto& dir = folder.dir;
  const std::string token = cs::generate_capability_token();
  cs::ControlServerConfig config{{dir / "ctl" / "control.sock"}, token};
  // Longer than the run: only the cap closes a silent connection.
  config.proof_deadline = std::chrono::minutes(5);
  // block_on needs a default-constructible result. The backends are built
  // before the co_await: g++ 12 destroys an aggregate built inside one twice.
  auto start = [](cs::ControlServerConfig c) -> Task<std::optional<Result<cs::ControlServer>>> {
    cs::ControlServerDependencies backends{std::make_shared<NoTools>(), std::make_shared<NoCredentials>(), nullptr};
    co_return co_await cs::ControlServer::start(std::move(c), std::move(backends));
  };
  auto server = std::move(*orvane::fakes::block_on(rt, start(config)));
  if (!server) {
    state.SkipWithError(server.error().display().c_str());
    return;
  }
  auto proven = ControlClient::connect(server->socket_path(), token);
  const bool answered = proven && proven->request("tool.list").value("ok", false) == true;
  std::vector<ControlClient> silent;
  for (std::int64_t i = 0; answered && i < state.range(0); ++i) {
    auto client = ControlClient::connect(server->socket_path(), token);
    if (!client) break;
    silent.push_back(std::move(*client));
  }
  // Answered only once the server has taken every silent one before it.
  auto last = ControlClient::connect(server->socket_path(), token);
  if (!answered || silent.size() != static_cast<std::size_t>(state.range(0)) || !last ||
      last->request("tool.list").value("ok", false) != true) {
    state.SkipWithError("the clients could not connect");
    return;
  }
  for (auto _ : state) {
    auto answer = proven->request("tool.list");
    if (answer.is_discarded() || answer.value("ok", false) != true) {
      state.SkipWithError("the proven client was not answered");
      break;
    }
  }
  silent.clear();
  (void)orvane::fakes::block_on(rt, server->shutdown());
}

BENCHMARK(BM_ControlRoundTripBesideSilentConnections)->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace
