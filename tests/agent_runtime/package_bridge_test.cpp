// Agent package operations: the real package bridge on the managed Node
// runtime with a control server of the test's own, installing from the small
// package folder in tests/agent_runtime/fixtures (nothing leaves the
// machine), and shell stand-ins for the protocol cases.
#include "agent_runtime/packages/package_bridge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "agent_runtime/adapters/registry_tool_control.hpp"
#include "agent_runtime/bridge_test_support.hpp"
#include "agent_runtime/control_test_support.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::agent_runtime::packages {
namespace {

namespace fs = std::filesystem;
namespace st = storage::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Kind = PackageBridgeError::Kind;
using testing::write_script;

// A control server like the one a package operation starts: no host tools.
class PackageControlServer {
 public:
  explicit PackageControlServer(runtime::Runtime& rt) : rt_(rt) {
    // start() takes the config by move, so the endpoint and the token are copied out first; a spec
    // needs both to reach this server. They are set even when the start fails, so that failure
    // shows in the expectation below and not as an empty string.
    control_server::ControlServerConfig config{control_server::ControlEndpoint::random_for_sidecar(),
                                               control_server::generate_capability_token()};
    endpoint = config.endpoint.uri();
    token = config.capability_token;
    auto started = st::run_task(rt, control_server::ControlServer::start(
                                        std::move(config), {adapters::RegistryToolControl::for_packages(),
                                                            std::make_shared<testing::StubCredentials>(), nullptr}));
    // An expectation and not an ASSERT, because GoogleTest's fatal assertions do not compile in a
    // constructor. After a failed start server_ stays empty, and the destructor then has nothing
    // to shut down.
    EXPECT_TRUE(started) << started.error().display();
    if (started) server_.emplace(std::move(*started));
  }
  ~PackageControlServer() {
    if (server_) (void)st::run_task(rt_, server_->shutdown());
  }

  std::string endpoint;
  std::string token;

 private:
  // Used again in the destructor, so the runtime has to outlive this object. The fixture's rt_
  // does: a test body's locals are gone before the fixture is destroyed.
  runtime::Runtime& rt_;
  std::optional<control_server::ControlServer> server_;
};

// Two kinds of bridge run through the same execute(): spec() names an interpreter and a script,
// and standin() builds a shell script that plays the bridge. The paths lie under dir_, and SetUp
// creates the agent and working directories because a spec that names a missing one is refused
// before a process starts.
class PackageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(agent_dir());
    fs::create_directories(cwd());
  }

  fs::path agent_dir() const { return dir_.path() / "agent"; }
  fs::path cwd() const { return dir_.path() / "cwd"; }

  PackageBridgeSpec spec(fs::path node, fs::path script) {
    // The two empty optionals are the control endpoint and the token, which must be set together
    // or not at all. The deadline test lowers the 600 s limit on its own copy.
    return {std::move(node), std::move(script), agent_dir(), cwd(), std::nullopt, std::nullopt, 600s};
  }
  // `body` runs after the stand-in saved its input line in "input.json".
  PackageBridgeSpec standin(const std::string& body) {
    // The counter gives each script its own name, so a spec made earlier still works after another
    // standin() call. input.json and env.txt are shared and overwritten by each run, so read them
    // before the next execute(). The shell's plain read drops the line feed and treats a backslash
    // as an escape, so the saved text equals the JSON only while that holds no backslash.
    auto script =
        write_script(dir_.path() / "standins", "bridge" + std::to_string(++scripts_) + ".sh",
                     "#!/bin/sh\nread line\nprintf '%s' \"$line\" > " + (dir_.path() / "input.json").string() +
                         "\nenv > " + (dir_.path() / "env.txt").string() + "\n" + body + "\n");
    return spec("/bin/sh", script);
  }

  PackageResult<json> execute(PackageBridgeSpec s, PackageRequest request) {
    return st::run_task(rt_, execute_package_request(std::move(s), std::move(request)));
  }

  std::string file(const std::string& name) {
    std::ifstream in(dir_.path() / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  runtime::Runtime rt_{2};
  st::TempDir dir_;
  int scripts_ = 0;
};

// Exit status, result line and stderr are judged together. An ok of true with exit status 3 still
// fails, and its code "late exit!" is reduced to "lateexit". A result without a usable code falls
// back to one from stderr, then to package_operation_failed: the number 7 is no string, so
// from_stderr is reported, although that script exits with 0.
TEST_F(PackageBridgeTest, ResultLinesAndDiagnosticsBecomeOutcomes) {
  struct Case {
    std::string name;
    std::string body;
    Kind kind;
    std::string code;  // for Failed
  };
  const std::vector<Case> cases = {
      {"ok with exit 3", "echo '{\"ok\":true,\"error\":{\"code\":\"late exit!\"}}'; exit 3", Kind::Failed, "lateexit"},
      {"code on stderr",
       "echo '{\"code\":\"install_failed\"}' >&2; echo 'npm ERR! details' >&2; "
       "echo '{\"ok\":false}'; exit 1",
       Kind::Failed, "install_failed"},
      {"numeric error code", "echo '{\"code\":\"from_stderr\"}' >&2; echo '{\"ok\":false,\"error\":{\"code\":7}}'",
       Kind::Failed, "from_stderr"},
      {"no code anywhere", "echo 'plain text' >&2; echo '{\"ok\":false}'; exit 1", Kind::Failed,
       "package_operation_failed"},
      {"stderr over its cap", "head -c 65537 /dev/zero >&2; echo '{\"ok\":true}'", Kind::Protocol, ""},
      {"two result lines", "echo '{\"ok\":true}'; echo '{\"ok\":true}'", Kind::Protocol, ""},
      {"blank line after the result", "echo '{\"ok\":true}'; echo", Kind::Protocol, ""},
      {"an array", "echo '[1]'", Kind::Protocol, ""},
  };
  // Failed carries the code as its message, while Protocol means that the output itself broke the
  // rules, whatever ok says. 65537 bytes on stderr are one more than 64 KiB, and even an empty
  // second line counts as output after the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = execute(standin(c.body), ListPackages{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    if (c.kind == Kind::Failed) {
      EXPECT_EQ(result.error().message, c.code);
    }
  }
  // The success value is the whole result object, with ok still in it, and not just the package
  // list.
  auto ok = execute(standin("echo '{\"ok\":true,\"packages\":[]}'"), ListPackages{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"ok":true,"packages":[]})");
}

TEST_F(PackageBridgeTest, OutputLimitsCodesAndTheDeadline) {
  // A result line padded with blanks to exactly 4 MiB, line feed included.
  const auto padded = [](std::size_t total) {
    // The fixed text takes 19 bytes: 16 up to the opening quote of p's value, and 3 for the
    // closing quote, the brace and the line feed. A total of 4194304 therefore leaves 4194285
    // blanks. head and tr produce them at run time, which keeps the script itself small.
    return "printf '{\"ok\":true,\"p\":\"'; head -c " + std::to_string(total - 19) +
           " /dev/zero | tr '\\0' ' '; printf '\"}\\n'";
  };
  auto whole = execute(standin(padded(4194304)), ListPackages{});
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ((*whole)["p"].get<std::string>().size(), 4194304u - 19);
  // One byte past 4 MiB is refused as a protocol error and not cut short. The stderr check below
  // sits on its limit in the same way: 65536 bytes pass, while the table above shows 65537
  // failing.
  auto over = execute(standin(padded(4194305)), ListPackages{});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::Protocol);
  auto stderr_cap = execute(standin("head -c 65536 /dev/zero >&2; echo '{\"ok\":true}'"), ListPackages{});
  EXPECT_TRUE(stderr_cap) << stderr_cap.error().message;

  // The last stderr line with a code wins: B replaces A, and the plain x after it does not clear
  // B.
  auto last = execute(standin("echo '{\"code\":\"A\"}' >&2; echo '{\"code\":\"B\"}' >&2; echo 'x' >&2; "
                              "echo '{\"ok\":false}'; exit 1"),
                      ListPackages{});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "B");
  // A code of 100 characters is cut to 80 and still reported, not replaced by the general one.
  auto long_code = execute(standin("echo '{\"ok\":false,\"error\":{\"code\":\"" + std::string(100, 'x') +
                                   "\"}}'; exit 1"),
                           ListPackages{});
  ASSERT_FALSE(long_code);
  EXPECT_EQ(long_code.error().message, std::string(80, 'x'));
  // Without a result line there is no answer to report, so exit status 1 alone gives Protocol and
  // not Failed.
  auto silent = execute(standin("exit 1"), ListPackages{});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, Kind::Protocol);

  // exec turns the shell into the sleep, so the process that hits the deadline is the child
  // itself. A sleep started by the shell could outlive it and hold the output pipes open. The echo
  // is never reached.
  auto slow = standin("exec sleep 30; echo '{\"ok\":true}'");
  slow.timeout = 200ms;
  auto timed_out = execute(slow, ListPackages{});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::Timeout);
}

TEST_F(PackageBridgeTest, RequestLineAndControlVariables) {
  auto s = standin("echo '{\"ok\":true}'");
  s.control_endpoint = "unix:///tmp/x/control.sock";
  s.capability_token = std::string(64, 'a');
  ASSERT_TRUE(execute(s, ListPackages{}));
  // nlohmann's json keeps its keys sorted, so this comparison fixes the request line byte for
  // byte. A list without a scope sends only the action, with no null in the scope's place.
  EXPECT_EQ(file("input.json"), json({{"agentDir", agent_dir().string()},
                                      {"cwd", cwd().string()},
                                      {"request", {{"action", "list"}}},
                                      {"schemaVersion", 1}})
                                    .dump());
  auto env = file("env.txt");
  EXPECT_NE(env.find("ORVANE_AGENT_CONTROL_ENDPOINT=unix:///tmp/x/control.sock\n"), std::string::npos);
  EXPECT_NE(env.find("ORVANE_AGENT_CONTROL_TOKEN=" + std::string(64, 'a')), std::string::npos);

  ASSERT_TRUE(execute(standin("echo '{\"ok\":true}'"), SetPackageEnabled{"npm:x", PackageScope::Project, true}));
  EXPECT_NE(file("input.json")
                .find(R"("request":{"action":"set_enabled","enabled":true,"scope":"project","source":"npm:x"})"),
            std::string::npos);
  // The second run has replaced env.txt. Searching for the prefix that both variable names share
  // shows that neither is set when the spec has no endpoint and token.
  EXPECT_EQ(file("env.txt").find("ORVANE_AGENT_CONTROL"), std::string::npos);
}

TEST_F(PackageBridgeTest, InvalidSpecsStopBeforeAnyProcess) {
  auto marker = dir_.path() / "ran";
  auto good = standin("touch " + marker.string() + "; echo '{\"ok\":true}'");
  struct Case {
    std::string name;
    std::function<void(PackageBridgeSpec&)> change;
    PackageRequest request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"scoped update without source", [](auto&) {}, UpdatePackage{std::nullopt, PackageScope::User},
       "scoped update requires an explicit package source"},
      {"short token",
       [](auto& s) {
         // The endpoint is set too, so the length is what gets refused and not a token without its
         // endpoint.
         s.capability_token = std::string(31, 't');
         s.control_endpoint = "unix:///x";
       },
       ListPackages{}, "control capability token is too short"},
      {"relative node and zero timeout",
       [](auto& s) {
         // Two faults at once pin the order of the checks: the node path is reported before the
         // timeout.
         s.node_executable = "node";
         s.timeout = 0s;
       },
       ListPackages{}, "node executable must be absolute"},
      {"endpoint without token", [](auto& s) { s.control_endpoint = "unix:///x"; }, ListPackages{},
       "control endpoint and capability token must be provided together"},
      {"missing working directory", [&](auto& s) { s.working_directory = dir_.path() / "nowhere"; }, ListPackages{},
       "agent and working directories must exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = good;
    c.change(s);
    auto result = execute(s, c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::InvalidSpec);
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(marker));
  // The unchanged spec runs, so the refusals above come from the changes. An update with neither
  // source nor scope is valid; it is the scope without a source that is refused.
  EXPECT_TRUE(execute(good, UpdatePackage{}));
}

// Every file under `root` with its size and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The error codes keep an entry that cannot be read, such as a dangling link, from throwing;
    // it gets a fixed fallback value instead. Directories are recorded too, because their
    // modification time also gives away a file that was created and deleted again.
    std::error_code ec;
    auto size = entry.is_regular_file(ec) ? std::to_string(entry.file_size(ec)) : "dir";
    auto time = fs::last_write_time(entry.path(), ec).time_since_epoch().count();
    files[entry.path().string()] = size + "@" + std::to_string(time);
  }
  return files;
}

TEST_F(PackageBridgeTest, RealBridgeInstallsTogglesAndRemovesPackages) {
  auto node = testing::managed_node();
  ASSERT_FALSE(node.empty());
  auto runtime_dir = node.parent_path().parent_path();
  // Taken before npm packs anything, so the comparison at the end covers the packing as well as
  // the bridge's runs.
  auto before = snapshot(runtime_dir);

  // The package is packed into a tarball, so npm really installs it.
  auto package = orvane::testing::tests_dir() / "agent_runtime" / "fixtures" / "orvane-test-package";
  auto marker = dir_.path() / "postinstall-ran";
  fs::copy(package, dir_.path() / "pkg", fs::copy_options::recursive);
  {
    // Written before packing, so the marker's path travels inside the tarball. The check after the
    // install relies on it to tell whether the package's script ran.
    std::ofstream out(dir_.path() / "pkg" / "marker-path.txt");
    out << marker.string();
  }
  runtime::ChildSpec pack;
  pack.program = node.string();
  pack.args = {(runtime_dir / "node_modules" / "npm" / "bin" / "npm-cli.js").string(), "pack", "--silent",
               "--ignore-scripts", (dir_.path() / "pkg").string()};
  // npm pack writes the tarball into its working directory, which is where the source string below
  // looks for it.
  pack.cwd = dir_.path();
  auto packed = st::run_task(rt_, runtime::run_to_completion(pack, 120s));
  ASSERT_TRUE(packed && packed->status.success()) << (packed ? packed->stderr_text : packed.error().display());
  // Named, so that npm can uninstall it again.
  std::string source = "npm:orvane-test-package@file:" + (dir_.path() / "orvane-test-package-1.0.0.tgz").string();
  auto installed_path = agent_dir() / "npm-global" / "lib" / "node_modules" / "orvane-test-package";

  PackageControlServer server(rt_);
  auto s = spec(node, testing::agent_resources() / "package-bridge.mjs");
  s.control_endpoint = server.endpoint;
  s.capability_token = server.token;

  // Returns a copy, so a record stays usable apart from the result it came from. The source must
  // match exactly, with its npm: prefix and the tarball's path.
  auto find = [&](const json& result) -> std::optional<json> {
    for (const auto& record : result["packages"])
      if (record["source"] == source) return record;
    return std::nullopt;
  };
  auto installed = execute(s, InstallPackage{source, PackageScope::User});
  ASSERT_TRUE(installed) << installed.error().message;
  auto record = find(*installed);
  ASSERT_TRUE(record) << installed->dump();
  EXPECT_EQ((*record)["scope"], "user");
  EXPECT_EQ((*record)["enabled"], true);
  EXPECT_EQ((*record)["packageId"], "user:" + source);
  EXPECT_EQ((*record)["compatibility"], "unchecked");
  EXPECT_FALSE(fs::exists(marker)) << "the package's install script ran";
  EXPECT_EQ((*record)["installedPath"], installed_path.string());
  EXPECT_TRUE(fs::exists(installed_path / "package.json"));

  auto disabled = execute(s, SetPackageEnabled{source, PackageScope::User, false});
  ASSERT_TRUE(disabled) << disabled.error().message;
  auto listed = execute(s, ListPackages{PackageScope::User});
  ASSERT_TRUE(listed);
  ASSERT_TRUE(find(*listed));
  EXPECT_EQ((*find(*listed))["enabled"], false);

  auto removed = execute(s, RemovePackage{source, PackageScope::User});
  ASSERT_TRUE(removed) << removed.error().message;
  // No scope this time, so the package may not turn up under the project either.
  auto after = execute(s, ListPackages{});
  ASSERT_TRUE(after);
  EXPECT_FALSE(find(*after));
  EXPECT_FALSE(fs::exists(installed_path));
  EXPECT_EQ(snapshot(runtime_dir), before) << "the managed runtime's folder changed";
}

}  // namespace
}  // namespace orvane::agent_runtime::packages
