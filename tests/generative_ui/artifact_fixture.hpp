// The generative UI command tests' world: the real dispatcher over a fake
// shell that records events, a real database with settings, a real tool
// registry, the tool-approval state, and a ProviderGateway whose managed
// proxy is the fake LLM provider on loopback.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "config/auth_token_store.hpp"
#include "config/config_service.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "fakes/memory_credential_store.hpp"
#include "ipc/dispatch_harness.hpp"
#include "llm/client/provider_gateway.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "tools/approvals.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace orvane::generative_ui::testing {

namespace st = storage::testing;
using orvane::testing::eventually;
using nlohmann::json;

// {"root": summary node "root", "bindings": [...]} with the given extra nodes
// under a stack root when `children` is not empty.
inline json genui_summary_document(std::string body = "hello") {
  // Only the body varies, which gives tests documents with different content and hashes from a
  // single argument.
  return json{{"root", {{"id", "root"}, {"type", "summary"}, {"props", {{"title", "T"}, {"body", body}}}}},
              {"bindings", json::array()}};
}

// A stack holding a table bound to "rows" and the given action bar actions.
inline json genui_bound_document(json actions = json::array(), std::string data_ref = "rows") {
  // The binding id is fixed to "rows" in both the table and the declaration, and the two must
  // agree. The data_ref argument changes only the declaration's dataRef.
  json children = json::array();
  children.push_back(json::parse(
      R"({"id":"table","type":"table","props":{"bindingId":"rows","columns":[{"key":"a","label":"A"}]}})"));
  // Without actions there is no action bar at all, so the default document has no action that
  // could be executed.
  if (!actions.empty()) children.push_back({{"id", "bar"}, {"type", "action_bar"}, {"props", {{"actions", actions}}}});
  return json{{"root", {{"id", "root"}, {"type", "stack"}, {"props", json::object()}, {"children", children}}},
              {"bindings", {{{"id", "rows"}, {"sensitivity", "public"}, {"dataRef", data_ref}}}}};
}

// A test class inherits this next to ::testing::Test. Calls go through the dispatcher as the
// application's would, while set-up and checks reach into the database file directly.
class GenUiWorld {
 public:
  // The steps build on each other: logs are captured first so that no incident is missed, the
  // configuration needs the storage, the gateway needs both, and the state receives the finished
  // objects last. The checks are EXPECT because ASSERT returns from the function, which a
  // constructor does not allow.
  GenUiWorld() {
    logs = orvane::testing::capture_logs("info");
    auto engine = st::run_task(h.runtime(), storage::StorageEngine::init(dir.path()));
    EXPECT_TRUE(engine.has_value());
    storage = *engine;
    auto tokens = std::make_shared<config::token_store::AuthTokenStore>(credentials);
    auto cfg = st::run_task(h.runtime(),
                            config::ConfigService::load_with_token_store(storage->pool(), storage->writer(), tokens));
    EXPECT_TRUE(cfg.has_value());
    config = *cfg;
    auto record = config->get();
    // An update takes a whole record, so the current one is read and changed; a fresh record would
    // reset the other settings.
    record.orvane_proxy_url = llm_fake.url();
    record.device_token = "token-1";
    EXPECT_TRUE(st::run_task(h.runtime(), config->update(record)).has_value());
    // Uses the same proxy address and device token as the stored settings, so the gateway and the
    // configuration do not disagree.
    auto built = llm::client::ProviderGateway::create(
        llm::LlmConfig{.proxy_url = llm_fake.url(), .model = "deepseek-v4-flash", .device_token = "token-1",
                       .timeout_secs = 10, .max_retries = 0},
        h.runtime().executor());
    EXPECT_TRUE(built.has_value());
    // What is kept is the pointer returned by the last call in the chain, so the storage and the
    // configuration have to be attached here.
    gateway = (*built)->with_storage(storage)->with_config_service(config);
    h.state.manage(storage);
    h.state.manage(config);
    // The gateway and the registry are managed under their interface types, because commands look
    // them up by type. The explicit template argument is required: deduction would use the
    // concrete class.
    h.state.manage<llm::LlmGateway>(gateway);
    h.state.manage<tools::registry::ToolRegistry>(registry);
    h.state.manage(approvals);
  }

  // The body runs before the members are destroyed, so logging is set up anew, without the
  // capture, while `logs` still exists.
  ~GenUiWorld() { logging::install(logging::Filter::parse_or_default("info"), {}); }

  // The answer of a resolved call (a failed test when rejected).
  json ok(const std::string& command, json args) {
    auto answer = h.call(command, std::move(args));
    EXPECT_TRUE(answer && answer->ok) << command << ": " << (answer ? answer->value.dump() : "unknown");
    // Going through text turns the answer into plain json, which sorts its members, so comparisons
    // in tests do not depend on their order. An unknown command gives null after the recorded
    // failure.
    return answer ? json::parse(answer->value.dump()) : json();
  }
  // The operation's code of a rejected call ("" when it resolved).
  std::string code(const std::string& command, json args) {
    auto answer = h.call(command, std::move(args));
    // An unknown command gives "" too, so an empty result does not prove that the call resolved.
    if (!answer || answer->ok) return "";
    return answer->value.value("code", "no code: " + answer->value.dump());
  }

  // "code operation source_kind" of a rejected call, the operation and source
  // kind read from the fault's incident in the log ("resolved" when it resolved).
  std::string fault(const std::string& command, json args) {
    // The caller sees only a code and an incident id; the operation and the source kind are in the
    // log entry with the same incident id. Each way of not finding them returns its own text,
    // which then shows up in the failed comparison.
    auto answer = h.call(command, std::move(args));
    if (!answer) return "unknown command";
    if (answer->ok) return "resolved";
    auto value = json::parse(answer->value.dump());
    const std::string incident = value.value("incidentId", "");
    for (const auto& e : logs->with_message("desktop operation failed"))
      if (e.text("incident_id") == incident)
        return value.value("code", "") + " " + e.text("operation") + " " + e.text("source_kind");
    return "no incident: " + value.dump();
  }

  // These open the database by its path and bypass the commands' checks, which is how tests plant
  // foreign rows and damage stored ones.
  void exec(const std::string& sql) { st::exec(storage->db_path(), sql); }
  std::string scalar(const std::string& sql) { return st::scalar(storage->db_path(), sql); }
  std::vector<std::string> column(const std::string& sql) { return st::column(storage->db_path(), sql); }

  void session(const std::string& id, const std::string& owner = "") {
    // An empty owner becomes SQL NULL, the local owner, and not an empty string. The values are
    // pasted into the statement, so they must not contain a single quote.
    exec("INSERT INTO chat_sessions (id, owner_user_id, title) VALUES ('" + id + "', " +
         (owner.empty() ? std::string("NULL") : "'" + owner + "'") + ", 't')");
  }
  void message(const std::string& id, const std::string& session_id, const std::string& role,
               const std::string& content, const std::string& metadata_sql = "NULL") {
    // The metadata is inserted as an SQL expression without added quotes, so a JSON text must
    // bring its own; the default is the keyword NULL.
    exec("INSERT INTO chat_messages (id, session_id, role, content, metadata) VALUES ('" + id + "', '" + session_id +
         "', '" + role + "', '" + content + "', " + metadata_sql + ")");
  }
  // An agent session for the chat session (once) and a run of it.
  void run(const std::string& id, const std::string& session_id, const std::string& assistant_message,
           const std::string& status) {
    // The id is derived from the chat session, so run("r1", "s1", ...) creates "as-s1" and a
    // second run of "s1" ignores the duplicate and shares it.
    exec("INSERT OR IGNORE INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
         "working_directory, provider_id, resource_snapshot_hash) VALUES ('as-" + session_id + "', '" + session_id +
         "', 'rt-" + session_id + "', '/tmp/rt-" + session_id + "', '/tmp', 'p', 'h')");
    exec("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status, "
         "resource_snapshot_hash) VALUES ('" + id + "', 'as-" + session_id + "', " +
         (assistant_message.empty() ? std::string("NULL") : "'" + assistant_message + "'") + ", 'p', 'm', '" +
         status + "', 'h')");
  }
  void sign_in(const std::string& user) {
    auto record = config->get();
    // Nothing but the user id changes. An empty or blank one means that nobody is signed in.
    record.user_id = user;
    EXPECT_TRUE(st::run_task(h.runtime(), config->update(record)).has_value());
  }

  json create(const std::string& session_id, json document, std::string status = "ready", json extra = json::object()) {
    json request{{"sessionId", session_id}, {"title", "Board"}, {"status", status}, {"document", std::move(document)}};
    // Adds the extra members, and one with the same name replaces the default, so a test can
    // override the title too.
    request.update(extra);
    return ok("ui_artifact_create", {{"request", request}});
  }

  // Events so far with that name.
  std::vector<json> events(const std::string& name) {
    // Commands add events from other threads while a test polls, so the list is read under the
    // shell's lock and copies are returned.
    std::lock_guard lock(h.shell.mutex);
    std::vector<json> out;
    for (const auto& [event, payload] : h.shell.events)
      if (event == name) out.push_back(json::parse(payload.dump()));
    return out;
  }
  std::shared_ptr<orvane::testing::LogCapture> logs;
  st::TempDir dir;
  // Members are destroyed in reverse order. Those below, such as the fake provider that is given
  // this harness's executor, go first and never outlive the runtime.
  orvane::testing::DispatchHarness h;
  std::shared_ptr<orvane::testing::MemoryCredentialStore> credentials =
      std::make_shared<orvane::testing::MemoryCredentialStore>();
  fakes::FakeLlmProvider llm_fake{h.runtime().executor()};
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<config::ConfigService> config;
  std::shared_ptr<llm::client::ProviderGateway> gateway;
  // The concrete type is kept here for registering and unregistering tools, and both defaults are
  // ready before the constructor's body puts them into the state.
  std::shared_ptr<tools::registry::DefaultToolRegistry> registry = tools::registry::DefaultToolRegistry::create();
  std::shared_ptr<tools::PendingToolApprovals> approvals = std::make_shared<tools::PendingToolApprovals>();
};

}  // namespace orvane::generative_ui::testing
