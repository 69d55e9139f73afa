// The five package commands through the dispatcher and the service, on the
// managed Node runtime: a stand-in bridge that records what it was asked for
// the rules, and the real bridge installing a tarball the test packs.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent_runtime/bridge_test_support.hpp"
#include "agent_runtime/service_test_support.hpp"
#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"
#include "support/scoped_env.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Records each input line, then answers by the request's source.
constexpr std::string_view kStandInBridge = R"JS(
import { readFileSync, appendFileSync } from "node:fs";
const line = JSON.parse(readFileSync(0, "utf8"));
appendFileSync(process.argv[1] + ".log", JSON.stringify({ line, cwd: process.cwd(),
  control: Boolean(process.env.ORVANE_AGENT_CONTROL_ENDPOINT && process.env.ORVANE_AGENT_CONTROL_TOKEN) }) + "\n");
const r = line.request;
if (r.source === "fails") {
  process.stderr.write('{"code":"boom"}\n');
  process.stdout.write('{"ok":false}\n');
  process.exit(1);
}
const out = { ok: true };
if (r.action === "list") {
  out.packages = [{ source: "p1", scope: "user" },
                  { source: "p2", scope: "project", enabled: false, filtered: true, installedPath: "/x" }];
} else if (r.action !== "remove" && r.source !== "no-record") {
  out.package = { id: "other", source: r.source, scope: r.scope, enabled: true, installedPath: 7 };
}
process.stdout.write(JSON.stringify(out) + "\n");
)JS";

// Lists the records kept beside it (".packages.json") and logs each run.
constexpr std::string_view kListingBridge = R"JS(
import { readFileSync, appendFileSync } from "node:fs";
const line = JSON.parse(readFileSync(0, "utf8"));
appendFileSync(process.argv[1] + ".log", JSON.stringify({ line, cwd: process.cwd() }) + "\n");
const packages = JSON.parse(readFileSync(process.argv[1] + ".packages.json", "utf8"));
const r = line.request;
const out = r.action === "list" ? { ok: true, packages } : { ok: true, package: { source: r.source, scope: r.scope } };
process.stdout.write(JSON.stringify(out) + "\n");
)JS";

class PackageCommandsTest : public testing::AgentServiceTest<PackageCommandsTest> {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so without the
    // managed Node the tests fail at once and not in the middle of a bridge run.
    ASSERT_FALSE(testing::managed_node().empty());
    AgentServiceTest::SetUp();
    harness.state.manage(f.service());
  }

  fs::path bridge() const { return resources() / "agent-runtime" / "package-bridge.mjs"; }
  void use_stand_in_bridge() {
    // Comes before the copy because copy_file does not create the folder. copy_file also throws
    // when its target exists, so this helper can run only once in a test. Never combine it with
    // the tests that link agent-runtime to the real resources: the scripts would be written
    // through the link.
    testing::write_script(resources() / "agent-runtime", "host.mjs", "process.exit(0);\n");
    fs::copy_file(testing::agent_resources() / "runtime-manifest.json",
                  resources() / "agent-runtime" / "runtime-manifest.json");
    testing::write_script(resources() / "agent-runtime", "package-bridge.mjs", std::string(kStandInBridge));
  }
  void use_listing_bridge(const json& packages) {
    // Sets up the whole folder first and then overwrites only the bridge script, so a test calls
    // this helper or use_stand_in_bridge(), not both.
    use_stand_in_bridge();
    testing::write_script(resources() / "agent-runtime", "package-bridge.mjs", std::string(kListingBridge));
    list_answer(packages);
  }
  void list_answer(const json& packages) {
    // The stream is a temporary, closed at the end of the statement, so the answer is complete on
    // disk before the next bridge starts. The script reads the file on each run, so a test can
    // change the answer midway.
    std::ofstream(bridge().string() + ".packages.json") << packages.dump();
  }
  std::vector<json> bridge_runs() {
    std::vector<json> runs;
    // Without a log file the loop does not run and the result is empty, which is how a test shows
    // that no bridge was started. The log is never cleared, so the counts add up over the whole
    // test.
    std::ifstream in(bridge().string() + ".log");
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
    return runs;
  }
  std::vector<json> package_events() {
    std::vector<json> out;
    // Going through text gives plain json with sorted keys, so the order in which the payload
    // holds them is lost here. The check on that order uses the raw payload instead.
    for (const auto& payload : f.events_named("agent:package-event")) out.push_back(json::parse(payload.dump()));
    return out;
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(harness.runtime(), std::move(task));
  }
  ipc::Answer call(const std::string& command, json args) {
    auto answer = harness.call(command, std::move(args));
    // A missing answer is recorded as a failure and becomes a rejection, so the caller's own check
    // of ok ends the test and no empty optional is read.
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(ipc::Answer::reject("unknown"));
  }

};

// The refused requests sit on one side of each limit and the accepted ones on the other: a source
// of 4097 characters fails and one of 4096 passes. The first case breaks two rules, having neither
// trust nor a session for its project scope, and its message shows that trust is checked first.
TEST_F(PackageCommandsTest, RequestRulesComeBeforeAnyBridgeRun) {
  use_stand_in_bridge();
  auto service = f.service();
  using Install = product::AgentPackageInstallRequest;
  using Mutation = product::AgentPackageMutationRequest;
  struct Case {
    std::string name;
    std::function<Result<json>()> call;
    std::string error;
  };
  const auto installing = [&](Install request) {
    // The request is captured by value because the case runs long after the argument is gone. The
    // service is captured by reference and lives until the end of the test.
    return [&, request] {
      auto done = run(service->install_package(request));
      return done ? Result<json>(json(product::to_json(*done))) : fail(done.error());
    };
  };
  const auto updating = [&](std::string id, std::optional<std::string> session = std::nullopt) {
    return [&, id, session] {
      auto done = run(service->update_package(Mutation{id, session}));
      return done ? Result<json>(json(product::to_json(*done))) : fail(done.error());
    };
  };
  const std::vector<Case> cases = {
      {"trust first", installing({"x", packages::PackageScope::Project, std::nullopt, false}),
       "Pi package installation requires explicit code-execution trust"},
      {"project needs a session", installing({"x", packages::PackageScope::Project, std::nullopt, true}),
       "project-scoped Pi packages require a chat session workspace"},
      {"long source", installing({std::string(4097, 'a'), packages::PackageScope::User, std::nullopt, true}),
       "invalid Pi package source"},
      {"source with a line feed", installing({"a\nb", packages::PackageScope::User, std::nullopt, true}),
       "invalid Pi package source"},
      {"no colon", updating("nocolon"), "invalid Pi package identifier"},
      {"scope case", updating("User:x"), "invalid Pi package scope"},
      {"empty source", updating("user:"), "invalid Pi package source"},
      {"id source too long", updating("user:" + std::string(4097, 'a')), "invalid Pi package source"},
      {"project id without session", updating("project:x"),
       "project-scoped Pi packages require a chat session workspace"},
      {"unknown session", updating("project:x", "no-such-chat"), "chat session does not exist"},
  };
  for (const auto& c : cases) {
    auto done = c.call();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().detail(), c.error) << c.name;
  }
  // None of the refused requests left a trace: no bridge run, no event and no step of the
  // generation.
  EXPECT_TRUE(bridge_runs().empty());
  EXPECT_TRUE(package_events().empty());
  EXPECT_EQ(service->package_generation(), 0u);

  // The longest source passes to the bridge; a colon in it stays in the source.
  auto longest = updating("user:" + std::string(4096, 'a'))();
  ASSERT_TRUE(longest) << longest.error().display();
  // The identifier is split at its first colon: "user:a:b" gives the scope user and the source
  // "a:b". This is the second bridge run, hence index 1 in the log below.
  auto colon = updating("user:a:b")();
  ASSERT_TRUE(colon) << colon.error().display();
  EXPECT_EQ((*colon)["packageId"], "user:a:b");
  ASSERT_EQ(bridge_runs().size(), 2u);
  EXPECT_EQ(bridge_runs()[1]["line"]["request"], (json{{"action", "update"}, {"scope", "user"}, {"source", "a:b"}}));
}

TEST_F(PackageCommandsTest, ChangesRaiseTheGenerationAndAnnounceThemselves) {
  use_stand_in_bridge();
  auto service = f.service();
  auto installed = call("agent_package_install",
                        {{"request", {{"source", "npm:x"}, {"scope", "user"}, {"trustConfirmed", true}}}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value.dump(),
            R"({"packageId":"user:npm:x","source":"npm:x","scope":"user","enabled":true,"filtered":false,)"
            R"("installedPath":null,"compatibility":"unchecked"})");
  auto disabled =
      call("agent_package_set_enabled", {{"request", {{"packageId", "user:npm:x"}, {"enabled", false}}}});
  ASSERT_TRUE(disabled.ok) << disabled.value;
  EXPECT_EQ(disabled.value["enabled"], true) << "the bridge's record is answered as it is";
  auto removed = call("agent_package_remove", {{"request", {{"packageId", "user:npm:x"}, {"sessionId", nullptr}}}});
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_TRUE(removed.value.is_null());
  EXPECT_EQ(service->package_generation(), 3u);

  // One event for each change, in the order of the calls. A removal has no record left to send, so
  // its event carries null there and names the package by packageId alone.
  const auto events = package_events();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> operations;
  for (const auto& event : events) operations.push_back(event["operation"]);
  EXPECT_EQ(operations, (std::vector<std::string>{"installed", "disabled", "removed"}));
  // The raw payload is compared as text to fix the order of its keys as well. The time differs on
  // each run, so the text is checked in two pieces around it.
  const auto first = f.events_named("agent:package-event").front().dump();
  EXPECT_TRUE(first.starts_with(R"({"emittedAt":")")) << first;
  EXPECT_NE(first.find(R"(","errorCode":null,"operation":"installed","packageId":"user:npm:x","record":{)"
                       R"("compatibility":"unchecked","enabled":true,"filtered":false,"installedPath":null,)"
                       R"("packageId":"user:npm:x","scope":"user","source":"npm:x"},"version":"agent.package_event.v1"})"),
            std::string::npos)
      << first;
  EXPECT_TRUE(events[0]["emittedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(events[2]["record"].is_null());
  EXPECT_EQ(events[2]["packageId"], "user:npm:x");

  // Failures, also one after the bridge succeeded, change nothing.
  auto failed = run(service->install_package({"fails", packages::PackageScope::User, std::nullopt, true}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "Pi package operation failed: boom");
  // Here the bridge answers ok but sends no package, so the error arises only when the service
  // reads the result. The generation and the events must stay as they were even then.
  auto unreadable = run(service->install_package({"no-record", packages::PackageScope::User, std::nullopt, true}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().detail(), "Pi package bridge returned no package record");
  // Through the dispatcher the same kind of failure arrives as a rejected answer whose value is an
  // object with an error code.
  auto fault = call("agent_package_update", {{"request", {{"packageId", "user:fails"}}}});
  EXPECT_FALSE(fault.ok);
  EXPECT_EQ(fault.value["code"], "OVX-RUNTIME-3001");
  EXPECT_EQ(service->package_generation(), 3u);
  EXPECT_EQ(package_events().size(), 3u);

  for (const auto& entry : bridge_runs()) EXPECT_TRUE(entry["control"].get<bool>()) << entry;
  EXPECT_TRUE(bridge_runs().front()["cwd"].get<std::string>().ends_with("agent-runtime/package-workspace"));
}

TEST_F(PackageCommandsTest, ListingReadsRecordsAndRunsInTheSessionsFolder) {
  use_stand_in_bridge();
  const auto project = dir_.path() / "project";
  fs::create_directories(project);
  // Two sessions for the two ways to choose a folder: chat-p belongs to a project with a root
  // path, and chat-none has no project.
  f.providers.exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'p', '" + project.string() + "')");
  f.providers.exec("INSERT INTO chat_sessions (id, status, project_id) VALUES ('chat-p', 'active', 'p1')");
  f.providers.exec("INSERT INTO chat_sessions (id, status) VALUES ('chat-none', 'active')");

  auto all = call("agent_package_list", json::object());
  ASSERT_TRUE(all.ok) << all.value;
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0]["enabled"], true);
  EXPECT_EQ(all.value[1]["packageId"], "project:p2");
  EXPECT_EQ(all.value[1]["installedPath"], "/x");
  EXPECT_EQ(all.value[1]["filtered"], true);
  auto in_session = call("agent_package_list", {{"sessionId", "chat-p"}});
  ASSERT_TRUE(in_session.ok) << in_session.value;
  auto fallback = call("agent_package_list", {{"sessionId", "chat-none"}});
  ASSERT_TRUE(fallback.ok) << fallback.value;

  const auto runs = bridge_runs();
  ASSERT_EQ(runs.size(), 3u);
  // Without a session only the user scope is asked for, as there is no project to look in. With a
  // session the scope is left out of the request.
  EXPECT_EQ(runs[0]["line"]["request"], (json{{"action", "list"}, {"scope", "user"}}));
  EXPECT_EQ(runs[1]["line"]["request"], (json{{"action", "list"}}));
  // Node reports its working directory with symbolic links resolved, so the expected path has to
  // be made canonical as well; a temporary folder may lie behind a link.
  EXPECT_EQ(runs[1]["cwd"], fs::canonical(project).string());
  EXPECT_EQ(runs[1]["line"]["schemaVersion"], 1);
  EXPECT_TRUE(runs[2]["cwd"].get<std::string>().ends_with("agent-runtime/workspaces/legacy")) << runs[2];
  EXPECT_EQ(f.service()->package_generation(), 0u);
  EXPECT_TRUE(package_events().empty());

  // One bad record fails the whole list: the second case starts with a good record, yet no partial
  // result comes back. Scopes are compared with their case, so "User" is not "user".
  const std::vector<std::pair<json, std::string>> bad = {
      {json{{"ok", true}}, "Pi package bridge returned no package list"},
      {json{{"packages", {{{"source", "a"}, {"scope", "user"}}, {{"scope", "user"}}}}}, "Pi package record has no source"},
      {json{{"packages", {{{"source", "a"}, {"scope", "User"}}}}}, "Pi package record has an invalid scope"},
  };
  for (const auto& [result, error] : bad) {
    auto records = service::package_records(result);
    ASSERT_FALSE(records) << result;
    EXPECT_EQ(records.error().detail(), error);
  }
}

// The bridge starts Node for every list; a list is answered again without it
// until something it was read from changes.
TEST_F(PackageCommandsTest, AListIsKeptUntilWhatItWasReadFromChanges) {
  // The folder has to exist and be named in the record, because a list that holds a package
  // without an installed folder is not kept.
  const auto installed = dir_.path() / "installed-pkg";
  fs::create_directories(installed);
  const json record = {{"source", "p"}, {"scope", "user"}, {"installedPath", installed.string()}};
  use_listing_bridge(json::array({record}));
  auto list = [&] {
    auto listed = call("agent_package_list", json::object());
    EXPECT_TRUE(listed.ok) << listed.value;
    return json::parse(listed.value.dump());
  };
  const auto first = list();
  ASSERT_EQ(first.size(), 1u);
  // Taken from what the service sent to the bridge, so the settings files below are written in the
  // folder the service really uses.
  const fs::path agent_dir = bridge_runs().front()["line"]["agentDir"].get<std::string>();

  struct Step {
    std::string change;
    std::function<void()> make;
    std::size_t runs_after;  // bridge runs after the list that follows the change
  };
  // The counts add up from the list made above, which was run 1. Writing the agent's settings
  // gives 2, the project's settings 3 and the removed folder 4. The last step adds two: the
  // command itself is run 5, and the list after it is run 6.
  const std::vector<Step> steps = {
      {"nothing", [] {}, 1},
      {"the agent's settings written", [&] { std::ofstream(agent_dir / "settings.json") << R"({"packages":["p"]})"; }, 2},
      {"nothing again", [] {}, 2},
      {"the project's settings written",
       [&] {
         fs::create_directories(agent_dir / "package-workspace" / ".pi");
         std::ofstream(agent_dir / "package-workspace" / ".pi" / "settings.json") << "{}";
       },
       3},
      {"the installed folder removed", [&] { fs::remove_all(installed); }, 4},
      {"a package changed through a command",
       [&] { ASSERT_TRUE(call("agent_package_set_enabled", {{"request", {{"packageId", "user:p"}, {"enabled", true}}}}).ok); },
       6},
  };
  for (const auto& step : steps) {
    step.make();
    auto answer = list();
    EXPECT_EQ(bridge_runs().size(), step.runs_after) << step.change;
    EXPECT_EQ(answer, first) << step.change;
    // Restored only after the list has seen the folder missing, so that the next step starts with
    // the package in place again. The step is recognised by its text, which must match the table.
    if (step.change == "the installed folder removed") fs::create_directories(installed);
  }

  // A package that is not installed: the agent may install it on its own, so
  // such a list is asked for every time.
  list_answer(json::array({{{"source", "q"}, {"scope", "user"}}}));
  f.service()->note_package_change();
  list();
  list();
  EXPECT_EQ(bridge_runs().size(), 8u);
}

TEST_F(PackageCommandsTest, RealBridgeInstallsAndRemovesThroughTheCommands) {
  fs::create_directory_symlink(testing::agent_resources(), resources() / "agent-runtime");
  auto node = testing::managed_node();
  auto package = orvane::testing::tests_dir() / "agent_runtime" / "fixtures" / "orvane-test-package";
  fs::copy(package, dir_.path() / "pkg", fs::copy_options::recursive);
  runtime::ChildSpec pack;
  pack.program = node.string();
  pack.args = {(node.parent_path().parent_path() / "node_modules" / "npm" / "bin" / "npm-cli.js").string(), "pack",
               "--silent", "--ignore-scripts", (dir_.path() / "pkg").string()};
  // The tarball lands in npm's working directory, where the source string below expects it.
  pack.cwd = dir_.path();
  auto packed = run(runtime::run_to_completion(pack, 120s));
  ASSERT_TRUE(packed && packed->status.success()) << (packed ? packed->stderr_text : packed.error().display());
  const std::string source = "npm:orvane-test-package@file:" + (dir_.path() / "orvane-test-package-1.0.0.tgz").string();

  auto installed = run(f.service()->install_package({source, packages::PackageScope::User, std::nullopt, true}));
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(installed->package_id, "user:" + source);
  EXPECT_TRUE(installed->enabled);
  ASSERT_TRUE(installed->installed_path);
  EXPECT_TRUE(fs::exists(fs::path(*installed->installed_path) / "package.json"));

  auto listed = call("agent_package_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.value;
  bool found = false;
  // Searches for the id and does not count records, so the check rests on this package alone.
  for (const auto& record : listed.value) found = found || record["packageId"] == "user:" + source;
  EXPECT_TRUE(found) << listed.value;

  auto removed = call("agent_package_remove", {{"request", {{"packageId", "user:" + source}}}});
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_FALSE(fs::exists(*installed->installed_path));
  // The install and the removal count; the list between them does not.
  EXPECT_EQ(f.service()->package_generation(), 2u);
}

// A package in a local folder: the settings keep it relative to the agent
// directory, the records name it by its absolute path, so it is found after
// the install, listed under that id and removed again.
TEST_F(PackageCommandsTest, RealBridgeInstallsListsAndRemovesALocalFolder) {
  fs::create_directory_symlink(testing::agent_resources(), resources() / "agent-runtime");
  const auto folder = dir_.path() / "local-pkg";
  // The package is used from a copy, so neither installing nor removing it can touch the fixture
  // in the source tree.
  fs::copy(orvane::testing::tests_dir() / "agent_runtime" / "fixtures" / "orvane-test-package", folder,
           fs::copy_options::recursive);
  // The absolute path is the source, so the id is stable across the calls below even though the
  // settings store a relative path.
  const std::string id = "user:" + folder.string();

  auto installed = call("agent_package_install",
                        {{"request", {{"source", folder.string()}, {"scope", "user"}, {"trustConfirmed", true}}}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value["packageId"], id);
  EXPECT_EQ(installed.value["source"], folder.string());
  EXPECT_EQ(installed.value["installedPath"], folder.string());
  ASSERT_EQ(package_events().size(), 1u);
  EXPECT_EQ(package_events()[0]["operation"], "installed");
  EXPECT_EQ(package_events()[0]["packageId"], id);

  auto ids = [&] {
    auto listed = call("agent_package_list", json::object());
    EXPECT_TRUE(listed.ok) << listed.value;
    std::vector<std::string> out;
    for (const auto& record : listed.value) out.push_back(record["packageId"]);
    return out;
  };
  EXPECT_EQ(ids(), std::vector<std::string>{id});

  auto disabled = call("agent_package_set_enabled", {{"request", {{"packageId", id}, {"enabled", false}}}});
  ASSERT_TRUE(disabled.ok) << disabled.value;
  EXPECT_EQ(disabled.value["enabled"], false);
  auto removed = call("agent_package_remove", {{"request", {{"packageId", id}}}});
  ASSERT_TRUE(removed.ok) << removed.value;
  // The empty list shows that the kept one was not answered again after the removal.
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(fs::exists(folder / "package.json")) << "the user's own folder stays";
  // Install, disable and remove announce one event each; the two lists add none.
  EXPECT_EQ(package_events().size(), 3u);
}

}  // namespace
}  // namespace orvane::agent_runtime
