// The headless shell through the real binary: the page over HTTP, commands
// over the WebSocket, the token and origin checks, and a second launch
// bringing the window forward.
#include <gtest/gtest.h>

#include <set>

#include "assets/asset_map.hpp"
#include "support/binary_runner.hpp"
#include "support/shell_client.hpp"
#include "util/utf8.hpp"

namespace {

using orvane::testing::BinaryRun;
using orvane::testing::ShellSocket;
using orvane::testing::ShellUrl;
namespace fs = std::filesystem;

class BrowserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvane::testing::unique_temp_dir("browser");
    run_.emplace(dir_, std::vector<std::string>{}, env());
    auto line = run_->wait_for_line("ORVANE_SHELL_URL=");
    ASSERT_TRUE(line) << run_->err();
    url_ = ShellUrl::parse(*line);
  }
  void TearDown() override {
    run_.reset();
    fs::remove_all(dir_);
  }
  std::map<std::string, std::string> env() const { return orvane::testing::headless_env(dir_); }
  std::string origin() const { return "http://127.0.0.1:" + url_.port; }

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
  EXPECT_EQ(info["value"]["data_dir"], (dir_ / "data" / "com.orvanix.desktop").string());

  for (const char* name : {"GET_APP_INFO", "get_app_info ", "get_app"}) {
    auto answer = page.invoke(2, name);
    EXPECT_EQ(answer["kind"], "reject") << name;
    EXPECT_EQ(answer["value"], std::string("Command ") + name + " not found");
  }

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
      {"at the limit", nested(127, '[', ']', "1"), false},
      {"brackets in a string", "[\"" + std::string(300, '[') + "\"]", false},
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
      EXPECT_EQ(message["value"], "Command " + huge + " not found");
    } else {
      EXPECT_EQ(message["kind"], "resolve") << message.dump();
    }
  }
  EXPECT_EQ(page.invoke(1041, "get_app_info")["kind"], "resolve");
}

TEST_F(BrowserShellTest, SecondLaunchBringsTheWindowForward) {
  BinaryRun second(dir_, {}, env());
  EXPECT_EQ(second.wait(), 0);
  for (int i = 0; i < 200 && run_->out().find("macOS Dock 已恢复主窗口") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_NE(run_->out().find("macOS Dock 已恢复主窗口"), std::string::npos) << run_->out();
}

// The page's origin stays from one start to the next: the port is kept in the
// data folder, and a new one is taken (and kept) only when another program
// holds it.
TEST_F(BrowserShellTest, ARestartKeepsItsPortUnlessAnotherProgramHoldsIt) {
  const fs::path kept = dir_ / "data" / "com.orvanix.desktop" / "headless-shell-port";
  auto restart = [&] {
    run_->terminate();
    EXPECT_TRUE(run_->wait().has_value());
    run_.emplace(dir_, std::vector<std::string>{}, env());
    auto line = run_->wait_for_line("ORVANE_SHELL_URL=");
    EXPECT_TRUE(line) << run_->err();
    return line ? ShellUrl::parse(*line) : ShellUrl{};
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
  auto line = run_->wait_for_line("ORVANE_SHELL_URL=");
  ASSERT_TRUE(line) << run_->err();
  const auto moved = ShellUrl::parse(*line);
  EXPECT_NE(moved.port, url_.port);
  EXPECT_EQ(read(kept), moved.port + "\n");
  EXPECT_TRUE(ShellSocket(moved, moved.token, "http://127.0.0.1:" + moved.port).connected);
}

}  // namespace
