// The control server over a real unix socket: start checks and permissions,
// shutdown, line framing and its limits, the connection cap and the proof
// deadline, and the entry checks every request passes before its method runs.
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "agent_runtime/control_test_support.hpp"
#include "support/eventually.hpp"

namespace {

using namespace orvane::agent_runtime::testing;
using orvane::OrvaneError;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky, so a result compares
// directly with 0700 or 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(ControlServerTest, StartMakesAMissingDirectoryPrivateAndTheSocketOwnerOnly) {
  auto& server = start();
  // start() picks the directory "ctl0" for the first server and nothing in the fixture creates it,
  // so this mode is the server's own doing.
  EXPECT_EQ(mode_of(server.socket_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(server.socket_path()), 0600u);
  auto client = connect();
  EXPECT_EQ(client.request("tool.list")["ok"], true);
}

TEST_F(ControlServerTest, StartRefusesADirectoryThatIsNotPrivateOrNotReal) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  const Case cases[] = {
      {"0755", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0755); }},
      {"1777", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 01777); }},
      {"link to a 0700 directory",
       [this](const fs::path& d) {
         // The target is a real 0700 directory, so the link alone must cause the refusal. A check
         // that followed links would accept this case.
         fs::create_directory(dir.path() / "real");
         ::chmod((dir.path() / "real").c_str(), 0700);
         fs::create_directory_symlink(dir.path() / "real", d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the row's index, giving "case-0", "case-1" and "case-2". Each row
    // arranges a path of its own and meets nothing left by an earlier one.
    const auto sub = std::string("case-") + std::to_string(&c - cases);
    c.arrange(dir.path() / sub);
    auto started = try_start(config(sub), dependencies());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), OrvaneError::Kind::SecurityViolation);
    EXPECT_EQ(started.error().detail(), "unix control socket directory must already be private (0700)");
  }
}

TEST_F(ControlServerTest, StartReplacesAStaleSocketFileInAPrivateDirectory) {
  // Must be the name start() gives its first server: "ctl" followed by the size of the still empty
  // `servers`, which is 0.
  const auto d = dir.path() / "ctl0";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0700);
  // A plain file, not a socket, sits at the very path the server has to bind. The temporary stream
  // closes at the end of this statement, so the file is complete before the start.
  std::ofstream(d / "control.sock") << "stale";
  auto& server = start();
  EXPECT_EQ(mode_of(server.socket_path()), 0600u);
  auto client = connect();
  EXPECT_EQ(client.request("tool.list")["ok"], true);
  // A folder that was there before stays after the server.
  ASSERT_TRUE(run(server.shutdown()).has_value());
  EXPECT_FALSE(fs::exists(d / "control.sock"));
  EXPECT_TRUE(fs::is_directory(d));
}

TEST_F(ControlServerTest, StartChecksTheTokenAndTheLimits) {
  // The last two members have defaults, so a row names them only when it tests them. Each refused
  // row has one bad value, which ties the expected message to that value: 31 token bytes fail
  // where 32 pass.
  struct Case {
    std::size_t token_bytes;
    std::size_t frame_limit;
    std::optional<OrvaneError::Kind> kind;
    std::string message;
    std::chrono::milliseconds proof_deadline = cs::kDefaultProofDeadline;
    std::size_t max_connections = cs::kDefaultMaxConnections;
  };
  const Case cases[] = {
      {31, cs::kDefaultMaxFrameBytes, OrvaneError::Kind::SecurityViolation, "agent control capability token is too short"},
      {32, 0, OrvaneError::Kind::Validation, "agent control frame limit must be positive"},
      {32, cs::kDefaultMaxFrameBytes, OrvaneError::Kind::Validation, "agent control proof deadline must be positive",
       std::chrono::milliseconds(0)},
      {32, cs::kDefaultMaxFrameBytes, OrvaneError::Kind::Validation, "agent control connection limit must be positive",
       cs::kDefaultProofDeadline, 0},
      {32, cs::kDefaultMaxFrameBytes, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto cfg = config("limits-" + std::to_string(&c - cases));
    cfg.capability_token = std::string(c.token_bytes, 'a');
    cfg.max_frame_bytes = c.frame_limit;
    cfg.proof_deadline = c.proof_deadline;
    cfg.max_connections = c.max_connections;
    auto started = try_start(cfg, dependencies());
    // A row without a kind is the accepted one. Its server never enters `servers`, so TearDown
    // would not stop it and it is shut down here.
    if (!c.kind) {
      ASSERT_TRUE(started.has_value()) << started.error().display();
      EXPECT_TRUE(run(started->shutdown()).has_value());
      continue;
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), *c.kind);
    EXPECT_EQ(started.error().detail(), c.message);
  }
  auto no_parent = config();
  // A bare file name has an empty parent path, so there is no directory whose privacy could be
  // checked.
  no_parent.endpoint.path = "control.sock";
  auto started = try_start(no_parent, dependencies());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().detail(), "unix control socket requires a parent directory");
}

TEST_F(ControlServerTest, AfterShutdownNewConnectsFailButOpenConnectionsAreServed) {
  auto& server = start();
  auto open = connect();
  // Answered once, so the server has taken the connection before it shuts down.
  ASSERT_EQ(open.request("tool.list")["ok"], true);
  // Copied before the shutdown, because the checks below need the path once the socket is gone.
  auto path = server.socket_path();
  ASSERT_TRUE(run(server.shutdown()).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path()));  // made for the socket, gone with it
  EXPECT_FALSE(ControlClient::connect(path, token).has_value());
  EXPECT_EQ(open.request("tool.list")["ok"], true);
  EXPECT_EQ(open.request("tool.catalog")["ok"], true);
}

TEST_F(ControlServerTest, DroppingTheServerStopsItAndEndsItsLeases) {
  auto& server = start();
  auto client = connect();
  Json route = {{"providerId", "openai"}, {"accountId", "a1"}};
  ASSERT_EQ(client.request("credential.modify.begin", route)["ok"], true);
  // A copy, as `server` refers into `servers` and dangles after the clear below.
  auto path = server.socket_path();
  // Destroys the server without calling shutdown(). Nothing here can be awaited, so the removal of
  // the socket file is polled for instead of checked once.
  servers.clear();
  EXPECT_TRUE(orvane::testing::eventually([&] { return !fs::exists(path); }));
  EXPECT_FALSE(ControlClient::connect(path, token).has_value());
  // The lease ended with the server: the route is free for another one.
  start();
  // With `servers` emptied, the new server is again number 0 in "ctl0", so connect() reaches it.
  // The first client is still open on its side, so the route did not come free by that client
  // hanging up.
  auto other = connect();
  EXPECT_EQ(other.request("credential.modify.begin", route)["ok"], true);
}

// A "tool.list" request line of exactly `bytes` bytes before its line feed.
std::string request_of_size(const ControlClient& client, std::size_t bytes) {
  // An empty string as params leaves a pair of quotes that can be filled to reach the wanted size.
  std::string line = client.line("tool.list", Json(""));
  line.pop_back();
  // If the bare line were already longer, the unsigned subtraction below would wrap to a huge
  // count.
  EXPECT_LE(line.size(), bytes);
  // The text `"params":"` is 10 characters long, so the padding lands between the two quotes. An
  // 'x' needs no escape and adds exactly one byte: a bare line of 120 bytes asked to be 1000 gets
  // 880 of them.
  line.insert(line.find(R"("params":"")") + 10, std::string(bytes - line.size(), 'x'));
  return line;
}

TEST_F(ControlServerTest, AFrameOfExactlyTheLimitIsAnsweredAndOneByteMoreClosesTheConnection) {
  start();
  auto client = connect();
  auto exact = request_of_size(client, cs::kDefaultMaxFrameBytes);
  ASSERT_EQ(exact.size(), cs::kDefaultMaxFrameBytes);
  // The line feed is added on top of the exact size, so it does not count towards the limit.
  ASSERT_TRUE(client.send_raw(exact + "\n"));
  EXPECT_EQ(client.answer()["ok"], true);

  // The carriage return counts towards the limit.
  ASSERT_TRUE(client.send_raw(request_of_size(client, cs::kDefaultMaxFrameBytes - 1) + "\r\n"));
  EXPECT_EQ(client.answer()["ok"], true);

  // Comes last on this client, because passing the limit costs it the connection.
  ASSERT_TRUE(client.send_raw(request_of_size(client, cs::kDefaultMaxFrameBytes + 1) + "\n"));
  EXPECT_TRUE(client.closed_without_answer());

  // Without any line feed the connection is closed once the limit is passed.
  auto endless = connect();
  // The result is not checked: the server may close while the bytes are still being sent, and the
  // send may then fail.
  endless.send_raw(std::string(cs::kDefaultMaxFrameBytes + 8192, 'x'));
  EXPECT_TRUE(endless.closed_without_answer());
}

TEST_F(ControlServerTest, LinesEndWithLineFeedOrCarriageReturnLineFeedAndEmptyLinesGetNoAnswer) {
  start();
  auto client = connect();
  auto crlf = client.line("tool.list", Json(nullptr), "crlf");
  // Puts the carriage return before the line feed that ends the line.
  crlf.insert(crlf.size() - 1, "\r");
  // An empty line, a line with only a carriage return and two requests go out in one write. The
  // first answer must already be "crlf", so an answer to either empty line would show at once.
  ASSERT_TRUE(client.send_raw("\n\r\n" + crlf + client.line("tool.list", Json(nullptr), "lf")));
  EXPECT_EQ(client.answer()["id"], "crlf");
  EXPECT_EQ(client.answer()["id"], "lf");
  // After both answers a short wait shows that no further one follows.
  EXPECT_FALSE(client.read_line(std::chrono::milliseconds(200)).has_value());
}

TEST_F(ControlServerTest, HalfALineThenCloseGetsNoAnswerAndFreesTheConnectionsLeases) {
  start();
  Json route = {{"providerId", "openai"}, {"accountId", "a1"}};
  {
    auto client = connect();
    ASSERT_EQ(client.request("credential.modify.begin", route)["ok"], true);
    auto other = connect();
    // The refusal proves that the lease is held and exclusive. Without it, the later success on
    // the same route would not show that anything had been freed.
    EXPECT_EQ(other.request("credential.modify.begin", route)["error"], "invalid_request");
    auto half = client.line("tool.list");
    // Half the line carries no line feed, so the server sees a frame begin but not end.
    ASSERT_TRUE(client.send_raw(half.substr(0, half.size() / 2)));
    client.close();
  }
  auto later = connect();
  Json begun;
  // The server notices the close in its own time, so the route is asked for again every 10 ms.
  // After 200 refusals, at least two seconds, the check below fails.
  for (int i = 0; i < 200; ++i) {
    begun = later.request("credential.modify.begin", route);
    if (begun["ok"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(begun["ok"], true);
}

// A frame begun must end within the deadline: half of one is not held for
// ever, while a connection quiet between frames stays open.
TEST_F(ControlServerTest, AHalfSentFrameIsClosedAtItsDeadlineAndAQuietConnectionStays) {
  auto c = config();
  c.frame_deadline = std::chrono::milliseconds(200);
  // start() takes no configuration, so the server is started by hand and put into `servers`, where
  // connect() finds it as number 0 and TearDown stops it.
  auto started = try_start(std::move(c), dependencies());
  ASSERT_TRUE(started) << started.error().display();
  servers.push_back(std::move(*started));
  auto quiet = connect();
  ASSERT_EQ(quiet.request("tool.list")["ok"], true);
  auto half = connect();
  // Both connections pass a whole request first. The close below then comes from the frame
  // deadline and not from the proof deadline.
  ASSERT_EQ(half.request("tool.list")["ok"], true);
  const auto line = half.line("tool.list");
  ASSERT_TRUE(half.send_raw(line.substr(0, line.size() / 2)));
  EXPECT_TRUE(half.closed_without_answer()) << "a half-sent frame holds its connection";
  // Well past the deadline without a byte, then a whole frame: answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(quiet.request("tool.list")["ok"], true);
}

// Until a connection's first request passes the token and version checks it
// has the proof deadline and gives its place up at the cap; afterwards it
// stays however long it is quiet and whoever else comes.
class ControlServerCapTest : public ControlServerTest {
 protected:
  // Starts the server with the two limits under test and hands it to `servers`, so that connect()
  // and TearDown treat it like one from start().
  cs::ControlServer& start_with(std::chrono::milliseconds proof_deadline, std::size_t max_connections) {
    auto c = config();
    c.proof_deadline = proof_deadline;
    c.max_connections = max_connections;
    auto started = try_start(std::move(c), dependencies());
    EXPECT_TRUE(started) << started.error().display();
    servers.push_back(std::move(*started));
    return servers.back();
  }
};

TEST_F(ControlServerCapTest, AThousandSilentConnectionsLeaveAProvenClientAnsweredAndANewcomerGetsIn) {
  // The usual cap; a proof deadline longer than the test, so that only making
  // room closes a silent one.
  start_with(std::chrono::seconds(60), cs::kDefaultMaxConnections);
  auto proven = connect();
  ASSERT_EQ(proven.request("tool.list")["ok"], true);
  std::vector<ControlClient> silent;
  silent.reserve(1000);
  for (int i = 0; i < 1000; ++i) silent.push_back(connect());
  // connect() records a failure without ending the test, so this check stops it before the results
  // below are read.
  ASSERT_FALSE(HasFailure()) << "the silent ones could not all connect";

  EXPECT_EQ(proven.request("tool.list")["ok"], true);
  auto newcomer = connect();
  EXPECT_EQ(newcomer.request("tool.list")["ok"], true) << "the newcomer was not let in";
  EXPECT_EQ(proven.request("tool.catalog")["ok"], true);
  // Connections were opened in order, so the front one is the oldest. With the proven client and
  // the newcomer there are 1002 in all; a default cap of 1002 or more would leave room for
  // everyone and fail this check.
  EXPECT_TRUE(silent.front().closed_without_answer()) << "the oldest silent one kept its place";
  // Once per time the cap is reached, not once per connection that gave way.
  EXPECT_EQ(logs->with_message("Agent 控制连接已达上限，最早未验证的连接让位").size(), 1u);
}

TEST_F(ControlServerCapTest, AtTheCapTheOldestUnprovenGivesWayAndProvenOnesKeepTheirPlaces) {
  // A proof deadline longer than the test: only making room closes a silent one.
  start_with(std::chrono::seconds(60), 3);
  auto proven = connect();
  ASSERT_EQ(proven.request("tool.list")["ok"], true);
  auto first_silent = connect();
  auto second_silent = connect();
  // The proven client and the two silent ones fill the three places, so this fourth connection
  // forces a choice. Its answered request also shows that the server has already made room when
  // the next checks run.
  auto newcomer = connect();
  EXPECT_EQ(newcomer.request("tool.list")["ok"], true) << "the newcomer was not let in";
  EXPECT_TRUE(first_silent.closed_without_answer()) << "the oldest silent one kept its place";
  // This connection should stay open, so the whole wait is spent on every passing run and is kept
  // short.
  EXPECT_FALSE(second_silent.closed_without_answer(std::chrono::milliseconds(100))) << "a younger one was closed";
  EXPECT_EQ(proven.request("tool.list")["ok"], true) << "the idle proven one was closed for another";

  // All three places proven: a newcomer is turned away, nobody gives way.
  ASSERT_EQ(second_silent.request("tool.list")["ok"], true);
  auto turned_away = connect();
  EXPECT_TRUE(turned_away.closed_without_answer()) << "a proven connection gave its place up";
  // The list holds pointers so that the loop uses the clients themselves and not copies.
  for (auto* client : {&proven, &second_silent, &newcomer}) EXPECT_EQ(client->request("tool.list")["ok"], true);
}

TEST_F(ControlServerCapTest, OnlyARequestPastTheTokenAndVersionChecksSparesAConnectionItsProofDeadline) {
  start_with(std::chrono::milliseconds(300), cs::kDefaultMaxConnections);
  Json request = {{"id", "7"}, {"protocolVersion", 1}, {"capabilityToken", token}, {"method", "tool.list"}};
  // Changes a copy, so each row differs from the valid request in one field only.
  auto changed = [&](const char* key, Json value) {
    Json r = request;
    r[key] = std::move(value);
    return r.dump() + "\n";
  };
  struct Case {
    const char* name;
    std::string first_line;  // empty: sends nothing
    const char* answer;      // the error the first line is answered with; nullptr: ok
    bool proves;
  };
  const Case cases[] = {
      {"silent", "", nullptr, false},
      {"not a request", "{not json\n", "invalid_request", false},
      {"blank id", changed("id", " "), "unauthorized", false},
      {"wrong token", changed("capabilityToken", token + "x"), "unauthorized", false},
      {"other version", changed("protocolVersion", 2), "unsupported_protocol_version", false},
      {"method refused", changed("method", "credential.read"), "invalid_request", true},
      {"answered", request.dump() + "\n", nullptr, true},
  };
  std::vector<ControlClient> clients;
  // All first lines go out before any result is awaited, so the deadlines run side by side. The
  // silent row still gets its connection before the `continue`, which keeps `clients[i]` matched
  // to `cases[i]`.
  for (const auto& c : cases) {
    clients.push_back(connect());
    if (c.first_line.empty()) continue;
    ASSERT_TRUE(clients.back().send_raw(c.first_line)) << c.name;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto& client = clients[i];
    if (!c.first_line.empty()) {
      auto answer = client.answer();
      ASSERT_FALSE(answer.is_discarded());
      EXPECT_EQ(answer["ok"], c.answer == nullptr);
      if (c.answer) {
        EXPECT_EQ(answer["error"], c.answer);
      }
    }
    // Being proven does not depend on a good answer: "method refused" is answered with an error,
    // yet its token and version passed, so it is spared.
    if (!c.proves) {
      EXPECT_TRUE(client.closed_without_answer()) << "held past its proof deadline";
      continue;
    }
    // 800 ms is well past the 300 ms deadline, so a connection still under it would have been
    // closed by now.
    EXPECT_FALSE(client.closed_without_answer(std::chrono::milliseconds(800))) << "a proven one was held to it";
    EXPECT_EQ(client.request("tool.list")["ok"], true);
  }
}

TEST_F(ControlServerTest, EntryChecksComeBeforeTheMethodInTheirOrder) {
  start();
  auto client = connect();
  auto with = [&](Json request) { return request.dump() + "\n"; };
  Json good = {{"id", "7"}, {"protocolVersion", 1}, {"capabilityToken", token}, {"method", "tool.list"}};
  auto changed = [&](const char* key, Json value) {
    Json r = good;
    r[key] = std::move(value);
    return with(r);
  };
  struct Case {
    std::string line;
    std::string answer;
  };
  // The echoed id shows how far a request came: it is empty when the request could not be read and
  // the sender's own once it could. Version -1 is unreadable, while 2 is read and then refused.
  // The row with both a wrong token and version 2 gets "unauthorized", so the token is checked
  // before the version. The doubled id is raw text because a Json object keeps one value per key.
  const Case cases[] = {
      {changed("id", "  "), R"({"id":"  ","ok":false,"error":"unauthorized"})"},
      {changed("capabilityToken", token + "x"), R"({"id":"7","ok":false,"error":"unauthorized"})"},
      {with({{"id", "7"}, {"protocolVersion", 2}, {"capabilityToken", "wrong"}, {"method", "tool.list"}}),
       R"({"id":"7","ok":false,"error":"unauthorized"})"},
      {changed("protocolVersion", 2), R"({"id":"7","ok":false,"error":"unsupported_protocol_version"})"},
      {changed("extra", 1), R"({"id":"","ok":false,"error":"invalid_request"})"},
      {R"({"id":"7","id":"8","protocolVersion":1,"capabilityToken":")" + token + R"(","method":"tool.list"})" "\n",
       R"({"id":"","ok":false,"error":"invalid_request"})"},
      {changed("protocolVersion", -1), R"({"id":"","ok":false,"error":"invalid_request"})"},
      {"{not json\n", R"({"id":"","ok":false,"error":"invalid_request"})"},
      {changed("method", "Tool.list"), R"({"id":"7","ok":false,"error":"invalid_request"})"},
      {changed("method", "credential.read"), R"({"id":"7","ok":false,"error":"invalid_request"})"},
      {with(good), R"({"id":"7","ok":true,"result":{"tools":[]}})"},
  };
  // The rows share one connection, so each refusal must also leave it open for the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(client.send_raw(c.line));
    // Compares the raw line, which pins the order of the fields and the absence of extra ones.
    EXPECT_EQ(client.read_line(), c.answer);
  }
}

TEST_F(ControlServerTest, AFailedMethodIsLoggedWithItsCategoryAndCodeButNotItsText) {
  start();
  auto client = connect();
  ASSERT_EQ(client.request("credential.read")["error"], "invalid_request");
  ASSERT_EQ(client.request("Tool.list")["error"], "invalid_request");
  Json bad_token = {{"id", "1"}, {"protocolVersion", 1}, {"capabilityToken", "x"}, {"method", "tool.list"}};
  client.send_raw(bad_token.dump() + "\n");
  ASSERT_EQ(client.answer()["error"], "unauthorized");

  auto warnings = logs->with_message("Agent 控制请求失败");
  // Three requests failed but only two are logged under this message, since the one with the bad
  // token never reached a method. Must be fatal, because the entries are indexed below.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].text("operation"), "agent.control.request");
  EXPECT_EQ(warnings[0].text("method"), "credential.read");
  // Both failures have the public code "invalid_request"; the category is what tells them apart in
  // the log.
  EXPECT_EQ(warnings[0].text("error_category"), "serialization");
  EXPECT_EQ(warnings[0].text("public_code"), "invalid_request");
  EXPECT_EQ(warnings[1].text("method"), "Tool.list");
  EXPECT_EQ(warnings[1].text("error_category"), "invalidInput");
  for (const auto& w : warnings) {
    // The four fields are operation, method, error_category and public_code. A fifth, which might
    // carry the error's text, fails here.
    EXPECT_EQ(w.fields.size(), 4u);
    for (const auto& [name, value] : w.fields) {
      EXPECT_EQ(orvane::logging::field_text(value).find("unsupported control method"), std::string::npos);
      EXPECT_EQ(orvane::logging::field_text(value).find("missing field"), std::string::npos);
    }
  }
}

TEST_F(ControlServerTest, RequestsOfOneConnectionAreAnsweredInOrder) {
  start();
  auto client = connect();
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += client.line("tool.list", Json(nullptr), std::to_string(i));
  // All twenty requests are sent before the first answer is read, so the server has a backlog that
  // it could answer out of order.
  ASSERT_TRUE(client.send_raw(lines));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.answer()["id"], std::to_string(i));
}

}  // namespace
