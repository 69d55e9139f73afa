// The headless shell through the real binary: the page over HTTP, commands
// over the WebSocket, the token and origin checks, and a second launch
// bringing the window forward.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "assets/asset_map.hpp"
#include "support/binary_runner.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/shell_client.hpp"
#include "util/utf8.hpp"

namespace {

using orvane::testing::BinaryRun;
using orvane::testing::eventually;
using orvane::testing::ShellSocket;
using orvane::testing::ShellUrl;
namespace fs = std::filesystem;

class BrowserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("browser");
    run_.emplace(dir_, std::vector<std::string>{}, env());
    auto url = orvane::testing::shell_url(*run_);
    ASSERT_TRUE(url) << run_->err();
    url_ = *url;
  }
  void TearDown() override {
    run_.reset();
    fs::remove_all(dir_);
  }
  std::map<std::string, std::string> env() const { return orvane::testing::headless_env(dir_); }
  std::string origin() const { return url_.origin(); }

  fs::path dir_;
  std::optional<BinaryRun> run_;
  ShellUrl url_;
};

TEST_F(BrowserShellTest, ServesThePageWithItsPolicy) {
  if (!orvane::assets::serve("/index.html")) GTEST_FAIL() << "built without the page (frontend/dist)";
  EXPECT_EQ(url_.token.size(), 64u);
  for (const char* target : {"/", "/index.html", "/chat"}) {
    auto res = orvane::testing::http_get(url_, target);
    EXPECT_EQ(res.result_int(), 200u) << target;
    EXPECT_TRUE(std::string(res[boost::beast::http::field::content_type]).starts_with("text/html")) << target;
    EXPECT_FALSE(res["Content-Security-Policy"].empty()) << target;
  }
}

TEST_F(BrowserShellTest, SocketNeedsTheTokenAndItsOwnOrigin) {
  EXPECT_EQ(ShellSocket(url_, "wrong", origin()).refused_status, 401u);
  EXPECT_EQ(ShellSocket(url_, "", origin()).refused_status, 401u);
  EXPECT_EQ(ShellSocket(url_, url_.token, std::string("http://evil.example")).refused_status, 403u);
  EXPECT_EQ(ShellSocket(url_, url_.token, std::string("http://localhost:" + url_.port)).refused_status, 403u);
  EXPECT_TRUE(ShellSocket(url_, url_.token, origin()).connected);
  EXPECT_TRUE(ShellSocket(url_, url_.token, std::nullopt).connected);
}

TEST_F(BrowserShellTest, CommandsTravelOverTheSocket) {
  ShellSocket page(url_, url_.token, origin());
  ASSERT_TRUE(page.connected);
  auto info = page.invoke(1, "get_app_info");
  EXPECT_EQ(info["kind"], "resolve");
  EXPECT_EQ(info["value"]["name"], "Orvane");
  EXPECT_EQ(info["value"]["data_dir"], orvane::testing::headless_data_dir(dir_).string());

  for (const char* name : {"GET_APP_INFO", "get_app_info ", "get_app"}) {
    auto answer = page.invoke(2, name);
    EXPECT_EQ(answer["kind"], "reject") << name;
    EXPECT_EQ(answer["value"], std::string("Command ") + name + " not found");
  }
  // A name of a megabyte is quoted by a short excerpt only.
  auto long_name = page.invoke(6, std::string(1000000, 'c'));
  EXPECT_EQ(long_name["kind"], "reject");
  ASSERT_TRUE(long_name["value"].is_string());
  EXPECT_LT(long_name["value"].get<std::string>().size(), 200u);
  EXPECT_TRUE(long_name["value"].get<std::string>().starts_with("Command cccc")) << long_name["value"];

  auto missing = page.invoke(3, "open_local_reference", {{"line", 2}});
  EXPECT_EQ(missing["kind"], "reject");
  EXPECT_EQ(missing["value"]["code"], "OVX-FILE-4003");
  EXPECT_EQ(missing["value"]["schemaVersion"], 1);

  auto fault = page.invoke(4, "open_local_path", {{"path", "relative.txt"}});
  EXPECT_EQ(fault["kind"], "reject");
  EXPECT_EQ(fault["value"]["code"], "OVX-FILE-4003");
  EXPECT_EQ(fault["value"]["schemaVersion"], 1);

  auto shown = page.invoke(5, "show_main_window");
  EXPECT_EQ(shown["kind"], "resolve");
  EXPECT_TRUE(shown["value"].is_null());
}

// Any local program can open connections to the page's port and send
// nothing; they give way to a page that comes later, and never take the
// place of one that is connected.
TEST_F(BrowserShellTest, AThousandIdleConnectionsLockNoPageOut) {
  ShellSocket open_page(url_, url_.token, origin());
  ASSERT_TRUE(open_page.connected);
  orvane::testing::IdleConnections idle(static_cast<std::uint16_t>(std::stoi(url_.port)), 1000);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(open_page.invoke(1, "get_app_info")["kind"], "resolve");
  std::cout << "open page answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  // On its first try, not after the idle ones ran out their time.
  ShellSocket new_page(url_, url_.token, origin());
  ASSERT_TRUE(new_page.connected) << "refused with status " << new_page.refused_status;
  EXPECT_EQ(new_page.invoke(2, "get_app_info")["kind"], "resolve");
  EXPECT_EQ(orvane::testing::http_get(url_, "/index.html").result_int(), 200u);
}

// The page shows in the user's browser: a web address the back end opens
// goes to the connected pages as an event, not to a program of the machine.
TEST_F(BrowserShellTest, WebAddressesOpenInTheConnectedPages) {
  ShellSocket page(url_, url_.token, origin());
  ASSERT_TRUE(page.connected);
  const std::string url = "https://accounts.example.com/consent?state=a%20b";
  page.write(nlohmann::json{{"kind", "invoke"}, {"id", 1}, {"cmd", "plugin:shell|open"}, {"args", {{"path", url}}}}.dump());
  nlohmann::json event, answer;
  while (event.is_null() || answer.is_null()) {
    auto message = page.read();
    if (message.value("kind", "") == "event" && message.value("event", "") == "shell:open-url") event = message;
    if (message.value("id", -1) == 1) answer = message;
  }
  EXPECT_EQ(event["payload"], (nlohmann::json{{"url", url}}));
  EXPECT_EQ(answer["kind"], "resolve");
  EXPECT_EQ(page.invoke(2, "plugin:shell|open", {{"path", "file:///etc/passwd"}})["kind"], "reject");
}

std::string nested(std::size_t depth, char open, char close, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"a\":") : std::string(1, open);
  text += inner;
  text.append(depth, close);
  return text;
}

std::string invoke_text(int id, const std::string& cmd, const std::string& args) {
  return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
}

TEST_F(BrowserShellTest, FramesTooDeepAreRefusedAndTheNextCallIsAnswered) {
  ShellSocket page(url_, url_.token, origin());
  ASSERT_TRUE(page.connected);
  struct Case {
    std::string name;
    std::string args;
    bool refused;
  };
  // The message object is one level: a value inside 127 arrays of its
  // arguments sits at the deepest level admitted.
  const Case cases[] = {
      {"100,000 objects", nested(100'000, '{', '}', "1"), true},
      {"300,000 arrays", nested(300'000, '[', ']', "1"), true},
      {"just past the limit", nested(130, '[', ']', "1"), true},
      {"one past the limit", nested(128, '[', ']', "1"), true},
      // Arguments are an object: its level and 126 arrays in it reach the same depth.
      {"at the limit", "{\"x\":" + nested(126, '[', ']', "1") + "}", false},
      {"brackets in a string", "{\"s\":\"" + std::string(300, '[') + "\"}", false},
      {"deep after an escaped quote", "{\"s\":\"\\\"\",\"deep\":" + nested(300'000, '[', ']', "1") + "}", true},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto answer = page.send_raw(id, invoke_text(id, "get_app_info", c.args));
    if (c.refused) {
      EXPECT_EQ(answer["kind"], "reject");
      EXPECT_EQ(answer["value"]["code"], "OVX-FILE-4003");
    } else {
      EXPECT_EQ(answer["kind"], "resolve");
    }
    EXPECT_EQ(page.invoke(++id, "get_app_info")["kind"], "resolve");
  }
  // Ordinary nesting still reaches the command, which refuses the value itself.
  ++id;
  auto shallow = page.send_raw(id, invoke_text(id, "open_local_path", "{\"path\":" + nested(50, '[', ']', "1") + "}"));
  EXPECT_EQ(shallow["value"]["code"], "OVX-FILE-4003");
  EXPECT_EQ(run_->wait(std::chrono::milliseconds(0)), std::nullopt) << "the back end must survive";
}

// Start-up places the storage services a little after the socket opens.
void wait_for_storage(ShellSocket& page) {
  for (int i = 0; i < 400; ++i) {
    if (page.invoke(1, "chat_list_sessions")["kind"] == "resolve") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  FAIL() << "the storage services never came up";
}

// Every malformed frame is answered, with the fault the page shows beside its
// input, and the session answers the next call.
TEST_F(BrowserShellTest, MalformedFramesAreAnsweredAndTheSessionGoesOn) {
  ShellSocket page(url_, url_.token, origin());
  ASSERT_TRUE(page.connected);
  struct Case {
    std::string name;
    nlohmann::json id;  // the id the answer carries
    std::string text;
  };
  const Case cases[] = {
      {"kind a number", 1, R"({"kind":1,"id":1,"cmd":"get_app_info","args":{}})"},
      {"kind null", 2, R"({"kind":null,"id":2,"cmd":"get_app_info","args":{}})"},
      {"kind an object", 3, R"({"kind":{},"id":3,"cmd":"get_app_info","args":{}})"},
      {"no kind", 4, R"({"id":4,"cmd":"get_app_info","args":{}})"},
      {"cmd a number", 5, R"({"kind":"invoke","id":5,"cmd":7,"args":{}})"},
      {"no id", nullptr, R"({"kind":"invoke","cmd":"get_app_info","args":{}})"},
      {"id a string", nullptr, R"({"kind":"invoke","id":"6","cmd":"get_app_info","args":{}})"},
      {"not an object", nullptr, R"([1,2])"},
      {"no JSON", nullptr, R"({"kind":"invoke",)"},
      {"dialog directory a string", 7, invoke_text(7, "plugin:dialog|open", R"({"options":{"directory":"yes"}})")},
      {"dialog multiple a number", 8, invoke_text(8, "plugin:dialog|open", R"({"options":{"multiple":1}})")},
      {"dialog title an array", 9, invoke_text(9, "plugin:dialog|open", R"({"options":{"title":[]}})")},
      {"dialog options a string", 10, invoke_text(10, "plugin:dialog|open", R"({"options":"folder"})")},
      // A key given twice is refused wherever it stands, so no command sees either value.
      {"args key twice", 11, invoke_text(11, "get_app_info", R"({"profileId":"nope","profileId":"default"})")},
      {"nested key twice", 12, invoke_text(12, "memory_v2_update_settings",
                                           R"({"settings":{"enabled":true,"x":[{"enabled":1,"enabled":2}]}})")},
      {"frame key twice", 13, R"({"kind":"invoke","id":13,"cmd":"nope","cmd":"get_app_info","args":{}})"},
  };
  int next = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = page.send_raw(c.id, c.text, std::chrono::seconds(5));
    EXPECT_EQ(answer["kind"], "reject") << answer.dump();
    EXPECT_EQ(answer["value"]["code"], "OVX-FILE-4003") << answer.dump();
    EXPECT_EQ(page.invoke(++next, "get_app_info")["kind"], "resolve");
  }
  // Colons inside strings and one key in sibling objects are no repetition.
  auto siblings = page.send_raw(
      200, invoke_text(200, "get_app_info", R"({"a":{"k":"x:y","t":"\":"},"b":{"k":1},"c":[{"k":1},{"k":2}]})"));
  EXPECT_EQ(siblings["kind"], "resolve") << siblings.dump();
  auto folder = page.invoke(201, "plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", nullptr}}}});
  EXPECT_EQ(folder["kind"], "resolve") << folder.dump();
}

// Connections the shell's own end still holds on its port: any but the
// listener (a page that left and was never closed stays in CLOSE_WAIT).
std::size_t held_connections(const std::string& port) {
  std::ifstream in("/proc/net/tcp");
  std::size_t held = 0;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == std::stoul(port) && state != "0A") ++held;
  }
  return held;
}

// User and system time of the process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Whether, within the bound, the process spends a half-second using next to
// no processor time (under a twentieth of one core). A spinning one never does.
bool goes_idle(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(40)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (cpu_ticks(pid) - before < 3) return true;
  }
  return false;
}

// A page that hung up after a malformed frame leaves nothing behind: its
// socket is closed and the process goes idle.
TEST_F(BrowserShellTest, APageThatLeftIsRemovedAndTheProcessIdles) {
  {
    ShellSocket first(url_, url_.token, origin());
    ASSERT_TRUE(first.connected);
    wait_for_storage(first);
  }
  ASSERT_TRUE(goes_idle(run_->pid())) << "start-up never settled";
  for (int round = 0; round < 3; ++round) {
    ShellSocket page(url_, url_.token, origin());
    ASSERT_TRUE(page.connected);
    page.write(R"({"kind":1,"id":5,"cmd":"get_app_info","args":{}})");
    page.write(invoke_text(6, "plugin:dialog|open", R"({"options":{"directory":"yes"}})"));
    EXPECT_EQ(page.send_raw(7, invoke_text(7, "get_app_info", "{}"))["kind"], "resolve");
  }
  EXPECT_TRUE(eventually([&] { return held_connections(url_.port) == 0; }))
      << "a page's socket is still held after it left";
  EXPECT_TRUE(goes_idle(run_->pid())) << "the back end keeps working after the page left";
}

// Every descriptor the running application holds beyond its standard streams,
// a connected page's among them, is closed on exec: a program started by any
// means gets none of them.
TEST_F(BrowserShellTest, EveryDescriptorTheApplicationHoldsIsClosedOnExec) {
  ShellSocket page(url_, url_.token, origin());
  ASSERT_TRUE(page.connected);
  wait_for_storage(page);
  const std::string proc = "/proc/" + std::to_string(run_->pid());
  std::vector<std::string> inheritable;
  std::size_t seen = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    std::string key, flags;
    while (info >> key && key != "flags:") info.ignore(1 << 20, '\n');
    info >> flags;
    if (fd <= 2 || flags.empty()) continue;
    ++seen;
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0)
      inheritable.push_back(std::to_string(fd) + " -> " + fs::read_symlink(entry.path(), ec).string());
  }
  EXPECT_GT(seen, 10u);
  EXPECT_EQ(inheritable, std::vector<std::string>{});
}

TEST_F(BrowserShellTest, BrokenTextIsRepairedSoEveryCallIsAnswered) {
  ShellSocket page(url_, url_.token, origin());
  ASSERT_TRUE(page.connected);
  wait_for_storage(page);
  struct Case {
    std::string title;  // as written inside the JSON string
    std::string stored;
  };
  const Case cases[] = {
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {R"(x\udc00y)", "x\xEF\xBF\xBDy"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {R"(\\ud800)", R"(\ud800)"},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ++id;
    // Invalid UTF-8 can only come in a binary frame: the WebSocket layer closes on it in a text frame.
    const bool binary = !orvane::util::is_valid_utf8(c.title);
    auto answer = page.send_raw(id, invoke_text(id, "chat_create_session", "{\"title\":\"" + c.title + "\"}"),
                                std::chrono::seconds(1), binary);
    ASSERT_EQ(answer["kind"], "resolve") << answer.dump();
    EXPECT_EQ(answer["value"]["title"], c.stored);
  }
}

// Answers made on the main thread and on task threads, many in flight at once,
// behind one larger than the socket buffers, which has to wait for room.
TEST_F(BrowserShellTest, EveryAnswerArrivesWholeWhileOthersAreInFlight) {
  ShellSocket page(url_, url_.token, origin());
  ASSERT_TRUE(page.connected);
  wait_for_storage(page);
  const std::string huge(12 * 1024 * 1024, 'x');
  page.write(invoke_text(1000, huge, "{}"));
  std::set<int> pending{1000};
  for (int id = 1001; id <= 1040; ++id) {
    page.write(invoke_text(id, id % 2 ? "chat_list_sessions" : "get_app_info", "{}"));
    pending.insert(id);
  }
  // Reading nothing for a while lets the large answer fill the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (!pending.empty()) {
    auto message = page.read();
    if (!message.contains("id")) continue;  // an event
    const int id = message["id"];
    ASSERT_EQ(pending.erase(id), 1u) << "answered twice or never asked: " << id;
    if (id == 1000) {
      // Quoted by its head and tail only.
      EXPECT_EQ(message["value"], "Command " + huge.substr(0, 96) + "…" + huge.substr(huge.size() - 16) + " not found");
    } else {
      EXPECT_EQ(message["kind"], "resolve") << message.dump();
    }
  }
  EXPECT_EQ(page.invoke(1041, "get_app_info")["kind"], "resolve");
}

TEST_F(BrowserShellTest, SecondLaunchBringsTheWindowForward) {
  BinaryRun second(dir_, {}, env());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(eventually([&] { return run_->out().find("macOS Dock 已恢复主窗口") != std::string::npos; }))
      << run_->out();
}

// The page's origin stays from one start to the next: the port is kept in the
// data folder, and a new one is taken (and kept) only when another program
// holds it.
TEST_F(BrowserShellTest, ARestartKeepsItsPortUnlessAnotherProgramHoldsIt) {
  const fs::path kept = orvane::testing::headless_data_dir(dir_) / "headless-shell-port";
  auto restart = [&] {
    run_->terminate();
    EXPECT_TRUE(run_->wait().has_value());
    run_.emplace(dir_, std::vector<std::string>{}, env());
    auto url = orvane::testing::shell_url(*run_);
    EXPECT_TRUE(url) << run_->err();
    return url.value_or(ShellUrl{});
  };
  auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(kept), url_.port + "\n");
  EXPECT_EQ((fs::status(kept).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  const auto again = restart();
  EXPECT_EQ(again.port, url_.port);

  // Another program on the port: the next start takes a new one and keeps it.
  run_->terminate();
  ASSERT_TRUE(run_->wait().has_value());
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, {boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(url_.port))});
  run_.emplace(dir_, std::vector<std::string>{}, env());
  const auto moved = orvane::testing::shell_url(*run_);
  ASSERT_TRUE(moved) << run_->err();
  EXPECT_NE(moved->port, url_.port);
  EXPECT_EQ(read(kept), moved->port + "\n");
  EXPECT_TRUE(ShellSocket(*moved, moved->token, moved->origin()).connected);
}

}  // namespace
