// The registry tool backend behind a real control server: tools registered
// in the real registry, audit rows in a real database, calls answered over
// the socket. Covers source labels, the descriptor list, result shaping, the
// approval grants, cancellation and the browser lock.
#include <thread>

#include "agent_runtime/adapters/registry_tool_control.hpp"
#include "agent_runtime/control_test_support.hpp"
#include "storage/engine.hpp"
#include "tools/handler.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

using namespace orvane::agent_runtime::testing;
using namespace std::chrono_literals;
using orvane::OrvaneError;
using orvane::Result;
using orvane::agent_runtime::adapters::RegistryToolControl;
using orvane::chat::ChatPermissionMode;
using orvane::runtime::Task;
using orvane::tools::RegisteredTool;
using orvane::tools::ToolSource;
using orvane::tools::capability::ToolCapabilityCategoryV1;
using orvane::tools::capability::ToolCapabilityRegistrationV1;
namespace st = orvane::storage::testing;

// Sets only the three fields that decide a source label; everything else keeps its default until
// add() fills it in.
RegisteredTool registered(std::string name, ToolCapabilityCategoryV1 category, std::optional<ToolSource> source) {
  RegisteredTool t;
  t.name = std::move(name);
  t.category = category;
  t.source = std::move(source);
  return t;
}

// Checks the label on its own, without a registry or a server, since source_for is a static
// function of the tool.
TEST(RegistryToolSourceTest, LabelsFollowTheToolsSourceAndCategory) {
  using C = ToolCapabilityCategoryV1;
  struct Case {
    RegisteredTool tool;
    std::optional<std::string> label;
  };
  // For orvane.builtins the label is built from the tool's name, otherwise from the source. Runs
  // of other characters become one hyphen and are cut at the ends: "open settings!" gives
  // open-settings and "my pack" gives my-pack. A name that leaves nothing still yields the bare
  // prefix, but a source that leaves nothing, like "设置", yields no label at all. A tool-plugin:
  // prefix is dropped and its hyphens become underscores, so doc-ai gives doc_ai.
  const Case cases[] = {
      {registered("open settings!", C::Builtin, ToolSource::from("orvane.builtins")), "orvane:builtin:open-settings"},
      {registered("!!", C::Builtin, ToolSource::from("orvane.builtins")), "orvane:builtin:"},
      {registered("x", C::Mcp, std::nullopt), "mcp:unknown"},
      {registered("x", C::Builtin, std::nullopt), "orvane:builtin:orvane-builtin"},
      {registered("x", C::NodePackage, std::nullopt), "orvane:package:orvane-package"},
      {registered("x", C::NodePackage, ToolSource::from("my pack")), "orvane:package:my-pack"},
      {registered("x", C::Mcp, ToolSource::from("files")), "mcp:files"},
      {registered("x", C::Mcp, ToolSource::mcp("srv")), "mcp:srv"},
      {registered("x", C::Builtin, ToolSource::from("chrome:tabs")), "chrome:tabs"},
      {registered("x", C::Builtin, ToolSource::from("tool-plugin:doc-ai")), "orvane:builtin:doc_ai"},
      {registered("x", C::Builtin, ToolSource::from("orvane.office_runtime")), "orvane:builtin:office_runtime"},
      {registered("x", C::Builtin, ToolSource::from("设置")), std::nullopt},
      {registered("x", C::Builtin, ToolSource::from("a设b")), "orvane:builtin:a-b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegistryToolControl::source_for(c.tool), c.label) << c.tool.name << " " << c.tool.source_tag().value_or("-");
}

// Wires a real registry to a backend and serves that backend on one or more control servers. The
// order in a test is add(), then start_backend(), then connect(); listed() and call() go over the
// socket, while grants and some cancels go to the backend object directly.
class RegistryToolControlTest : public ControlServerStorageTest {
 protected:
  using Handler = std::function<Task<Result<Json>>(Json)>;

  // Registers a capability over a tool with this name, category and source.
  void add(std::string name, ToolCapabilityCategoryV1 category, std::optional<ToolSource> source, Handler handler,
           std::function<void(ToolCapabilityRegistrationV1&)> change = {}) {
    // name is copied, not moved, because the description and the capability id below are built
    // from it.
    RegisteredTool t = registered(name, category, std::move(source));
    t.description = "the " + name + " tool";
    t.parameters = Json{{"type", "object"}};
    t.handler = orvane::tools::handler::make_handler(std::move(handler));
    ToolCapabilityRegistrationV1 r;
    r.capability_id = "cap." + name;
    r.capability_version = "1";
    r.source.category = category;
    r.runtime.kind = "test";
    // Read-only unless the test says otherwise. The change hook runs after the defaults, so what
    // it sets wins.
    r.safety.read_only = true;
    if (change) change(r);
    ASSERT_TRUE(run(registry->register_capability(std::move(t), std::move(r))).has_value());
  }

  // The coroutine reads output through the closure, so the closure must live until the call has
  // ended; the registered handler holds it.
  static Handler answering(Json output) {
    return [output](Json) -> Task<Result<Json>> { co_return output; };
  }

  // Makes the backend for the fixed session "session-1", which the audit rows then carry. It
  // writes those rows through the writer of the fixture's storage, the database audit_rows()
  // opens.
  void start_backend(ChatPermissionMode mode, std::vector<cs::HostToolDescriptor> extra = {},
                     std::set<std::string> preferred = {}) {
    backend = RegistryToolControl::for_session(registry, std::move(preferred), std::move(extra), "session-1", mode,
                                               storage->writer());
    tools_backend = backend;
    start_with_backend();
  }
  // May be called again to put a further server on the same backend; the count in the name keeps
  // them apart, reg0 and then reg1.
  void start_with_backend() {
    auto started = try_start(config("reg" + std::to_string(servers.size())), {tools_backend, credentials, trust});
    ASSERT_TRUE(started.has_value()) << started.error().display();
    servers.push_back(std::move(*started));
  }

  Json listed(ControlClient& client, const std::string& name) {
    auto answer = client.request("tool.list");
    for (const auto& tool : answer["result"]["tools"])
      if (tool["name"] == name) return tool;
    // A missing tool is a non-fatal failure with the whole answer in its message. The caller goes
    // on with null and so sends null for the id and the hash.
    ADD_FAILURE() << name << " is not in " << answer.dump();
    return nullptr;
  }

  // Lists the tool first, so that the capability id and schema hash sent are the current ones.
  // approval_granted is only what the client claims; a grant by the host goes through
  // grant_approval.
  Json call(ControlClient& client, const std::string& name, std::string call_id, bool approval_granted = false) {
    Json tool = listed(client, name);
    return client.request("tool.call", Json{{"name", name},
                                            {"callId", std::move(call_id)},
                                            {"capabilityId", tool["capabilityId"]},
                                            {"schemaHash", tool["schemaHash"]},
                                            {"approvalGranted", approval_granted},
                                            {"arguments", Json::object()}});
  }

  std::vector<Json> audit_rows(const std::string& action) {
    // Opens its own connection to the database file, so it sees only rows that were really
    // written. Ordering by rowid gives the order in which the calls were recorded.
    auto conn = st::open_db(storage->db_path());
    std::vector<Json> rows;
    for (const auto& text :
         st::column(conn, "SELECT detail FROM audit_log WHERE action = '" + action + "' ORDER BY rowid"))
      rows.push_back(Json::parse(text));
    return rows;
  }

  std::shared_ptr<orvane::tools::registry::DefaultToolRegistry> registry =
      orvane::tools::registry::DefaultToolRegistry::create();
  // The same object as tools_backend in most tests, kept under its concrete type so that a test
  // can grant, call and cancel without the socket.
  std::shared_ptr<RegistryToolControl> backend;
  // What start_with_backend() hands to the server. The package test puts another backend here and
  // leaves the first one null.
  std::shared_ptr<cs::HostToolControlBackend> tools_backend;
};

// One registry covers the cases a descriptor can differ in: an alias for the name, the action
// class, a preferred source, a hidden tool and extra descriptors from outside the registry.
TEST_F(RegistryToolControlTest, ListsRegistryNodesAsDescriptors) {
  using C = ToolCapabilityCategoryV1;
  add("open settings!", C::Builtin, ToolSource::from("orvane.builtins"), answering("ok"), [](auto& r) {
    r.prompt_snippet = "Opens settings";
    r.direct_intent_examples = {{"open settings", {}}};
  });
  // The same flag gives different classes by category: a builtin that is not read-only is a
  // reversible write, while an MCP tool that is not read-only counts as irreversible.
  add("write_note", C::Builtin, std::nullopt, answering("ok"), [](auto& r) { r.safety.read_only = false; });
  add("remote_write", C::Mcp, ToolSource::mcp("chrome"), answering("ok"), [](auto& r) { r.safety.read_only = false; });
  // read_only stays true from add(), so this shows that destructive outweighs it.
  add("erase", C::Mcp, ToolSource::mcp("files"), answering("ok"), [](auto& r) { r.safety.destructive = true; });
  // A node whose tool is not offered (its source is hidden) but whose provider is known.
  add("orphan", C::NodePackage, ToolSource::from("hidden-src"), answering("ok"),
      [](auto& r) { r.source.provider_id = "pkg one"; });
  // Hidden after registration, so the capability stays in the registry while its tool is no longer
  // offered.
  ASSERT_TRUE(run(registry->hide_source("hidden-src")).has_value());
  auto extra = descriptor("write_note", "mcp:extra");  // a registry entry of that name wins
  // The preferred set holds source labels, not tool names: "mcp:chrome" matches remote_write
  // through its source.
  start_backend(ChatPermissionMode::Default, {extra, descriptor("zz_extra", "mcp:extra")}, {"mcp:chrome"});
  auto client = connect();

  // The internal id has a space and an exclamation mark, so the tool is looked up under the alias
  // the registry derives from it.
  auto settings = listed(client, orvane::tools::registry::llm_alias_for_internal_id("open settings!"));
  EXPECT_EQ(settings["source"], "orvane:builtin:open-settings");
  EXPECT_EQ(settings["availability"], "available");
  EXPECT_EQ(settings["actionClass"], "read");
  EXPECT_EQ(settings["promptSnippet"], "Opens settings");
  // The second field of the example was left empty, and it does not appear in the JSON.
  EXPECT_EQ(settings["directIntentExamples"], Json::parse(R"([{"prompt":"open settings"}])"));
  EXPECT_EQ(settings["preferred"], false);

  auto note = listed(client, "write_note");
  // The label of the registry's own tool; had the extra descriptor won, it would be mcp:extra.
  EXPECT_EQ(note["source"], "orvane:builtin:orvane-builtin");
  EXPECT_EQ(note["actionClass"], "reversible_write");
  EXPECT_EQ(note["capabilityId"], "cap.write_note");
  auto remote = listed(client, "remote_write");
  EXPECT_EQ(remote["source"], "mcp:chrome");
  EXPECT_EQ(remote["actionClass"], "irreversible");
  EXPECT_EQ(remote["preferred"], true);
  EXPECT_EQ(listed(client, "erase")["actionClass"], "irreversible");

  auto orphan = listed(client, "orphan");
  // With the tool hidden, the label comes from the capability's provider id, "pkg one", and not
  // from hidden-src.
  EXPECT_EQ(orphan["source"], "orvane:package:pkg-one");
  EXPECT_EQ(orphan["availability"], "unavailable");
  EXPECT_EQ(orphan["unavailableReason"], "runtime_not_registered");
  EXPECT_EQ(listed(client, "zz_extra")["source"], "mcp:extra");
  // Being listed is not enough: the call carries the listed id and hash and is still refused,
  // because the tool is unavailable.
  EXPECT_EQ(call(client, "orphan", "c1")["error"], "invalid_request");
}

// The bad label is the bare prefix, the same text source_for gives a tool named "!!". One such
// entry makes the whole list an error, even though the registered tool is fine.
TEST_F(RegistryToolControlTest, AnUnsafeDescriptorFailsTheWholeList) {
  add("fine", ToolCapabilityCategoryV1::Builtin, std::nullopt, answering("ok"));
  start_backend(ChatPermissionMode::Default, {descriptor("bad", "orvane:builtin:")});
  auto client = connect();
  EXPECT_EQ(client.request("tool.list")["error"], "invalid_request");
}

TEST_F(RegistryToolControlTest, ResultsBecomeContentBlocksWithDetails) {
  using C = ToolCapabilityCategoryV1;
  // The only block is an image without data, so no usable block is left.
  const Json empty_image = {{"content", {{{"type", "image"}, {"data", ""}, {"mimeType", "image/png"}}}}};
  // One usable text and one usable image, then three odd ones: a mime type without a subtype, a
  // resource that has only a uri, and a type that is not supported.
  const Json mixed = {{"content",
                       {{{"type", "text"}, {"text", "t"}},
                        {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                        {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image"}},
                        {{"type", "resource"}, {"uri", "file:///x"}},
                        {{"type", "video"}}}}};
  add("hello", C::Builtin, std::nullopt, answering("hello"));
  add("empty_image", C::Builtin, std::nullopt, answering(empty_image));
  add("mixed", C::Builtin, std::nullopt, answering(mixed));
  add("broken", C::Builtin, std::nullopt,
      [](Json) -> Task<Result<Json>> { co_return orvane::fail(OrvaneError::invalid_input("no")); });
  // Full access, so that no call here stops for consent and only the shaping of the results is
  // tested.
  start_backend(ChatPermissionMode::FullAccess);
  auto client = connect();

  auto hello = call(client, "hello", "c1")["result"]["result"];
  EXPECT_EQ(hello["content"], Json::parse(R"([{"type":"text","text":"hello"}])"));
  EXPECT_EQ(hello["isError"], false);
  EXPECT_EQ(hello["details"]["toolName"], "hello");
  // The details keep the handler's raw output next to the content blocks made from it.
  EXPECT_EQ(hello["details"]["output"], "hello");
  EXPECT_EQ(hello["details"]["executionStatus"], "succeeded");
  EXPECT_EQ(hello["details"]["evidence"], Json::array());

  auto image = call(client, "empty_image", "c2")["result"]["result"];
  // When no block is usable, the whole output is handed on as one text block of JSON, so nothing
  // the tool said is lost.
  EXPECT_EQ(image["content"], (Json::array({{{"type", "text"}, {"text", empty_image.dump()}}})));

  auto blocks = call(client, "mixed", "c3")["result"]["result"]["content"];
  // Five blocks become three: the resource turns into a text holding its uri, while the image with
  // the bad mime type and the video are dropped.
  EXPECT_EQ(blocks, Json::parse(R"([{"type":"text","text":"t"},{"type":"image","data":"AAAA","mimeType":"image/png"},
                                    {"type":"text","text":"file:///x"}])"));
  // A handler's error is an answered call with isError set, not an error of the request.
  EXPECT_EQ(call(client, "broken", "c4")["result"]["result"]["isError"], true);
}

// Walks one tool through each way a call can lack a valid grant, with a single valid grant among
// them, then checks both the number of runs and the audit trail.
TEST_F(RegistryToolControlTest, AToolThatNeedsConsentRunsOnlyOnAGrantOfTheHost) {
  // Counts real executions, since a refused answer alone would not prove that the handler never
  // ran.
  std::atomic<int> runs{0};
  add("wipe", ToolCapabilityCategoryV1::Mcp, ToolSource::mcp("files"),
      [&](Json) -> Task<Result<Json>> {
        runs.fetch_add(1);
        co_return Json("wiped");
      },
      [](auto& r) { r.safety.read_only = false; });
  start_backend(ChatPermissionMode::AutoReview);
  auto client = connect();
  auto tool = listed(client, "wipe");
  ASSERT_EQ(tool["actionClass"], "irreversible");

  EXPECT_EQ(call(client, "wipe", "c1")["error"], "forbidden");
  EXPECT_EQ(call(client, "wipe", "c1", true)["error"], "forbidden");  // the agent's word is not enough
  EXPECT_EQ(runs.load(), 0);

  // This grant names the right call and capability but an old hash, so it does not match the call
  // that follows.
  backend->grant_approval("c1", tool["capabilityId"].get<std::string>(), "stale-hash");
  EXPECT_EQ(call(client, "wipe", "c1")["error"], "forbidden");
  backend->grant_approval("c1", tool["capabilityId"].get<std::string>(), tool["schemaHash"].get<std::string>());
  // The refused call c2 leaves the grant for c1 in place, as the next line uses it.
  EXPECT_EQ(call(client, "wipe", "c2")["error"], "forbidden");  // another call id
  EXPECT_EQ(call(client, "wipe", "c1")["ok"], true);
  EXPECT_EQ(call(client, "wipe", "c1", true)["error"], "forbidden");  // a grant serves one call
  EXPECT_EQ(runs.load(), 1);

  auto rows = audit_rows("agent.tool.call");
  // One row for each of the six calls, refused or not: c1, c1 with the client's claim, c1 against
  // the stale grant, c2, c1 granted, and c1 after the grant was spent.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (Json{{"sessionId", "session-1"},
                           {"callId", "c1"},
                           {"capabilityId", "cap.wipe"},
                           {"schemaHash", tool["schemaHash"]},
                           {"permissionMode", "auto_review"},
                           {"actionClass", "irreversible"},
                           {"availability", "available"},
                           {"decision", "ask"},
                           {"approvalGranted", false}}));
  // Here the client sent true and the row says false; in row 4 the client sent false and the row
  // says true. The column records the host's grant, not the client's word.
  EXPECT_EQ(rows[1]["approvalGranted"], false);
  EXPECT_EQ(rows[4]["approvalGranted"], true);
  EXPECT_EQ(rows[5]["approvalGranted"], false);
}

// The tool asks for approval explicitly, yet in this mode it runs without a grant and the audited
// decision is "allow".
TEST_F(RegistryToolControlTest, FullAccessRunsWithoutAGrantAndDecisionsAreAudited) {
  add("wipe", ToolCapabilityCategoryV1::Mcp, ToolSource::mcp("files"), answering("wiped"),
      [](auto& r) { r.safety.requires_approval = true; });
  start_backend(ChatPermissionMode::FullAccess);
  auto client = connect();
  EXPECT_EQ(call(client, "wipe", "c1")["ok"], true);
  EXPECT_EQ(audit_rows("agent.tool.call").at(0)["decision"], "allow");

  auto tool = listed(client, "wipe");
  // Reports the user's answer for the record only; it names a call id that was not called.
  auto decided = client.request("tool.approvalDecision", Json{{"name", "wipe"},
                                                              {"callId", "c9"},
                                                              {"capabilityId", tool["capabilityId"]},
                                                              {"schemaHash", tool["schemaHash"]},
                                                              {"approved", true},
                                                              {"contextId", "ctx-1"}});
  EXPECT_EQ(decided["result"], (Json{{"recorded", true}}));
  auto conn = st::open_db(storage->db_path());
  // Compared as raw text, so the keys have to be stored in ascending order and without spaces.
  EXPECT_EQ(st::scalar(conn, "SELECT detail FROM audit_log WHERE action = 'agent.tool.approval'"),
            R"({"approved":true,"callId":"c9","capabilityId":"cap.wipe","contextId":"ctx-1","schemaHash":")" +
                tool["schemaHash"].get<std::string>() + R"(","sessionId":"session-1","toolName":"wipe"})");
}

// Needs two connections, because the first is still waiting for the answer to its own call when
// the cancel is sent.
TEST_F(RegistryToolControlTest, CancelStopsARunningCallWhichThenFails) {
  add("slow", ToolCapabilityCategoryV1::Builtin, std::nullopt, [](Json) -> Task<Result<Json>> {
    co_await orvane::runtime::sleep_for(30s);
    co_return Json("done");
  });
  start_backend(ChatPermissionMode::FullAccess);
  auto caller = connect();
  auto canceller = connect();
  auto tool = listed(caller, "slow");
  // Sent without waiting for the answer, which is fetched only after the cancel.
  ASSERT_TRUE(caller.send_raw(caller.line("tool.call", Json{{"name", "slow"},
                                                            {"callId", "c1"},
                                                            {"capabilityId", tool["capabilityId"]},
                                                            {"schemaHash", tool["schemaHash"]},
                                                            {"approvalGranted", false}})));
  Json cancelled;
  // The cancel can reach the backend before the call has begun and then finds nothing, so it is
  // retried every 10 ms, up to 200 times or about two seconds. In the first round cancelled is
  // still null, which is not equal to true.
  for (int i = 0; i < 200 && cancelled["result"]["cancelled"] != true; ++i) {
    if (i) std::this_thread::sleep_for(10ms);
    cancelled = canceller.request("tool.cancel", Json{{"callId", "c1"}});
  }
  EXPECT_EQ(cancelled["result"], (Json{{"cancelled", true}}));
  // Five seconds is far below the handler's 30, so an answer in time shows that the sleep was cut
  // short.
  auto answer = caller.answer(5s);
  EXPECT_EQ(answer["error"], "operation_failed");
  // The ended call is no longer known, so a second cancel of the same id finds nothing to stop.
  EXPECT_EQ(canceller.request("tool.cancel", Json{{"callId", "c1"}})["result"], (Json{{"cancelled", false}}));
}

// Aims at the gap between the start of a call and the moment a cancel can find it. Each round
// cancels in a tight loop from the first instant, with no pause, and 20 rounds give the timing
// room to vary.
TEST_F(RegistryToolControlTest, ACancelRightAfterTheCallBeganIsNeverMissed) {
  std::atomic<int> finished{0};
  add("quick", ToolCapabilityCategoryV1::Builtin, std::nullopt, [&](Json) -> Task<Result<Json>> {
    co_await orvane::runtime::sleep_for(200ms);
    finished.fetch_add(1);
    co_return Json("done");
  });
  start_backend(ChatPermissionMode::FullAccess);
  for (int round = 0; round < 20; ++round) {
    const std::string id = "c" + std::to_string(round);
    // Goes to the backend directly, since a trip over the socket would give the call time to
    // settle. Each round has its own id, so a cancel cannot hit an earlier call.
    auto pending = st::start_task(rt, backend->call("quick", id, Json::object(), false));
    // Stays false if the call finished before any cancel found it; the loop below ends on either
    // outcome.
    bool cancelled = false;
    while (!cancelled && pending.wait_for(0s) != std::future_status::ready) cancelled = *run(backend->cancel(id));
    auto result = pending.get();
    if (!cancelled) continue;  // the call ended before a cancel found it
    ASSERT_FALSE(result.has_value()) << round;
    // Once a cancel has reported true, the call must end with this error and may not return the
    // tool's result.
    EXPECT_EQ(result.error().kind(), OrvaneError::Kind::Other);
    EXPECT_EQ(result.error().detail(), "host tool call cancelled");
  }
  // Zero is stricter than the checks in the loop: a round skipped above because its handler ran to
  // the end would be counted here and fail the test.
  EXPECT_EQ(finished.load(), 0);
}

// Both servers share one backend, and each client sends its call at nearly the same time. The
// handler itself detects whether two of them are ever inside it together.
TEST_F(RegistryToolControlTest, ChromeToolsOnTwoServersNeverRunAtTheSameTime) {
  std::atomic<int> running{0}, overlaps{0};
  auto browse = [&](Json) -> Task<Result<Json>> {
    // fetch_add returns the value before the addition, so anything but zero means that another
    // call is already running. The 150 ms sleep that follows gives the second call time to arrive.
    if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
    co_await orvane::runtime::sleep_for(150ms);
    running.fetch_sub(1);
    co_return Json("page");
  };
  add("navigate", ToolCapabilityCategoryV1::Mcp, ToolSource::mcp("chrome"), browse);
  add("click", ToolCapabilityCategoryV1::Mcp, ToolSource::mcp("chrome"), browse);
  start_backend(ChatPermissionMode::FullAccess);
  // A second server on the same backend; connect(0) and connect(1) then reach one each.
  start_with_backend();
  auto a = connect(0);
  auto b = connect(1);
  // Builds the line without sending it. Listing takes a round trip, so doing it ahead for both
  // lets the two sends follow each other directly.
  auto request = [&](ControlClient& client, const std::string& name) {
    auto tool = listed(client, name);
    return client.line("tool.call", Json{{"name", name},
                                         {"callId", "id-" + name},
                                         {"capabilityId", tool["capabilityId"]},
                                         {"schemaHash", tool["schemaHash"]},
                                         {"approvalGranted", false}});
  };
  auto first = request(a, "navigate");
  auto second = request(b, "click");
  ASSERT_TRUE(a.send_raw(first));
  ASSERT_TRUE(b.send_raw(second));
  // Both must succeed: the later call waits for its turn and is not refused.
  EXPECT_EQ(a.answer()["ok"], true);
  EXPECT_EQ(b.answer()["ok"], true);
  EXPECT_EQ(overlaps.load(), 0);
}

// A tool is registered, yet the backend for package operations is made without the registry and so
// offers nothing.
TEST_F(RegistryToolControlTest, PackageOperationsGetNoHostTools) {
  add("fine", ToolCapabilityCategoryV1::Builtin, std::nullopt, answering("ok"));
  auto packages = RegistryToolControl::for_packages();
  tools_backend = packages;
  start_with_backend();
  auto client = connect();
  EXPECT_EQ(client.request("tool.list")["result"]["tools"], Json::array());
  // Even with the approval claimed, the call is turned away as invalid, since its name is not
  // among the offered tools.
  EXPECT_EQ(client.request("tool.call", Json{{"name", "fine"},
                                             {"callId", "c1"},
                                             {"capabilityId", "cap.fine"},
                                             {"schemaHash", "h"},
                                             {"approvalGranted", true}})["error"],
            "invalid_request");
  // Goes past the server to show that the backend refuses on its own too, here as a security
  // violation.
  auto direct = run(packages->call("fine", "c1", Json::object(), true));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), OrvaneError::Kind::SecurityViolation);
  // False means that the decision was not recorded.
  EXPECT_FALSE(*run(packages->approval_decision("fine", "c1", "cap", "h", std::nullopt, true)));
}

}  // namespace
