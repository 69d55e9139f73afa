// Exporting packages through the dispatcher and running their steps through
// the runtime's HTTP endpoint, with Debian's python3 placed where the managed
// runtime's pointer names its interpreter.
#include "workflow_html_runtime/runtime_test_support.hpp"

#include <sys/stat.h>

#include <fstream>

#include "runtime/child_process.hpp"
#include "support/stand_in_processes.hpp"
#include "support/test_paths.hpp"

namespace orvane::workflow_html_runtime::testing {
namespace {

using nlohmann::json;

// Each function is the entry of one step: it takes the input payload, and what it returns becomes
// the step's output. greet returns non-ASCII text and a float, noisy prints before it returns, and
// boom raises. descriptors maps its open descriptor numbers to their link targets. linger starts a
// sleeping child, writes the child's pid to a file and then sleeps far past the test's deadline.
const char* const kPythonSource = R"(import os, subprocess, sys, time

def greet(payload):
    return {"echo": payload, "text": "你好", "ratio": 1.5}

def noisy(payload):
    print("chatter")
    return 1

def boom(payload):
    raise ValueError("broken step")

def descriptors(payload):
    held = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            held[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass
    return held

def linger(payload):
    child = subprocess.Popen(["sleep", "300"])
    with open(payload["pid_file"], "w") as out:
        out.write(str(child.pid))
    time.sleep(300)
)";

// Leaves out description and input_schema, so an export shows what stands in for them: null and
// {"type":"object"}. The labels come from the id, and later checks rely on that: step("greet",
// "greet") is expected back as "Step greet" and "Run greet".
json step(const std::string& id, const std::string& entry) {
  return {{"id", id}, {"user_name", "Step " + id}, {"action_label", "Run " + id}, {"python_entry", entry}};
}

// Floats and non-ASCII text, so the manifest read back must hash as written.
json with_schema(json step) {
  // The keys are given as type, z, a, n on purpose. The json type sorts them, so the manifest is
  // expected to hold a, n, type, z, and b, c, y inside n.
  step["input_schema"] = json::parse(R"({"type":"object","z":1.5,"a":"中文","n":{"y":1e-7,"b":3.0,"c":[0.1,2]}})");
  return step;
}

// Exports go through the dispatcher and steps through the HTTP endpoint of the runtime that SetUp
// started. install_python is left to each test, so that one of them can run a step with no
// interpreter in place.
class HtmlPackageTest : public HtmlRuntimeTest {
 protected:
  // The managed runtime's pointer naming Debian's interpreter.
  void install_python() {
    // dir_name "py" and executable "bin/python3" in current.json lead to
    // installations/py/bin/python3, which is the link made here. The folders come first because a
    // link cannot be made in a folder that does not exist.
    const auto runtime_dir = dir.path() / "runtimes" / "python";
    fs::create_directories(runtime_dir / "installations" / "py" / "bin");
    fs::create_symlink("/usr/bin/python3", runtime_dir / "installations" / "py" / "bin" / "python3");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a step looks for it.
    std::ofstream(runtime_dir / "current.json") << R"({"dir_name":"py","executable":"bin/python3"})";
  }

  // Returns refusals as well as successes, for the tests that expect a refusal. A call with no
  // answer is recorded as a failure and turned into a rejection, so callers can read ok and value
  // without unwrapping an optional.
  ipc::Answer export_request(json request) {
    auto answer = harness.call("workflow_html_runtime_export_package", {{"request", std::move(request)}});
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(ipc::Answer::reject("unanswered"));
  }

  // For exports that must succeed. The answer is dumped and parsed again to get a plain json,
  // which sorts its keys; a test of member order has to use export_request instead.
  json exported(json request) {
    auto answer = export_request(std::move(request));
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return json::parse(answer.value.dump());
  }

  // The order of the steps matters to callers: steps[0] is greet, with a schema, and steps[1] is
  // noisy, without one.
  json greeting_package(const std::string& name = "Hello World!") {
    return exported({{"name", name},
                     {"python_source", kPythonSource},
                     {"steps", {with_schema(step("greet", "greet")), step("noisy", "noisy"), step("boom", "boom")}}});
  }

  // Returns the whole HTTP response, head included; body_of cuts out the JSON.
  std::string execute(const std::string& package_dir, const std::string& step_id, json input = json::object()) {
    // The token travels twice: as package_token in the body and as the header that the endpoint
    // checks before it looks at the step.
    json body = {{"package_dir", package_dir}, {"package_token", state->token()}, {"step_id", step_id},
                 {"input", std::move(input)}};
    return post_execute("X-ORVANE-Workflow-Token: " + state->token() + "\r\n", body.dump());
  }

  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison in the caller.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(HtmlPackageTest, ExportWritesTheFolderManifestPageAndRegistry) {
  auto result = greeting_package();
  const std::string id = result["workflow_id"];
  const fs::path folder = result["package_dir"].get<std::string>();
  // The folder name is the workflow name in lower case with a hyphen between words, then the id:
  // "Hello World!" gives hello-world- and the id, and the exclamation mark is dropped.
  EXPECT_EQ(folder, dir.path() / "workflow-html-packages" / ("hello-world-" + id));
  EXPECT_EQ(read(folder / "workflow.py"), kPythonSource);
  const auto manifest_text = read(folder / "manifest.json");
  // Compared as text, since parsing would lose the member order and the two-space layout. The
  // request carried no summary, and the member is still written, as null.
  EXPECT_TRUE(manifest_text.starts_with("{\n  \"id\": \"" + id + "\",\n  \"name\": \"Hello World!\",\n  \"version\": "
                                        "\"0.1.0\",\n  \"summary\": null,\n  \"python_file\": \"workflow.py\""))
      << manifest_text;
  EXPECT_FALSE(manifest_text.ends_with("\n"));
  auto manifest = json::parse(manifest_text);
  EXPECT_EQ(manifest["package_token_sha256"], sha256_hex(state->token()));
  // steps[1] is noisy, which was exported without a schema or a description.
  EXPECT_EQ(manifest["steps"][1]["input_schema"], json({{"type", "object"}}));
  EXPECT_EQ(manifest["steps"][1]["description"], nullptr);
  EXPECT_EQ(manifest_text.find(state->token()), std::string::npos) << "the manifest holds only the digest";

  // A name with no ASCII letter or digit leaves nothing for the folder name, so "workflow" takes
  // its place before the id.
  auto again = greeting_package("全中文名称");
  EXPECT_EQ(fs::path(again["package_dir"].get<std::string>()).filename(),
            "workflow-" + again["workflow_id"].get<std::string>());
  auto registry = json::parse(read(dir.path() / "workflow-html-runtime" / "packages.json"));
  ASSERT_EQ(registry["packages"].size(), 2u);
  // The registry holds the canonical path. Comparing with fs::canonical keeps this true even where
  // the scratch folder itself lies behind a link.
  EXPECT_EQ(registry["packages"][0]["package_dir"], fs::canonical(folder).string());
  EXPECT_EQ(registry["packages"][1]["workflow_id"], again["workflow_id"]);
}

TEST_F(HtmlPackageTest, ManifestRegistryAndAnswerAreWrittenInMemberOrder) {
  // Uses export_request because exported would sort the keys, and the order is what is checked
  // here.
  auto answer = export_request({{"name", "Ordered"},
                                {"summary", "s"},
                                {"python_source", kPythonSource},
                                {"steps", {with_schema(step("greet", "greet"))}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  std::vector<std::string> keys;
  for (auto it = answer.value.begin(); it != answer.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workflow_id", "package_dir", "html_path", "manifest_path"}));

  const std::string id = answer.value["workflow_id"];
  const fs::path folder = answer.value["package_dir"].get<std::string>();
  // The expected text is parsed as ordered_json, which keeps the order written here, and dump(2)
  // then gives the layout of the file. The manifest's own members stand in a fixed order, while
  // the keys inside input_schema are sorted.
  EXPECT_EQ(read(folder / "manifest.json"),
            nlohmann::ordered_json::parse(
                R"({"id":")" + id + R"(","name":"Ordered","version":"0.1.0","summary":"s","python_file":"workflow.py",)"
                R"("package_token_sha256":")" + sha256_hex(state->token()) +
                R"(","steps":[{"id":"greet","user_name":"Step greet","description":null,"action_label":"Run greet",)"
                R"("python_entry":"greet","input_schema":{"a":"中文","n":{"b":3.0,"c":[0.1,2],"y":1e-7},"type":"object",)"
                R"("z":1.5}}]})")
                .dump(2));
  const auto registry = nlohmann::ordered_json::parse(read(dir.path() / "workflow-html-runtime" / "packages.json"));
  ASSERT_EQ(registry["packages"].size(), 1u);
  keys.clear();
  for (auto it = registry["packages"][0].begin(); it != registry["packages"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workflow_id", "package_dir", "manifest_sha256"}));
  // "packages" is the registry's one top-level member.
  EXPECT_EQ(registry.size(), 1u);
}

// The page embeds the runtime's token, the one guard of its endpoint: every
// file and folder of an export is the user's alone whatever the mask.
TEST_F(HtmlPackageTest, ExportedFilesArePrivateWhateverTheMask) {
  // With a mask of 0 nothing is taken off the mode a file is created with, so 0600 and 0700 can
  // only come from modes the export sets itself. The mask belongs to the whole process, so it is
  // put back straight after the export.
  const mode_t mask = ::umask(0);
  auto result = greeting_package();
  ::umask(mask);
  const fs::path folder = result["package_dir"].get<std::string>();
  // Gives 0 for a path that cannot be read, so a missing file fails the comparison. 07777 also
  // takes in the set-id and sticky bits, which must be clear.
  auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  for (const char* name : {"workflow.html", "workflow.py", "manifest.json"}) EXPECT_EQ(mode(folder / name), 0600u) << name;
  EXPECT_EQ(mode(dir.path() / "workflow-html-runtime" / "packages.json"), 0600u);
  // folder.parent_path() is workflow-html-packages, which this same export creates under the open
  // mask.
  for (const auto& made : {folder, folder.parent_path(), dir.path() / "workflow-html-runtime"})
    EXPECT_EQ(mode(made), 0700u) << made;
}

TEST_F(HtmlPackageTest, RefusedManifestsLeaveNoFolder) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"dotted step id", json::array({step("a.b", "greet")})},
      {"entry starting with a digit", json::array({step("a", "1x")})},
      {"no steps", json::array()},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    auto answer = export_request({{"name", "N"}, {"python_source", ""}, {"steps", steps}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "OVX-FILE-4003") << answer.value.dump();
  }
  // Not even the parent folder of the packages exists, so the manifests were refused before
  // anything was created for them.
  EXPECT_FALSE(fs::exists(dir.path() / "workflow-html-packages"));
  // The export request has no field for the Python file's path, so the path rules are checked on a
  // manifest built by hand. Apart from the dotted step id its values are plain, with 64 characters
  // where the hex SHA-256 digest goes.
  WorkflowHtmlManifest manifest{"id", "N", "1", std::nullopt, "workflow.py", std::string(64, 'a'),
                                {WorkflowHtmlStep{"a.b", "u", std::nullopt, "l", "f", json::object()}}};
  EXPECT_EQ(validate_manifest(manifest).error().display(), "非法输入: 步骤 id 只能使用字母、数字、下划线和短横线");
  // The id is made valid first, so that the errors below can only come from the path.
  manifest.steps[0].id = "a";
  // The path is judged as written, not as resolved: "a/../x.py" is refused although it would lead
  // to x.py in the same folder. "py" has the letters of the extension but no dot.
  for (const char* unsafe : {"/abs.py", "./x.py", "a/../x.py", "x.txt", "py"}) {
    manifest.python_file = unsafe;
    EXPECT_EQ(validate_manifest(manifest).error().display(), "安全沙箱违规: Python 文件路径不安全") << unsafe;
  }
}

TEST_F(HtmlPackageTest, ThePageShowsNamesAsTextAndEscapesItsScriptValues) {
  auto result = greeting_package("</script><b>\"Q\" & 'A'</b>");
  const auto page = read(result["html_path"].get<std::string>());
  EXPECT_NE(page.find("<title>&lt;/script&gt;&lt;b&gt;&quot;Q&quot; &amp; &#39;A&#39;&lt;/b&gt;</title>"),
            std::string::npos);
  EXPECT_NE(page.find("\\u003c/script\\u003e"), std::string::npos);
  // Left raw, the name would close the page's script element early and the rest of it would be
  // read as markup.
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("打开这个页面后，按步骤执行已归档的文档工作流。"), std::string::npos);
  EXPECT_NE(page.find("const packageToken = \"" + state->token() + "\""), std::string::npos);
  // The bytes E2 80 A8 are U+2028, a line separator. JSON allows it raw inside a string, but older
  // JavaScript engines take it as the end of a line and reject the literal.
  EXPECT_EQ(escape_json_for_script("a\xE2\x80\xA8<>&"), "a\\u2028\\u003c\\u003e\\u0026");
}

TEST_F(HtmlPackageTest, ARegisteredStepRunsAndItsFailuresAreAnswered) {
  install_python();
  auto result = greeting_package();
  const std::string folder = result["package_dir"];
  auto ran = execute(folder, "greet", {{"n", 1}});
  ASSERT_TRUE(ran.starts_with("HTTP/1.1 200 OK\r\n")) << ran;
  auto body = json::parse(body_of(ran));
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  // Parsing has sorted the keys, so this checks which members the answer has, not their order on
  // the wire.
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "executed_at", "output", "step_id", "success", "user_name",
                                            "workflow_id"}));
  // The time is given in UTC with a numeric offset, not with a Z.
  EXPECT_TRUE(body["executed_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(body["output"], json({{"echo", {{"n", 1}}}, {"text", "你好"}, {"ratio", 1.5}}));
  EXPECT_EQ(body["user_name"], "Step greet");
  EXPECT_EQ(body["workflow_id"], result["workflow_id"]);

  // The same folder through a link passes the registration check.
  const auto link = dir.path() / "link";
  fs::create_directory_symlink(folder, link);
  EXPECT_TRUE(execute(link.string(), "greet").starts_with("HTTP/1.1 200 OK\r\n"));

  // Runs a step with the default empty input and keeps only the error text of the answer.
  auto message = [&](const std::string& step_id) { return json::parse(body_of(execute(folder, step_id)))["error"]; };
  // noisy returns a valid value, but its printed "chatter" is mixed into what the step writes, and
  // the result can no longer be read as JSON.
  EXPECT_TRUE(message("noisy").get<std::string>().starts_with("序列化错误: "));
  auto raised = message("boom").get<std::string>();
  EXPECT_TRUE(raised.starts_with("节点执行错误: boom — Traceback")) << raised;
  EXPECT_NE(raised.find("broken step"), std::string::npos);
  EXPECT_EQ(message("missing"), "非法输入: 未找到要执行的工作流步骤");

  // A manifest edited after export is no longer the registered one.
  auto manifest = json::parse(read(fs::path(folder) / "manifest.json"));
  // One display name is enough: the registry entry carries the manifest's SHA-256, so changed
  // content no longer matches it, although folder, id and token are the same as before.
  manifest["steps"][0]["user_name"] = "Changed";
  std::ofstream(fs::path(folder) / "manifest.json", std::ios::trunc) << manifest.dump(2);
  auto edited = execute(folder, "greet");
  EXPECT_TRUE(edited.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(json::parse(body_of(edited))["error"], "安全沙箱违规: 工作流包未登记，不能从外部 HTML 执行");
}

// A step holds its standard streams and what Python opened itself: nothing of
// this process (the runtime's listener, the request's connection, the rest).
TEST_F(HtmlPackageTest, AStepHoldsNothingOfTheApplication) {
  install_python();
  // Lives until the end of the test, so whatever it holds is still held while the step runs.
  const orvane::testing::InheritableDescriptors held;
  auto result = exported({{"name", "Fds"}, {"python_source", kPythonSource}, {"steps", {step("fds", "descriptors")}}});
  auto body = json::parse(body_of(execute(result["package_dir"], "fds")));
  ASSERT_EQ(body["success"], true) << body.dump();
  // Standard input, output and error make three. The check also keeps the next one from passing on
  // an empty list.
  EXPECT_GE(body["output"].size(), 3u);
  EXPECT_EQ(orvane::testing::inherited_descriptors(body["output"]), std::vector<std::string>{});
}

// The export itself needs no interpreter and succeeds; the missing one is reported only when a
// step is run.
TEST_F(HtmlPackageTest, WithoutTheManagedPythonNoStepRuns) {
  auto result = greeting_package();
  EXPECT_EQ(json::parse(body_of(execute(result["package_dir"], "greet")))["error"],
            "Orvane 专用 Python Runtime 未安装，无法执行 HTML 工作流");
}

TEST_F(HtmlPackageTest, AStepPastItsDeadlineIsKilledWithWhatItStarted) {
  auto result = exported({{"name", "Slow"}, {"python_source", kPythonSource}, {"steps", {step("linger", "linger")}}});
  // Preparing and running are called directly here, not over HTTP, so that the test can name the
  // interpreter and a deadline of three seconds. This is also why install_python is not needed.
  auto prepared = prepare_step_execution(result["package_dir"].get<std::string>(), state->token(), "linger",
                                         dir.path());
  ASSERT_TRUE(prepared) << prepared.error().display();
  const auto pid_file = dir.path() / "grandchild.pid";
  // The step starts a process the test has no handle on, so its pid comes back through this file,
  // which linger closes before it goes to sleep.
  json input = {{"pid_file", pid_file.string()}};
  auto ran = storage::testing::run_task(
      harness.runtime(),
      run_python_step_with_executable("/usr/bin/python3", std::move(*prepared), std::move(input), std::chrono::seconds(3)));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "超时: Python 工作流执行超时");
  const auto pid = read(pid_file);
  // With an empty pid the path below would be /proc//stat, the system-wide file, and the wait
  // would say nothing about the child.
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  // Waits up to 200 times 20 ms, about 4 seconds. The child sleeps for 300, so it cannot have
  // ended by itself in that time.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // The state letter follows the command name, which stands in parentheses, hence the search for
    // ") Z ". A failed read counts as gone too, which covers a process that vanishes between the
    // open and the read.
    std::getline(stat, line);
    // Gone, or a zombie waiting for its new parent.
    gone = !stat || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the step's own child survived";
}

}  // namespace
}  // namespace orvane::workflow_html_runtime::testing

namespace orvane::workflow_html_runtime::testing {
namespace {

// The exported page from its file in headless Chromium: the runtime check
// and a step's button, answered by the runtime.
TEST_F(HtmlPackageTest, TheExportedPageRunsAStepInChromium) {
  install_python();
  auto result = exported({{"name", "Browser"}, {"python_source", kPythonSource}, {"steps", {step("greet", "greet")}}});
  const auto script = orvane::testing::tests_dir() / "workflow_html_runtime" / "open_exported_page.mjs";
  const auto playwright = orvane::testing::tests_dir().parent_path() / "frontend" / "node_modules" / "playwright-core";
  ASSERT_TRUE(fs::exists(playwright / "index.mjs")) << "run npm ci in frontend";
  runtime::ChildSpec spec;
  spec.program = "node";
  spec.args = {script.string(), playwright.string(), result["html_path"].get<std::string>()};
  // The limit of 90 seconds covers the start of the browser as well as the step. A run that could
  // not be completed and a script that exited with an error are told apart by the two checks
  // below.
  auto ran = storage::testing::run_task(harness.runtime(),
                                        runtime::run_to_completion(std::move(spec), std::chrono::seconds(90)));
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_TRUE(ran->status.success()) << ran->stderr_text;
  auto shown = json::parse(ran->stdout_text);
  EXPECT_EQ(shown["status"], "已连接本机 Orvane Runtime，可以执行这个工作流。");
  // Parsed a second time because the script reports the page's output as a string, which itself
  // holds the JSON of the answer.
  auto output = json::parse(shown["output"].get<std::string>());
  EXPECT_EQ(output["success"], true);
  EXPECT_EQ(output["output"]["text"], "你好");
  // Indented by two spaces, as the page re-writes the answer.
  EXPECT_NE(shown["output"].get<std::string>().find("\n  \"success\": true"), std::string::npos) << shown.dump();
}

}  // namespace
}  // namespace orvane::workflow_html_runtime::testing
