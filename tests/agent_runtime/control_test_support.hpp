// The control-server tests' fixture: a real server on a socket in a private
// temporary directory, small recording backends behind it, and clients that
// talk to it over the socket.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/control_client.hpp"
#include "agent_runtime/control_server.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "support/log_capture.hpp"

namespace orvane::agent_runtime::testing {

namespace cs = control_server;
using Json = nlohmann::json;

// A descriptor that passes every check, named `name`.
inline cs::HostToolDescriptor descriptor(std::string name, std::string source = "mcp:files") {
  cs::HostToolDescriptor d;
  // The derived fields are built before `name` is moved from below. For "read" they are "cap.read"
  // and "hash-read".
  d.capability_id = "cap." + name;
  d.capability_version = "1";
  d.schema_hash = "hash-" + name;
  d.name = std::move(name);
  d.description = "a tool";
  d.input_schema = Json::object();
  d.source = std::move(source);
  d.availability = "available";
  d.action_class = "read";
  return d;
}

// Lists what it was given; a call runs `on_call` (default: answers the call id).
class StubTools final : public cs::HostToolControlBackend {
 public:
  using CallFn = std::function<runtime::Task<Result<Json>>(std::string name, std::string call_id)>;

  runtime::Task<Result<std::vector<cs::HostToolDescriptor>>> list() override {
    std::lock_guard lock(mutex);
    co_return descriptors;
  }
  runtime::Task<Result<Json>> call(std::string name, std::string call_id, Json, bool) override {
    // Counted before `on_call` runs, so a test can see that a call has arrived while its answer is
    // still pending.
    calls.fetch_add(1);
    CallFn fn;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock and awaited after it is released. A coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      fn = on_call;
    }
    if (fn) co_return co_await fn(std::move(name), std::move(call_id));
    co_return Json{{"ran", call_id}};
  }
  runtime::Task<Result<bool>> cancel(std::string) override { co_return false; }

  std::mutex mutex;
  std::vector<cs::HostToolDescriptor> descriptors;
  CallFn on_call;
  std::atomic<int> calls{0};
};

// Credentials in a map; records every write.
class StubCredentials final : public cs::CredentialControlBackend {
 public:
  runtime::Task<Result<std::optional<Json>>> read(cs::CredentialRoute route) override {
    std::lock_guard lock(mutex);
    auto it = stored.find(route);
    // A route with nothing stored is a success with an empty optional, not an error.
    if (it == stored.end()) co_return std::optional<Json>{};
    co_return std::optional<Json>(it->second);
  }
  runtime::Task<Result<std::vector<cs::CredentialMetadata>>> list(std::vector<cs::CredentialRoute> routes) override {
    std::vector<cs::CredentialMetadata> out;
    std::lock_guard lock(mutex);
    // Keeps the order of the routes asked for and skips those with nothing stored, so the result
    // can be shorter than the request.
    for (const auto& route : routes)
      if (auto it = stored.find(route); it != stored.end()) out.push_back({route.provider_id, it->second["type"]});
    co_return out;
  }
  runtime::Task<Result<void>> write(cs::CredentialRoute route, Json credential) override {
    std::lock_guard lock(mutex);
    stored[route] = credential;
    // Counts overwrites as well as first writes; remove() leaves the count alone.
    ++writes;
    co_return Result<void>{};
  }
  runtime::Task<Result<void>> remove(cs::CredentialRoute route) override {
    std::lock_guard lock(mutex);
    stored.erase(route);
    co_return Result<void>{};
  }

  std::mutex mutex;
  std::map<cs::CredentialRoute, Json> stored;
  int writes = 0;
};

// Answers every prompt with the value "yes".
class StubTrust final : public cs::ProjectTrustControlBackend {
 public:
  runtime::Task<Result<cs::ProjectTrustUiResponse>> prompt(cs::ProjectTrustUiPrompt p) override {
    prompts.push_back(p.title);
    co_return cs::ProjectTrustUiResponse{false, "yes", std::nullopt};
  }
  std::vector<std::string> prompts;
};

// Each test gets its own runtime, directory, token and stubs. The servers of one test share the
// stubs, so a test can arrange and inspect them directly while a server uses them.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = orvane::testing::capture_logs("info"); }
  void TearDown() override {
    // A test may have shut its server down already, so the result of this call is ignored. It runs
    // here because run() needs the runtime, which is still alive.
    for (auto& s : servers) (void)run(s.shutdown());
    servers.clear();
    // Comes after the servers are gone, so that what they log while stopping still falls under the
    // logging set in SetUp.
    logging::install(logging::Filter::parse_or_default("info"), {});
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(rt, std::move(task));
  }

  cs::ControlServerConfig config(std::string_view sub = "ctl") const {
    // The inner braces fill the endpoint with its path; the token and the frame limit follow. The
    // deadlines and the connection cap keep their defaults unless a test sets them.
    return {{dir.path() / sub / "control.sock"}, token, cs::kDefaultMaxFrameBytes};
  }
  cs::ControlServerDependencies dependencies(bool with_trust = true) const {
    return {tools, credentials, with_trust ? trust : nullptr};
  }

  // Keeps nothing: the caller owns the server in the result and must move it into `servers` for
  // connect() to reach it.
  Result<cs::ControlServer> try_start(cs::ControlServerConfig c, cs::ControlServerDependencies d) {
    return run(cs::ControlServer::start(std::move(c), std::move(d)));
  }

  // Starts a server (one more each call, each in its own directory).
  cs::ControlServer& start(bool with_trust = true) {
    // The count names the directory: "ctl0", then "ctl1", and "ctl0" again after a test has
    // cleared `servers`.
    auto started = try_start(config("ctl" + std::to_string(servers.size())), dependencies(with_trust));
    EXPECT_TRUE(started.has_value()) << started.error().display();
    servers.push_back(std::move(*started));
    return servers.back();
  }

  ControlClient connect(std::size_t server = 0) {
    // at() throws for a server that was never started.
    auto client = ControlClient::connect(servers.at(server).socket_path(), token);
    EXPECT_TRUE(client.has_value()) << "cannot connect";
    return std::move(*client);
  }

  // Declared first and so destroyed last, after the servers and stubs that may still use it.
  runtime::Runtime rt{4, 1};
  storage::testing::TempDir dir;
  std::string token = cs::generate_capability_token();
  std::shared_ptr<StubTools> tools = std::make_shared<StubTools>();
  std::shared_ptr<StubCredentials> credentials = std::make_shared<StubCredentials>();
  std::shared_ptr<StubTrust> trust = std::make_shared<StubTrust>();
  // A deque, because push_back leaves references to its elements valid. The reference from one
  // start() survives the next, which a growing vector would break.
  std::deque<cs::ControlServer> servers;
  std::shared_ptr<orvane::testing::LogCapture> logs;
};

// The same with a migrated database of its own, for backends that keep rows.
// A deriving SetUp checks HasFatalFailure() before it uses `storage`.
class ControlServerStorageTest : public ControlServerTest {
 protected:
  void SetUp() override {
    // Must come first, since it sets up the log capture before the engine starts.
    ControlServerTest::SetUp();
    auto engine = run(orvane::storage::StorageEngine::init(db_dir.path()));
    // A failed ASSERT returns from this function only, leaving `storage` null.
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    storage = *engine;
  }

  // Declared before `storage`, so the fixture lets go of the engine before the directory holding
  // its files is destroyed.
  orvane::storage::testing::TempDir db_dir;
  std::shared_ptr<orvane::storage::StorageEngine> storage;
};

}  // namespace orvane::agent_runtime::testing
