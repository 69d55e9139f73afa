/*
 * Checks how commands are found, how their services and arguments are obtained, and how each
 * outcome reaches the caller and the log. Small coroutine commands defined here are wrapped in
 * command entries and handed straight to the harness, which waits for the answer; the tests of
 * name lookup and of inline commands call the dispatcher themselves with their own callback. The
 * table-driven tests build a new harness and log capture for each case, so services and captured
 * events do not carry over. Only the run counter is shared by the whole process, so it is compared
 * with its value before the call.
 */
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
  // Each step returns its error at once, so a missing service is reported even when the arguments
  // are bad as well, and nothing below it runs.
  auto counter = inv.service<Counter>("counter");
  if (!counter) co_return counter.error();
  auto name = inv.arg<std::string>("name");
  if (!name) co_return name.error();
  // Two layers: the outer result fails on a value of the wrong kind, the inner optional is empty
  // when the key is absent or null. Only the first is an error, so a null limit goes on and is
  // answered as 0.
  auto limit = inv.opt_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  g_runs++;
  (*counter)->value++;
  co_return Answer::resolve({{"name", *name}, {"limit", limit->value_or(0)}});
}

boost::asio::awaitable<Answer> throwing_task(Invocation) {
  // The co_return below is not reached but makes this function a coroutine, so the exception comes
  // up when the task is run and not while the awaitable is being created.
  throw std::runtime_error("boom");
  co_return Answer::resolve();
}

const CommandEntry kSample = orvane::ipc::task_command("sample_task", &sample_task, "name,limit", "Counter(counter)", false);
const CommandEntry kThrowing = orvane::ipc::task_command("throwing_task", &throwing_task, "", "", false);

TEST(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  DispatchHarness h;
  // The next test uses get_app_info as a known command. These names differ from it by case, by a
  // trailing space, by being only its beginning or by being empty, so a lookup that folds case,
  // trims or matches prefixes would fail here.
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
  // The extra key sessionId must not turn the call down. The callback writes to a local that is
  // read without any wait, which works only because an inline command answers before the
  // dispatcher returns.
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
  // The limits sit on both sides of the range: 4294967295 is 2^32 - 1 and is accepted, 4294967296
  // is one more and is refused. Null in place of the whole argument object is refused, while a
  // null limit counts as absent and a null name as missing.
  const std::vector<Case> cases = {
      {false, {{"name", "a"}}, false, "counter"},
      {true, orvane::ipc::Json::object(), false, "missing required key name"},
      {true, {{"name", nullptr}}, false, "missing required key name"},
      {true, {{"name", 7}}, false, "string"},
      {true, {{"name", "a"}, {"limit", -1}}, false, "expected u32"},
      {true, {{"name", "a"}, {"limit", 1.5}}, false, "expected u32"},
      {true, {{"name", "a"}, {"limit", 4294967296}}, false, "expected u32"},
      // The arguments are one object, or the command does not run.
      {true, nullptr, false, "expected an object"},
      {true, orvane::ipc::Json::array(), false, "expected an object"},
      {true, "x", false, "expected an object"},
      {true, -1, false, "expected an object"},
      // No name holds a NUL; other control characters are the command's to judge.
      {true, {{"name", std::string("a\0b", 3)}}, false, "holds a NUL"},
      {true, {{"name", "a\tb"}}, true, ""},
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
    // Passing the entry itself skips the lookup by name. A nullopt would mean that the command was
    // refused or not answered in time.
    auto answer = h.call_entry(&kSample, "sample_task", c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(answer->value["schemaVersion"], 1);
      // The code separates the two kinds of fault: a service that was not registered gives
      // OVX-CORE-9001, a bad argument OVX-FILE-4003.
      EXPECT_EQ(answer->value["code"], c.with_service ? "OVX-FILE-4003" : "OVX-CORE-9001");
      std::string logged;
      for (const auto& e : log->events())
        for (const auto& [name, value] : e.fields) logged += orvane::logging::field_text(value) + " ";
      EXPECT_NE(logged.find(c.text_part), std::string::npos) << logged;
      EXPECT_NE(logged.find("sample_task"), std::string::npos) << logged;
      EXPECT_EQ(g_runs, before) << "the command must not run";
    } else {
      // The counter is new in this case, so 1 means that the command ran exactly once.
      EXPECT_EQ(counter->value, 1);
    }
  }
}

struct Other {};

// The same services and arguments obtained one call each and in one call
// each: every call must be answered, and logged, alike.
boost::asio::awaitable<Answer> one_by_one(Invocation inv) {
  // The order of these steps sets which fault is reported when several are present: counter,
  // other, name, limit, folderPath. all_at_once has to give the same order from its two calls.
  auto counter = inv.service<Counter>("counter");
  if (!counter) co_return counter.error();
  auto other = inv.service<Other>("other");
  if (!other) co_return other.error();
  auto name = inv.arg<std::string>("name");
  if (!name) co_return name.error();
  auto limit = inv.opt_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  auto folder = inv.opt_arg<orvane::ipc::PagePath>("folderPath");
  if (!folder) co_return folder.error();
  // The first star opens the result and the second the optional, so an absent optional is answered
  // as null and not left out.
  co_return Answer::resolve({{"name", *name},
                             {"limit", limit->has_value() ? orvane::ipc::AnswerJson(**limit) : nullptr},
                             {"folder", folder->has_value() ? orvane::ipc::AnswerJson((*folder)->text) : nullptr}});
}

boost::asio::awaitable<Answer> all_at_once(Invocation inv) {
  auto s = inv.services<Counter, Other>("counter", "other");
  if (!s) co_return std::move(s.error());
  auto a = inv.args<std::string, std::optional<std::uint32_t>, std::optional<orvane::ipc::PagePath>>(
      "name", "limit", "folderPath");
  if (!a) co_return std::move(a.error());
  // Binds by reference into the value held by a, so a has to outlive the three names.
  auto& [name, limit, folder] = *a;
  co_return Answer::resolve({{"name", name},
                             {"limit", limit ? orvane::ipc::AnswerJson(*limit) : nullptr},
                             {"folder", folder ? orvane::ipc::AnswerJson(folder->text) : nullptr}});
}

const CommandEntry kOneByOne = orvane::ipc::task_command("one_by_one", &one_by_one, "name,limit,folderPath",
                                                         "Counter(counter),Other(other)", false);
const CommandEntry kAllAtOnce = orvane::ipc::task_command("all_at_once", &all_at_once, "name,limit,folderPath",
                                                          "Counter(counter),Other(other)", false);

TEST(DispatcherTest, ArgumentsReadTogetherAnswerAsReadOneByOne) {
  struct Case {
    const char* what;
    bool counter, other;
    orvane::ipc::Json args;
    // The answer when resolved; else what the log names: the service, or
    // the key and a part of the reason.
    orvane::ipc::Json resolved;
    // An empty service or key means that the log holds no such field, or an empty one. An empty
    // reason_part matches whatever reason was logged.
    std::string service, key, reason_part;
  };
  using orvane::ipc::Json;
  // The path " /tmp/x\n" is accepted and answered as "/tmp/x", but the string "3" is not taken for
  // a number. Where several things are bad, the first in reading order is expected: with no
  // counter and a name of 7, the log names counter.
  const std::vector<Case> cases = {
      {"all given", true, true, {{"name", "a"}, {"limit", 3}, {"folderPath", " /tmp/x\n"}},
       {{"name", "a"}, {"limit", 3}, {"folder", "/tmp/x"}}, "", "", ""},
      {"optionals absent", true, true, {{"name", "a"}}, {{"name", "a"}, {"limit", nullptr}, {"folder", nullptr}},
       "", "", ""},
      {"optionals null", true, true, {{"name", "a"}, {"limit", nullptr}, {"folderPath", nullptr}},
       {{"name", "a"}, {"limit", nullptr}, {"folder", nullptr}}, "", "", ""},
      {"largest integer", true, true, {{"name", "a"}, {"limit", 4294967295u}},
       {{"name", "a"}, {"limit", 4294967295u}, {"folder", nullptr}}, "", "", ""},
      {"required missing", true, true, Json::object(), nullptr, "", "name", "missing required key name"},
      {"required null", true, true, {{"name", nullptr}}, nullptr, "", "name", "missing required key name"},
      {"wrong type", true, true, {{"name", 7}}, nullptr, "", "name", "string"},
      {"negative integer", true, true, {{"name", "a"}, {"limit", -1}}, nullptr, "", "limit", "expected u32"},
      {"integer too large", true, true, {{"name", "a"}, {"limit", 4294967296}}, nullptr, "", "limit",
       "expected u32"},
      {"fraction", true, true, {{"name", "a"}, {"limit", 1.5}}, nullptr, "", "limit", "expected u32"},
      {"relative path", true, true, {{"name", "a"}, {"folderPath", "tmp/x"}}, nullptr, "", "folderPath",
       "expected an absolute path"},
      {"first of two bad arguments", true, true, {{"limit", -1}, {"folderPath", "x"}}, nullptr, "", "name",
       "missing required key name"},
      {"second and third bad", true, true, {{"name", "a"}, {"limit", "3"}, {"folderPath", "x"}}, nullptr, "",
       "limit", "expected u32"},
      {"first service missing", false, false, {{"name", 7}}, nullptr, "counter", "", ""},
      {"second service missing", true, false, {{"name", 7}}, nullptr, "other", "", ""},
  };
  struct Outcome {
    orvane::ipc::Answer answer;
    std::vector<std::vector<std::pair<std::string, std::string>>> logged;
  };
  auto run = [](const Case& c, const CommandEntry& entry) {
    auto log = std::make_shared<orvane::testing::LogCapture>();
    orvane::logging::install(orvane::logging::Filter::parse_or_default("info"), {log});
    DispatchHarness h;
    if (c.counter) h.state.manage(std::make_shared<Counter>());
    if (c.other) h.state.manage(std::make_shared<Other>());
    // One name for both, so the logged reasons can be compared.
    auto answer = h.call_entry(&entry, "read_arguments", c.args);
    // A call without an answer becomes a resolved string. It equals none of the expected objects
    // and fails the check for a fault, so two silent commands do not pass as alike.
    Outcome out{answer.value_or(Answer::resolve("unanswered")), {}};
    if (out.answer.value.is_object()) out.answer.value.erase("incidentId");  // new for every fault
    // Events and their fields keep their order, so the comparison also notices the same entries
    // logged in another sequence.
    for (const auto& e : log->events()) {
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& [name, value] : e.fields)
        if (name != "incident_id") fields.emplace_back(name, orvane::logging::field_text(value));
      out.logged.push_back(std::move(fields));
    }
    return out;
  };
  auto field = [](const Outcome& o, std::string_view name) {
    for (const auto& event : o.logged)
      for (const auto& [n, v] : event)
        if (n == name) return v;
    return std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome single = run(c, kOneByOne);
    const Outcome together = run(c, kAllAtOnce);
    EXPECT_EQ(together.answer.ok, single.answer.ok);
    EXPECT_EQ(together.answer.value, single.answer.value);
    EXPECT_EQ(together.logged, single.logged);
    if (!c.resolved.is_null()) {
      ASSERT_TRUE(together.answer.ok) << together.answer.value.dump();
      EXPECT_EQ(Json(together.answer.value), c.resolved);
      continue;
    }
    ASSERT_FALSE(together.answer.ok);
    EXPECT_EQ(field(together, "service"), c.service);
    EXPECT_EQ(field(together, "key"), c.key);
    EXPECT_NE(field(together, "reason").find(c.reason_part), std::string::npos) << field(together, "reason");
  }
}

TEST(DispatcherTest, ConcurrentTasksAreEachAnsweredOnce) {
  DispatchHarness h;
  auto counter = std::make_shared<Counter>();
  h.state.manage(counter);
  // Each call waits for its answer before the next one starts. The name changes every round, so an
  // answer that belongs to another call is noticed.
  for (int i = 0; i < 50; ++i) {
    auto answer = h.call_entry(&kSample, "sample_task", {{"name", std::to_string(i)}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value["name"], std::to_string(i));
  }
  auto failed = h.call_entry(&kThrowing, "throwing_task", orvane::ipc::Json::object());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  // The harness passes on only the first answer but counts further ones, so a call answered twice
  // shows here as 2. There are 51 counts: the 50 samples and the throwing call.
  for (int count : h.answer_counts()) EXPECT_EQ(count, 1);
}

}  // namespace
