// Every command of the table, through the real binary and one page session,
// with arguments that cannot be right: not an object, values of no type a
// parameter can have (a 120-deep nesting, a text over every bound), ids and
// names holding a NUL, and extra keys beside such values. Each call is
// answered with a refusal within a generous wall bound (a hang detector, not
// a speed goal), the session stays, and the process lives on.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "ipc/command_table.hpp"
#include "support/binary_runner.hpp"
#include "support/shell_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAnswerBound = 1s;

json nested(int depth) {
  json value = json::array();
  for (int i = 1; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

std::vector<std::string_view> page_keys(std::string_view declared) {
  std::vector<std::string_view> keys;
  while (!declared.empty()) {
    const auto comma = declared.find(',');
    keys.push_back(declared.substr(0, comma));
    declared = comma == std::string_view::npos ? std::string_view() : declared.substr(comma + 1);
  }
  return keys;
}

bool names_an_id_or_name(std::string_view key) {
  for (std::string_view end : {"Id", "Ids", "Name", "Names"})
    if (key.ends_with(end)) return true;
  return key == "id" || key == "ids" || key == "name" || key == "names";
}

// The wrong calls of one command.
std::vector<json> wrong_arguments(const orvane::ipc::CommandEntry& entry) {
  std::vector<json> cases = {nullptr, json::array(), "x", -1, nested(120)};
  const json huge = std::string(256 << 10, 'c');  // over every bound of a page text
  for (auto key : page_keys(entry.page_args)) {
    const std::string k(key);
    cases.push_back({{k, nested(120)}});
    cases.push_back({{k, huge}});
    cases.push_back({{k, nested(120)}, {"unexpectedKey", nested(40)}});
    if (names_an_id_or_name(key)) {
      cases.push_back({{k, std::string("a\0b", 3)}});
      cases.push_back({{k, json::array({std::string("a\0b", 3)})}});
    }
  }
  return cases;
}

TEST(ArgumentProbeTest, EveryCommandRefusesWrongArgumentsAtOnceAndTheSessionStays) {
  const fs::path dir = orvane::testing::unique_temp_dir("probe");
  {
    orvane::testing::BinaryRun run(dir, {}, orvane::testing::headless_env(dir));
    auto url = orvane::testing::shell_url(run);
    ASSERT_TRUE(url) << run.err();
    orvane::testing::ShellSocket page(*url, url->token, url->origin());
    ASSERT_TRUE(page.connected);
    // Start-up done: every service is in place before the probe begins.
    ASSERT_EQ(page.invoke(1, "get_settings")["kind"], "resolve");

    int next_id = 100;
    std::size_t calls = 0;
    std::vector<std::string> slow, accepted;
    for (const auto& entry : orvane::ipc::command_table()) {
      std::map<int, std::pair<Clock::time_point, std::string>> pending;
      for (auto& args : wrong_arguments(entry)) {
        const int id = next_id++;
        const std::string shown = args.dump().substr(0, 60);
        page.write(json{{"kind", "invoke"}, {"id", id}, {"cmd", entry.name}, {"args", std::move(args)}}.dump());
        pending.emplace(id, std::pair{Clock::now(), shown});
        ++calls;
      }
      // Answers arrive in any order; events in between are skipped.
      while (!pending.empty()) {
        json message;
        try {
          message = page.read_within(5s);
        } catch (const std::exception& e) {
          for (const auto& [id, call] : pending) slow.push_back(std::string(entry.name) + " " + call.second + " (no answer)");
          break;
        }
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) continue;
        auto it = pending.find(message["id"].get<int>());
        if (it == pending.end()) continue;
        const auto took = Clock::now() - it->second.first;
        const std::string call = std::string(entry.name) + " " + it->second.second;
        if (took > kAnswerBound)
          slow.push_back(call + " (" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                         " ms)");
        if (message["kind"] != "reject") accepted.push_back(call);
        pending.erase(it);
      }
      if (!slow.empty() && slow.back().ends_with("(no answer)")) break;
    }
    EXPECT_GT(calls, 1500u) << "the probe reached too few commands";
    EXPECT_TRUE(slow.empty()) << ::testing::PrintToString(slow);
    EXPECT_TRUE(accepted.empty()) << "wrong arguments taken: " << ::testing::PrintToString(accepted);
    // The same session still answers, and the process still runs.
    EXPECT_EQ(page.invoke(2, "get_app_info")["kind"], "resolve");
    EXPECT_FALSE(run.wait(50ms).has_value()) << "the application ended: " << run.err();
  }
  fs::remove_all(dir);
}

}  // namespace
