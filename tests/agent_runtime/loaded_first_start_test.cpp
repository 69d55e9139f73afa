// A first start on a loaded machine with the cloud silent, through the real
// binary: four spinning processes per usable core and a disk kept busy for
// the whole test, the cloud's address on a loopback port that never answers,
// a data folder whose Node runtime is not unpacked yet. The page's runtime
// preparation must still end "ready", and an own-key chat against the
// loopback model must be answered. Run alone (see the tests' CMake list), so
// the load it makes slows no other test.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "config/app_settings.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "fakes/silent_cloud.hpp"
#include "runtime/runtime.hpp"
#include "support/binary_runner.hpp"
#include "support/eventually.hpp"
#include "support/machine_load.hpp"
#include "support/shell_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds that only keep a broken build from hanging the run.
constexpr auto kStartLimit = 60s;
constexpr auto kPrepareLimit = 200s;
constexpr auto kChatLimit = 90s;

// The page's side of the socket: commands answered within a bound, and every
// event that arrived meanwhile kept in order.
class Page {
 public:
  explicit Page(const orvane::testing::ShellUrl& url) : socket_(url, url.token, std::nullopt) {}

  bool connected() const { return socket_.connected; }

  // The answer ("kind" resolve or reject); a null value when none came in time.
  json invoke(const std::string& cmd, json args, Clock::duration limit) {
    const int id = ++last_id_;
    socket_.write(json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return read_until([&](const json& message) { return message.value("id", 0) == id; }, limit);
  }

  // The first event `name` (already arrived or to come) that `match` takes.
  json event(const std::string& name, const std::function<bool(const json&)>& match, Clock::duration limit) {
    for (const auto& seen : events_)
      if (seen["event"] == name && match(seen["payload"])) return seen["payload"];
    auto found = read_until(
        [&](const json& message) { return message.value("event", "") == name && match(message["payload"]); }, limit);
    return found.is_null() ? found : found["payload"];
  }

  std::vector<json> payloads_of(const std::string& name) const {
    std::vector<json> out;
    for (const auto& seen : events_)
      if (seen["event"] == name) out.push_back(seen["payload"]);
    return out;
  }

 private:
  json read_until(const std::function<bool(const json&)>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()) + 1s;
      json message;
      try {
        message = socket_.read_within(left);
      } catch (const std::exception&) {
        return nullptr;
      }
      if (message.value("kind", "") == "event") events_.push_back(message);
      if (done(message)) return message;
    }
    return nullptr;
  }

  orvane::testing::ShellSocket socket_;
  std::vector<json> events_;
  int last_id_ = 0;
};

// The stored settings with the cloud's address replaced, written into the
// database of a stopped start.
void point_cloud_at(const fs::path& database, const std::string& base_url) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT config FROM node_config WHERE node_id = '__app__'", -1, &read, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  auto settings = orvane::config::settings::AppSettings::defaults();
  if (sqlite3_step(read) == SQLITE_ROW) {
    auto stored = orvane::config::settings::read_json_text(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)));
    ASSERT_TRUE(stored) << stored.error().display();
    settings = std::move(*stored);
  }
  sqlite3_finalize(read);
  settings.orvane_proxy_url = base_url;
  const auto text = orvane::config::settings::write_json_text(settings);
  ASSERT_TRUE(text);
  sqlite3_stmt* write = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT OR REPLACE INTO node_config (node_id, config, updated_at) "
                               "VALUES ('__app__', ?, datetime('now'))",
                               -1, &write, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(write, 1, text->c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(write), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(write);
  sqlite3_close(db);
}

TEST(LoadedFirstStartTest, PreparesTheRuntimeAndAnswersAnOwnKeyChatWhileTheCloudIsSilent) {
  orvane::testing::TempDir dir;
  orvane::testing::MachineLoad load(dir.path());
  ASSERT_EQ(load.processes(), orvane::testing::MachineLoad::kBusyPerCore * orvane::testing::MachineLoad::usable_cores() + 1);
  orvane::fakes::SilentCloud cloud;
  orvane::runtime::Runtime rt(2, 1);
  orvane::fakes::FakeLlmProvider model(rt.executor());
  // The account test's one plain request, then the agent's streamed turns.
  model.on_chat(orvane::fakes::FakeLlmProvider::json(
      200, orvane::fakes::FakeLlmProvider::completion({{"role", "assistant"}, {"content", "OK"}})));
  model.on_chat(orvane::fakes::FakeLlmProvider::chat_stream({"Answered ", "under load."}));

  const auto env = orvane::testing::headless_env(dir.path());
  const auto data = orvane::testing::headless_data_dir(dir.path());
  const auto started_at = Clock::now();
  {
    // The settings live in the database a start creates: one start makes it,
    // and the cloud's address is in place before the start under test.
    orvane::testing::BinaryRun first(dir.path(), {}, env);
    ASSERT_TRUE(first.wait_for_line("ORVANE_SHELL_URL=", kStartLimit)) << first.err();
    ASSERT_TRUE(orvane::testing::eventually(
        [&] {
          return orvane::testing::headless_diagnostics(dir.path()).find("StorageEngine + ConfigService 已注入 AppState") !=
                 std::string::npos;
        },
        kStartLimit));
    first.terminate();
    ASSERT_EQ(first.wait(kStartLimit), 0) << first.err();
  }
  point_cloud_at(data / "orvane.db", cloud.base_url());
  // On a quick machine the first start's own start-up work may already have
  // unpacked the Node runtime: the start under test finds none, as a first start does.
  fs::remove_all(data / "platform-node-runtime");

  orvane::testing::BinaryRun run(dir.path(), {}, env);
  const auto line = run.wait_for_line("ORVANE_SHELL_URL=", kStartLimit);
  ASSERT_TRUE(line) << run.err();
  Page page(orvane::testing::ShellUrl::parse(*line));
  ASSERT_TRUE(page.connected());

  // The page's start-up check: the answer and the readiness events.
  const auto prepare_from = Clock::now();
  const auto prepared = page.invoke("agent_runtime_prepare", json::object(), kPrepareLimit);
  const auto prepare_took = Clock::now() - prepare_from;
  ASSERT_FALSE(prepared.is_null()) << "no answer to the preparation\n" << orvane::testing::headless_diagnostics(dir.path());
  ASSERT_EQ(prepared["kind"], "resolve") << prepared.dump() << "\n" << orvane::testing::headless_diagnostics(dir.path());
  EXPECT_EQ(prepared["value"]["phase"], "ready") << prepared.dump();
  EXPECT_TRUE(prepared["value"]["lastErrorCode"].is_null()) << prepared.dump();
  std::vector<std::string> phases;
  for (const auto& payload : page.payloads_of("agent:runtime-readiness")) phases.push_back(payload["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "ready"}));
  EXPECT_TRUE(fs::exists(data / "platform-node-runtime")) << "the preparation unpacked the runtime";

  // An own-key account on the loopback model, verified as the settings page does.
  const json account = page.invoke(
      "llm_provider_account_upsert",
      {{"request",
        {{"providerId", "openai_compatible"},
         {"displayName", "Loopback"},
         {"authKind", "api_key"},
         {"nonSecretConfig", {{"baseUrl", model.url("/v1")}}},
         {"secretValues", {{"apiKey", "sk-loaded-start"}}},
         {"enabled", true}}}},
      kChatLimit);
  ASSERT_EQ(account.value("kind", ""), "resolve") << account.dump();
  const std::string account_id = account["value"]["id"];
  const json tested = page.invoke("llm_provider_account_test", {{"accountId", account_id}, {"modelId", "fake-model"}},
                                  kChatLimit);
  ASSERT_EQ(tested.value("kind", ""), "resolve") << tested.dump();
  ASSERT_EQ(tested["value"]["ok"], true) << tested.dump();

  // The page's send: a conversation, its binding, the run, its settling.
  const auto chat_from = Clock::now();
  const json created = page.invoke("chat_create_session", json::object(), kChatLimit);
  ASSERT_EQ(created.value("kind", ""), "resolve") << created.dump();
  const std::string session = created["value"]["id"];
  const json route = {{"accessMode", "byok"}, {"providerId", "openai_compatible"}, {"accountId", account_id},
                      {"modelId", "fake-model"}};
  const json bound = page.invoke("agent_session_bind",
                                 {{"request",
                                   {{"sessionId", session},
                                    {"modelRoute", route},
                                    {"preferredPluginIds", json::array()},
                                    {"responseLocale", "en-US"}}}},
                                 kChatLimit);
  ASSERT_EQ(bound.value("kind", ""), "resolve") << bound.dump() << "\n" << orvane::testing::headless_diagnostics(dir.path());
  const json started = page.invoke("agent_runtime_run",
                                   {{"request",
                                     {{"sessionId", session},
                                      {"prompt", "Say something."},
                                      {"modelRoute", route},
                                      {"preferredPluginIds", json::array()},
                                      {"clientUserMessageId", "1700000000000-u1"},
                                      {"clientAssistantMessageId", "1700000000000-a1"},
                                      {"thinkingLevel", "off"}}}},
                                   kChatLimit);
  ASSERT_EQ(started.value("kind", ""), "resolve") << started.dump();
  const std::string execution = started["value"]["executionId"];
  const json settled = page.event(
      "agent:event",
      [&](const json& payload) {
        return payload.value("executionId", "") == execution && payload["event"].value("kind", "") == "settled";
      },
      kChatLimit);
  ASSERT_FALSE(settled.is_null()) << "the run never settled\n" << orvane::testing::headless_diagnostics(dir.path());
  EXPECT_EQ(settled["event"]["status"], "completed") << settled.dump();
  const json history = page.invoke("chat_load_history", {{"sessionId", session}, {"limit", 10}}, kChatLimit);
  ASSERT_EQ(history.value("kind", ""), "resolve") << history.dump();
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& message : history["value"]) messages.emplace_back(message["role"], message["content"]);
  EXPECT_EQ(messages, (std::vector<std::pair<std::string, std::string>>{{"user", "Say something."},
                                                                         {"assistant", "Answered under load."}}))
      << history.dump();
  const auto chat_took = Clock::now() - chat_from;

  // Not a bound of the test: the figures the report quotes.
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "loaded first start on " << orvane::testing::MachineLoad::usable_cores() << " cores: preparation "
            << ms(prepare_took) << " ms, chat " << ms(chat_took) << " ms, whole test " << ms(Clock::now() - started_at)
            << " ms\n";
  run.terminate();
  EXPECT_EQ(run.wait(kStartLimit), 0) << run.err();
}

}  // namespace
