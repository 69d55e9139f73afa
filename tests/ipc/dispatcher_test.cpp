#include <gtest/gtest.h>

#include <atomic>

#include "ipc/dispatch_harness.hpp"
#include "support/log_capture.hpp"

namespace {

using orvane::ipc::Answer;
using orvane::ipc::CommandEntry;
using orvane::ipc::Invocation;
using orvane::testing::DispatchHarness;

struct Counter {
  std::atomic<int> value{0};
};

std::atomic<int> g_runs{0};

// A task command with one service and two page arguments, in the order the
// dispatcher must obtain them: the service first, then the arguments.
boost::asio::awaitable<Answer> sample_task(Invocation inv) {
  auto counter = inv.service<Counter>("counter");
  if (!counter) co_return counter.error();
  auto name = inv.arg<std::string>("name");
  if (!name) co_return name.error();
  auto limit = inv.opt_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  g_runs++;
  (*counter)->value++;
  co_return Answer::resolve({{"name", *name}, {"limit", limit->value_or(0)}});
}

boost::asio::awaitable<Answer> throwing_task(Invocation) {
  throw std::runtime_error("boom");
  co_return Answer::resolve();
}

const CommandEntry kSample = orvane::ipc::task_command("sample_task", &sample_task, "name,limit", "Counter(counter)", false);
const CommandEntry kThrowing = orvane::ipc::task_command("throwing_task", &throwing_task, "", "", false);

TEST(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  DispatchHarness h;
  for (const char* name : {"GET_APP_INFO", "get_app_info ", "get_app", ""}) {
    bool answered = false;
    orvane::ipc::Context ctx{h.shell, h.state, h.runtime()};
    EXPECT_FALSE(orvane::ipc::dispatch_ipc_command(ctx, name, {}, [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
}

TEST(DispatcherTest, InlineCommandsAnswerBeforeReturning) {
  DispatchHarness h;
  orvane::ipc::Context ctx{h.shell, h.state, h.runtime()};
  std::optional<Answer> answer;
  EXPECT_TRUE(orvane::ipc::dispatch_ipc_command(ctx, "get_app_info", {{"sessionId", "ignored"}},
                                                [&](Answer a) { answer = std::move(a); }));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value["name"], "Orvane");
}

TEST(DispatcherTest, TaskParametersAreObtainedInOrderAndRejectedDistinctly) {
  struct Case {
    bool with_service;
    orvane::ipc::Json args;
    bool ok;
    std::string text_part;  // expected in the logged reason (the page gets only the code)
  };
  const std::vector<Case> cases = {
      {false, {{"name", "a"}}, false, "counter"},
      {true, orvane::ipc::Json::object(), false, "missing required key name"},
      {true, {{"name", nullptr}}, false, "missing required key name"},
      {true, {{"name", 7}}, false, "string"},
      {true, {{"name", "a"}, {"limit", -1}}, false, "expected u32"},
      {true, {{"name", "a"}, {"limit", 1.5}}, false, "expected u32"},
      {true, {{"name", "a"}, {"limit", 4294967296}}, false, "expected u32"},
      {true, {{"name", "a"}, {"limit", nullptr}, {"extra", true}}, true, ""},
      {true, {{"name", "a"}, {"limit", 4294967295u}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto log = std::make_shared<orvane::testing::LogCapture>();
    orvane::logging::install(orvane::logging::Filter::parse_or_default("info"), {log});
    DispatchHarness h;
    auto counter = std::make_shared<Counter>();
    if (c.with_service) h.state.manage(counter);
    int before = g_runs;
    auto answer = h.call_entry(&kSample, "sample_task", c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(answer->value["schemaVersion"], 1);
      EXPECT_EQ(answer->value["code"], c.with_service ? "OVX-FILE-4003" : "OVX-CORE-9001");
      std::string logged;
      for (const auto& e : log->events())
        for (const auto& [name, value] : e.fields) logged += orvane::logging::field_text(value) + " ";
      EXPECT_NE(logged.find(c.text_part), std::string::npos) << logged;
      EXPECT_NE(logged.find("sample_task"), std::string::npos) << logged;
      EXPECT_EQ(g_runs, before) << "the command must not run";
    } else {
      EXPECT_EQ(counter->value, 1);
    }
  }
}

TEST(DispatcherTest, ConcurrentTasksAreEachAnsweredOnce) {
  DispatchHarness h;
  auto counter = std::make_shared<Counter>();
  h.state.manage(counter);
  for (int i = 0; i < 50; ++i) {
    auto answer = h.call_entry(&kSample, "sample_task", {{"name", std::to_string(i)}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value["name"], std::to_string(i));
  }
  auto failed = h.call_entry(&kThrowing, "throwing_task", orvane::ipc::Json::object());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  for (int count : h.answer_counts()) EXPECT_EQ(count, 1);
}

}  // namespace
