// The control methods through a real server and socket, over recording
// backends: tool listing, search, routing, calls and their call-id set and
// browser lock, credential leases, and project-trust prompts.
#include <thread>

#include "agent_runtime/control_test_support.hpp"
#include "support/eventually.hpp"

namespace {

using namespace orvane::agent_runtime::testing;
using namespace std::chrono_literals;

// Keeps the order of the answer, so comparing the result with a vector checks the sorting as well
// as the content. The answer must be a successful listing, since a const lookup of a missing key
// is undefined in nlohmann::json.
std::vector<std::string> names_of(const Json& answer) {
  std::vector<std::string> names;
  for (const auto& tool : answer["result"]["tools"]) names.push_back(tool["name"]);
  return names;
}

class ControlDispatchTest : public ControlServerTest {
 protected:
  // Takes the backend's mutex because tests also swap the list while a server is running; the next
  // request then sees the new tools without a restart.
  void tools_are(std::vector<cs::HostToolDescriptor> list) {
    std::lock_guard lock(tools->mutex);
    tools->descriptors = std::move(list);
  }
  // Copies the capability id and schema hash from the descriptor, so the call matches the listed
  // tool. Tests for refusals spoil one field of this otherwise valid object.
  Json call_params(const cs::HostToolDescriptor& d, std::string call_id) {
    return {{"name", d.name},           {"callId", std::move(call_id)}, {"capabilityId", d.capability_id},
            {"schemaHash", d.schema_hash}, {"approvalGranted", false}};
  }
};

// Sorting is by byte value, so "Alpha" (65) comes before "alpha" (97), whatever order the backend
// lists them in.
TEST_F(ControlDispatchTest, ListsSortedByNameAndOneUnsafeDescriptorFailsTheList) {
  tools_are({descriptor("beta"), descriptor("Alpha"), descriptor("alpha")});
  start();
  auto client = connect();
  EXPECT_EQ(names_of(client.request("tool.list")), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  // The catalog method gives the same listing and does not mind a parameter it has no use for.
  auto listed = client.request("tool.catalog", Json{{"ignored", true}});
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  // The browser flag steers how a call is run inside the server and must not show up in what the
  // client gets.
  EXPECT_FALSE(listed["result"]["tools"][0].contains("uses_managed_browser"));

  // The good tool "beta" stays in the list and matches the query, yet the answer is an error: a
  // bad descriptor is not just skipped, it fails the whole request.
  tools_are({descriptor("beta"), descriptor("bad", "orvane:builtin:")});
  for (const char* method : {"tool.list", "tool.search", "tool.route"}) {
    Json params = {{"query", "beta"}, {"prompt", "beta"}};
    // Search refuses members it does not expect, as the next test shows with "more". Each method
    // therefore gets its own key alone, or the refusal could come from the parameters instead of
    // the descriptor.
    if (std::string_view(method) == "tool.search") params = {{"query", "beta"}};
    if (std::string_view(method) == "tool.route") params = {{"prompt", "beta"}};
    EXPECT_EQ(client.request(method, params)["error"], "invalid_request") << method;
  }
}

TEST_F(ControlDispatchTest, SearchRanksByScoreThenNameAndHonoursItsLimits) {
  std::vector<cs::HostToolDescriptor> many;
  // Sixty matching tools are more than the highest limit of 50, so the cap itself decides the
  // count and not a shortage of matches.
  for (int i = 0; i < 60; ++i) many.push_back(descriptor("file_tool_" + std::to_string(100 + i)));
  auto preferred_beta = descriptor("Beta", "mcp:other");
  preferred_beta.preferred = true;
  auto preferred_alpha = descriptor("alpha", "mcp:other");
  preferred_alpha.preferred = true;
  // Added in the reverse of the expected order, so that "Beta" before "alpha" (66 before 97) must
  // come from the sorting and not from the list.
  many.push_back(preferred_alpha);
  many.push_back(preferred_beta);
  many.push_back(descriptor("read_file"));
  tools_are(many);
  start();
  auto client = connect();

  struct Case {
    Json params;
    std::size_t count;
  };
  // Without a limit 12 tools come back; a limit outside the range is moved to its nearest end
  // instead of refused, so 0 gives 1 and 500 gives 50.
  const Case limits[] = {{{{"query", "tool"}}, 12}, {{{"query", "tool"}, {"limit", 0}}, 1},
                         {{{"query", "tool"}, {"limit", 500}}, 50}};
  for (const auto& c : limits) {
    auto answer = client.request("tool.search", c.params);
    EXPECT_EQ(answer["result"]["tools"].size(), c.count) << c.params;
    EXPECT_EQ(answer["result"]["query"], "tool");
  }
  // Separators only: no terms, so only preferred tools, by name in byte order.
  EXPECT_EQ(names_of(client.request("tool.search", Json{{"query", "--"}})),
            (std::vector<std::string>{"Beta", "alpha"}));
  // The whole-name match ranks first; the preferred tools follow on their 100.
  auto ranked = names_of(client.request("tool.search", Json{{"query", "read_file"}, {"limit", 3}}));
  EXPECT_EQ(ranked[0], "read_file");

  // The query may be 4096 bytes long, and one more is refused. A blank query is refused too,
  // unlike the "--" above, which is accepted and merely yields no terms. A null limit is an error
  // and does not stand for the default.
  std::string longest(4096, 'a');
  EXPECT_EQ(client.request("tool.search", Json{{"query", longest}})["ok"], true);
  EXPECT_EQ(client.request("tool.search", Json{{"query", longest + "a"}})["error"], "invalid_request");
  EXPECT_EQ(client.request("tool.search", Json{{"query", "    "}})["error"], "invalid_request");
  EXPECT_EQ(client.request("tool.search", Json{{"query", "x"}, {"limit", nullptr}})["error"], "invalid_request");
  EXPECT_EQ(client.request("tool.search", Json{{"query", "x"}, {"more", 1}})["error"], "invalid_request");
}

// The prompt differs in case from the example "Open Settings", so matching ignores case. The tool
// that is not preferred has the very same words as an example and still does not make the match
// ambiguous.
TEST_F(ControlDispatchTest, RouteAnswersADirectiveOnlyForExactlyOneMatchingPreferredTool) {
  auto settings = descriptor("open_settings");
  settings.preferred = true;
  settings.direct_intent_examples = {{"Open Settings", {}}, {"open the settings", {}}};
  auto other = descriptor("show_settings");
  other.preferred = true;
  other.direct_intent_examples = {{"show settings", {}}};
  auto not_preferred = descriptor("settings_too");
  not_preferred.direct_intent_examples = {{"open settings", {}}};
  tools_are({settings, other, not_preferred});
  start();
  auto client = connect();

  auto routed = client.request("tool.route", Json{{"prompt", "open settings"}});
  EXPECT_EQ(routed["result"]["directive"],
            (Json{{"capabilityId", "cap.open_settings"}, {"name", "open_settings"}, {"schemaHash", "hash-open_settings"}}));
  EXPECT_EQ(client.request("tool.route", Json{{"prompt", "delete everything"}})["result"]["directive"], nullptr);

  // Now two preferred tools claim the same prompt. Neither wins by order or name; the route gives
  // no directive.
  other.direct_intent_examples = {{"open settings", {}}};
  tools_are({settings, other});
  EXPECT_EQ(client.request("tool.route", Json{{"prompt", "open settings"}})["result"]["directive"], nullptr);

  // At most 24 recent prompts are taken: 25 fail the request and are not cut down, and a blank
  // entry fails it as well.
  std::vector<std::string> recent(25, "hello");
  EXPECT_EQ(client.request("tool.route", Json{{"prompt", "x"}, {"recentUserPrompts", recent}})["error"],
            "invalid_request");
  recent.resize(24);
  EXPECT_EQ(client.request("tool.route", Json{{"prompt", "x"}, {"recentUserPrompts", recent}})["ok"], true);
  EXPECT_EQ(client.request("tool.route", Json{{"prompt", "x"}, {"recentUserPrompts", {"  "}}})["error"],
            "invalid_request");
}

TEST_F(ControlDispatchTest, CallChecksTheToolBeforeTheBackendRuns) {
  auto ready = descriptor("ready");
  auto waiting = descriptor("waiting");
  waiting.availability = "needs_auth";
  tools_are({ready, waiting});
  start();
  auto client = connect();

  // Each of these differs from a valid call in one respect: an outdated schema hash, a blank call
  // id, an unlisted name, and last a tool whose availability is not ready.
  auto stale = call_params(ready, "c1");
  stale["schemaHash"] = "old";
  auto blank_id = call_params(ready, " ");
  auto unknown = call_params(ready, "c1");
  unknown["name"] = "nope";
  for (const auto& params : {stale, blank_id, unknown, call_params(waiting, "c1")})
    EXPECT_EQ(client.request("tool.call", params)["error"], "invalid_request") << params;
  // The error alone would not show where the call stopped; the untouched counter shows that the
  // backend was not reached.
  EXPECT_EQ(tools->calls.load(), 0);

  // The id "c1" was used in refused calls above and works here, so a refusal does not leave its id
  // taken.
  auto answer = client.request("tool.call", call_params(ready, "c1"));
  EXPECT_EQ(answer["result"], (Json{{"ran", "c1"}}));
}

TEST_F(ControlDispatchTest, OneCallIdRunsOnceAtATimeAndIsFreeAgainAfterwards) {
  auto slow = descriptor("slow");
  tools_are({slow});
  // A call runs until the test lets it end (10 s at most), so the first holds
  // its id for as long as the second is being refused, however slow the machine.
  std::atomic<bool> released{false};
  // The strings are taken by value so that the coroutine frame owns the id across the sleeps; a
  // reference could dangle after the first suspension.
  tools->on_call = [&released](std::string, std::string id) -> orvane::runtime::Task<orvane::Result<Json>> {
    for (int i = 0; i < 1000 && !released.load(); ++i) co_await orvane::runtime::sleep_for(10ms);
    co_return Json{{"ran", id}};
  };
  start();
  auto first = connect();
  auto second = connect();
  // Sent without waiting for the answer, because request() would block this thread until the call
  // ends, and the second client could not try the id in between.
  ASSERT_TRUE(first.send_raw(first.line("tool.call", call_params(slow, "same"))));
  // The backend must have the first call before the second is sent, or the second could win the id
  // and the test would fail by chance.
  ASSERT_TRUE(orvane::testing::eventually([&] { return tools->calls.load() == 1; }));
  EXPECT_EQ(second.request("tool.call", call_params(slow, "same"))["error"], "invalid_request");
  released = true;
  EXPECT_EQ(first.answer()["ok"], true);
  EXPECT_EQ(second.request("tool.call", call_params(slow, "same"))["ok"], true);
  // Two runs for three requests: the refused one never got to the backend.
  EXPECT_EQ(tools->calls.load(), 2);
}

// The lock must span servers, not just connections, so each call goes through a server of its own.
// Their call ids differ, which rules out the call-id check as the reason they do not overlap.
TEST_F(ControlDispatchTest, BrowserToolsNeverRunAtTheSameTimeAcrossServers) {
  auto browser = descriptor("browser_open", "mcp:chrome");
  browser.uses_managed_browser = true;
  tools_are({browser});
  std::atomic<int> running{0}, overlaps{0};
  tools->on_call = [&](std::string, std::string id) -> orvane::runtime::Task<orvane::Result<Json>> {
    // fetch_add gives the value before the addition, so anything but 0 means another call is still
    // inside. The sleep below keeps that window open long enough for an overlap to show.
    if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
    co_await orvane::runtime::sleep_for(150ms);
    running.fetch_sub(1);
    co_return Json{{"ran", id}};
  };
  start();
  start();
  auto a = connect(0);
  auto b = connect(1);
  // Both calls are under way before either answer is read; sending them with request() would put
  // them in sequence and prove nothing.
  ASSERT_TRUE(a.send_raw(a.line("tool.call", call_params(browser, "a"))));
  ASSERT_TRUE(b.send_raw(b.line("tool.call", call_params(browser, "b"))));
  EXPECT_EQ(a.answer()["ok"], true);
  EXPECT_EQ(b.answer()["ok"], true);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(ControlDispatchTest, ApprovalDecisionChecksItsContextIdAndThePinnedCapability) {
  auto tool = descriptor("ask");
  tool.availability = "needs_review";  // availability is not examined here
  tools_are({tool});
  start();
  auto client = connect();
  // No context leaves the member out altogether, which is accepted; an empty string is sent as
  // such and refused.
  auto params = [&](std::optional<std::string> context) {
    Json p = {{"name", tool.name},           {"callId", "c1"}, {"capabilityId", tool.capability_id},
              {"schemaHash", tool.schema_hash}, {"approved", true}};
    if (context) p["contextId"] = *context;
    return p;
  };
  // The stand-in keeps the interface's default: nothing recorded.
  EXPECT_EQ(client.request("tool.approvalDecision", params("ctx-1A"))["result"], (Json{{"recorded", false}}));
  EXPECT_EQ(client.request("tool.approvalDecision", params(std::nullopt))["ok"], true);
  EXPECT_EQ(client.request("tool.approvalDecision", params(std::string(128, 'a')))["ok"], true);
  // Letters, digits and hyphens pass, as in "ctx-1A", while an underscore does not. The length
  // runs from 1 to 128, so 129 and the empty id both fail.
  for (const auto& bad : {std::string("ctx_1"), std::string(129, 'a'), std::string()})
    EXPECT_EQ(client.request("tool.approvalDecision", params(bad))["error"], "invalid_request") << bad;
  auto stale = params(std::nullopt);
  stale["capabilityId"] = "other";
  EXPECT_EQ(client.request("tool.approvalDecision", stale)["error"], "invalid_request");
}

class CredentialLeaseTest : public ControlDispatchTest {
 protected:
  Json route = {{"providerId", "openai"}, {"accountId", "a1"}};
  // Starts from the route the lease was begun with and lays the extra members over it; a key in
  // `extra` replaces the one of the same name.
  Json commit(const Json& lease, Json extra) {
    Json p = {{"providerId", "openai"}, {"accountId", "a1"}, {"leaseId", lease}};
    p.update(extra);
    return p;
  }
};

// Clients a and b share the first server and c uses the second, so the refusals cover the same
// server, another server, and a delete that would cut in on a running change.
TEST_F(CredentialLeaseTest, ARouteHasOneLeaseAcrossEveryServerUntilItEnds) {
  credentials->stored[{"openai", "a1"}] = {{"type", "api_key"}, {"key", "old"}};
  start();
  start();
  auto a = connect(0);
  auto b = connect(0);
  auto c = connect(1);
  auto begun = a.request("credential.modify.begin", route);
  ASSERT_EQ(begun["ok"], true);
  EXPECT_EQ(begun["result"]["credential"]["key"], "old");
  EXPECT_EQ(b.request("credential.modify.begin", route)["error"], "invalid_request");
  EXPECT_EQ(c.request("credential.modify.begin", route)["error"], "invalid_request");
  EXPECT_EQ(c.request("credential.delete", route)["error"], "invalid_request");

  // Another connection of the same server may commit with the lease id and its route.
  auto lease = begun["result"]["leaseId"];
  auto written = b.request("credential.modify.commit",
                           commit(lease, {{"changed", true}, {"credential", {{"type", "oauth"}, {"access", "n"}}}}));
  EXPECT_EQ(written["result"]["credential"]["access"], "n");
  EXPECT_EQ(credentials->writes, 1);
  // The commit ended the lease, so the route can be leased again, here from the other server.
  EXPECT_EQ(c.request("credential.modify.begin", route)["ok"], true);
}

// A wrong route is answered with "forbidden" and leaves the lease usable, whereas a commit with
// the right route ends it even when its content is refused.
TEST_F(CredentialLeaseTest, CommitKeepsTheLeaseOnlyOnARouteMismatch) {
  start();
  auto client = connect();
  auto lease = client.request("credential.modify.begin", route)["result"]["leaseId"];
  auto mismatch = commit(lease, {{"changed", false}});
  mismatch["accountId"] = "a2";
  EXPECT_EQ(client.request("credential.modify.commit", mismatch)["error"], "forbidden");
  EXPECT_EQ(client.request("credential.modify.abort", Json{{"leaseId", lease}, {"accountId", "a2"}})["error"],
            "forbidden");
  // The same lease id still works after both mismatches. Nothing is stored for this route and
  // nothing changed, so the credential is null.
  EXPECT_EQ(client.request("credential.modify.commit", commit(lease, {{"changed", false}}))["result"],
            (Json{{"credential", nullptr}}));

  struct Case {
    const char* name;
    Json extra;
  };
  const Case ending[] = {
      {"changed without credential", {{"changed", true}}},
      {"unsupported type", {{"changed", true}, {"credential", {{"type", "password"}}}}},
      {"no type", {{"changed", true}, {"credential", Json::object()}}},
      {"null credential", {{"changed", true}, {"credential", nullptr}}},
  };
  for (const auto& c : ending) {
    SCOPED_TRACE(c.name);
    auto id = client.request("credential.modify.begin", route)["result"]["leaseId"];
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(client.request("credential.modify.commit", commit(id, c.extra))["error"], "invalid_request");
    // This commit would be valid under a live lease, so its refusal shows that the bad commit
    // before it used the lease up. The begin of the next round also relies on the route being free
    // again.
    EXPECT_EQ(client.request("credential.modify.commit", commit(id, {{"changed", false}}))["error"], "invalid_request");
  }
  // Neither the refused commits nor those with "changed" false may write to the store.
  EXPECT_EQ(credentials->writes, 0);
}

TEST_F(CredentialLeaseTest, AbortEndsALeaseAndAnUnknownLeaseIsNoError) {
  start();
  auto client = connect();
  EXPECT_EQ(client.request("credential.modify.abort", Json{{"leaseId", "unknown"}})["result"], Json::object());
  auto lease = client.request("credential.modify.begin", route)["result"]["leaseId"];
  // A null account id counts as not given: the lease belongs to "a1", and a real mismatch would be
  // "forbidden".
  EXPECT_EQ(client.request("credential.modify.abort", Json{{"leaseId", lease}, {"providerId", "openai"},
                                                            {"accountId", nullptr}})["ok"],
            true);
  EXPECT_EQ(client.request("credential.modify.begin", route)["ok"], true);
  EXPECT_EQ(client.request("credential.modify.begin", Json{{"providerId", " "}, {"accountId", "a1"}})["error"],
            "invalid_request");
}

TEST_F(CredentialLeaseTest, ClosingTheConnectionEndsItsLeases) {
  start();
  std::string old_lease;
  {
    // The inner scope destroys the client and so closes its socket while the lease is still open.
    auto first = connect();
    old_lease = first.request("credential.modify.begin", route)["result"]["leaseId"];
  }
  auto second = connect();
  Json begun;
  // The server notices the closed connection in its own time, so the begin is repeated for about 2
  // seconds (200 tries, 10 ms apart). On the first check `begun` is null, and looking up "ok" in
  // it gives null, which is not true.
  for (int i = 0; i < 200 && begun["ok"] != true; ++i) {
    if (i) std::this_thread::sleep_for(10ms);
    begun = second.request("credential.modify.begin", route);
  }
  EXPECT_EQ(begun["ok"], true);
  // The route is leased again, but under a new id; the id of the closed connection must not be
  // able to end the new lease.
  EXPECT_EQ(second.request("credential.modify.commit", commit(old_lease, {{"changed", false}}))["error"],
            "invalid_request");
}

TEST_F(ControlDispatchTest, ProjectTrustPromptsAreCheckedAndNeedABackend) {
  start();
  // The server started with false refuses the very prompt that the first one answers.
  start(false);
  auto client = connect(0);
  auto helper = connect(1);
  const std::string cwd = dir.path().string();
  Json input = {{"cwd", cwd}, {"uiMethod", "input"}, {"title", "Trust?"}};
  EXPECT_EQ(client.request("project_trust.ui", input)["result"], (Json{{"cancelled", false}, {"value", "yes"}}));
  EXPECT_EQ(helper.request("project_trust.ui", input)["error"], "forbidden");

  auto changed = [&](Json delta) {
    Json p = input;
    p.update(delta);
    return p;
  };
  // Each entry spoils the valid prompt in one way. Some lack what their method needs: select has
  // no options and confirm no message, and the accepted prompts below add just that. Null options
  // are refused, although a null notifyType is accepted.
  const Json refused[] = {
      changed({{"cwd", "relative"}}),
      changed({{"cwd", cwd + "/missing"}}),
      changed({{"title", " "}}),
      changed({{"uiMethod", "select"}}),
      changed({{"uiMethod", "confirm"}}),
      changed({{"uiMethod", "notify"}, {"notifyType", "loud"}}),
      changed({{"uiMethod", "other"}}),
      changed({{"options", std::vector<std::string>(65, "o")}}),
      changed({{"options", nullptr}}),
  };
  for (const auto& p : refused) EXPECT_EQ(client.request("project_trust.ui", p)["error"], "invalid_request") << p;
  EXPECT_EQ(client.request("project_trust.ui", changed({{"uiMethod", "select"}, {"options", {"a"}}}))["ok"], true);
  EXPECT_EQ(client.request("project_trust.ui", changed({{"uiMethod", "confirm"}, {"message", "m"}}))["ok"], true);
  EXPECT_EQ(client.request("project_trust.ui", changed({{"uiMethod", "notify"}, {"notifyType", nullptr}}))["ok"], true);
  // Four prompts are the first input and the three accepted variants, so none of the refused ones
  // was passed to the backend.
  EXPECT_EQ(trust->prompts.size(), 4u);
}

}  // namespace
