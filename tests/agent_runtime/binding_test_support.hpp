// What the binding, session and provider command tests share: the service in
// the dispatcher's state over a real database, the managed Node runtime of the
// build, and as the agent either the real one ("agent-runtime" of the build)
// or the scripted stand-in "standins/session-agent.mjs", which records every
// command it gets and answers from a scenario file. The managed route is
// signed in against a loopback cloud. One data folder serves the suite and
// its runtime is the build's shared one; the stand-in's files are reset per test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent_runtime/bridge_test_support.hpp"
#include "agent_runtime/service_test_support.hpp"
#include "auth/session_state.hpp"
#include "config/config_service.hpp"
#include "fakes/fake_cloud.hpp"
#include "ipc/dispatch_harness.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace orvane::agent_runtime::testing {

class BindingTest : public AgentServiceTest<BindingTest> {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    ASSERT_FALSE(managed_node().empty());
    AgentServiceTest::SetUp();
    fs::create_directory_symlink(orvane::testing::tests_dir().parent_path() / "resources" / "office-skills",
                                 resources() / "office-skills");
    fs::create_directories(agent_dir());
    fs::remove(agent_dir() / "standin-scenario.json");
    fs::remove(agent_dir() / "standin-commands.jsonl");
    auto settings = f.providers.config->get();
    settings.orvane_proxy_url = cloud.base_url();
    settings.device_token = "dev-token-1";
    settings.refresh_token = "refresh-1";
    settings.access_token_expires_at = orvane::auth::now_unix_seconds() + 86400;
    settings.auth_session_expires_at = orvane::auth::now_unix_seconds() + 86400;
    settings.user_id = "user-1";
    ASSERT_TRUE(f.providers.run(f.providers.config->update(settings)).has_value());
    harness.state.manage(f.service());
  }

  void TearDown() override { (void)f.service()->shutdown_blocking(); }

  static fs::path agent_dir() { return data_dir_ / "agent-runtime"; }

  void use_real_agent() {
    fs::create_directory_symlink(agent_resources(), resources() / "agent-runtime");
  }
  void use_standin() {
    fs::create_directories(resources() / "agent-runtime");
    fs::copy_file(orvane::testing::tests_dir() / "agent_runtime" / "standins" / "session-agent.mjs",
                  resources() / "agent-runtime" / "host.mjs");
    fs::copy_file(agent_resources() / "runtime-manifest.json", resources() / "agent-runtime" / "runtime-manifest.json");
  }
  void scenario(const json& value) { std::ofstream(agent_dir() / "standin-scenario.json") << value.dump(); }
  // Every command the stand-in received, oldest first; a last line without
  // its line feed is still being written.
  std::vector<json> standin_commands() const {
    std::vector<json> out;
    std::ifstream in(agent_dir() / "standin-commands.jsonl");
    for (std::string line; std::getline(in, line) && !in.eof();)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> standin_types() const {
    std::vector<std::string> out;
    for (const auto& command : standin_commands()) out.push_back(command["type"]);
    return out;
  }

  void chat_session(const std::string& id) {
    f.providers.exec("INSERT INTO chat_sessions (id, status) VALUES ('" + id + "', 'active')");
  }
  // Routes in the order the page gets them, so answers compare whole.
  static nlohmann::ordered_json managed_route(std::string model = "orvane-model") {
    return {{"accessMode", "managed"}, {"providerId", "orvane"}, {"accountId", nullptr}, {"modelId", model}};
  }
  static json bind_request(const std::string& session, json extra = json::object()) {
    json request = {{"sessionId", session}, {"modelRoute", managed_route()}, {"responseLocale", "en-US"}};
    for (auto& [name, value] : extra.items()) request[name] = value;
    return request;
  }

  ipc::Answer call(const std::string& command, json args = json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command;
    return answer.value_or(ipc::Answer::reject("unanswered"));
  }
  ipc::Answer bind(const std::string& session, json extra = json::object()) {
    return call("agent_session_bind", {{"request", bind_request(session, std::move(extra))}});
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return fakes::block_on(harness.runtime(), std::move(task));
  }
  std::shared_ptr<service::AgentRuntimeService> service() { return f.service(); }
  const supervisor::AgentRuntimeSupervisor& sup() { return f.service()->supervisor(); }

  // The pid of the session's bound process.
  int pid_of(const std::string& session) {
    auto binding = run(service()->require_binding(session));
    EXPECT_TRUE(binding) << session;
    if (!binding) return 0;
    auto process = run(sup().process(binding->process_key));
    return process ? (*process)->child->child.pid() : 0;
  }
  static std::map<std::string, std::string> environment_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return out;
  }
  static bool alive(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

  // The run's "settled" event, waited for up to a minute; null, and the test
  // failed, when none comes.
  json wait_settled(const std::string& execution_id) {
    json settled;
    const bool done = orvane::testing::eventually(
        [&] {
          for (const auto& payload : f.events_named("agent:event"))
            if (payload["executionId"] == execution_id && payload["event"]["kind"] == "settled") {
              settled = json(payload);
              return true;
            }
          return false;
        },
        std::chrono::minutes(1));
    if (!done) ADD_FAILURE() << "run " << execution_id << " did not settle";
    return settled;
  }

  fakes::FakeCloud cloud{harness.runtime().executor()};
};

}  // namespace orvane::agent_runtime::testing
