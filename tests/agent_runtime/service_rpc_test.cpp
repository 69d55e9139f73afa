// The pure rules of official RPC: the command line written to the agent, the
// success check, the thinking levels and the chat session id rule.
#include <gtest/gtest.h>

#include "agent_runtime/rpc.hpp"
#include "agent_runtime/service.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::service {
namespace {

using nlohmann::json;

// The caller's parameters are merged into the command, but "type" and "id" are set by
// official_command whatever the caller passes.
TEST(OfficialRpcTest, CommandLineKeepsParametersButOwnsTypeAndId) {
  auto line = rpc::encode_official_command(official_command("get_available_models", json::object()));
  ASSERT_TRUE(line);
  // The id is the command name, a hyphen and a 36-character UUID. The prefix stops right before
  // the UUID, so skipping prefix.size() + 36 bytes lands on the id's closing quote. The rest must
  // then match to the final newline, which ends the command for the agent.
  const std::string prefix = R"({"id":"get_available_models-)";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  const auto uuid = line->substr(prefix.size(), 36);
  EXPECT_TRUE(util::is_uuid_v4(uuid)) << uuid;
  EXPECT_EQ(line->substr(prefix.size() + 36), R"(","type":"get_available_models"})" "\n");

  auto replaced = official_command("set_thinking_level", {{"level", "off"}, {"type", "x"}, {"id", "y"}});
  EXPECT_EQ(replaced["type"], "set_thinking_level");
  EXPECT_EQ(replaced["level"], "off");
  EXPECT_TRUE(replaced["id"].get<std::string>().starts_with("set_thinking_level-"));
  // The same command built twice gets two ids, so answers to repeated commands can be told apart.
  EXPECT_NE(replaced["id"], official_command("set_thinking_level", json::object())["id"]);
  // Parameters that are not an object are dropped rather than refused, which leaves just the type
  // and the id: two members.
  for (const json& params : {json(nullptr), json("text"), json::array({1})})
    EXPECT_EQ(official_command("get_state", params).size(), 2u) << params;
}

TEST(OfficialRpcTest, OnlyATrueSuccessPasses) {
  struct Case {
    json answer;
    std::string error;  // empty: passes
  };
  // Success must be the JSON boolean true, so the string "true" is a refusal. The message names
  // the command only if it is a string, which 7 is not, and it leaves out the agent's own error
  // text.
  const std::vector<Case> cases = {
      {{{"success", true}}, ""},
      {{{"success", false}, {"command", "get_available_models"}, {"error", "secret detail"}},
       "Pi rejected official RPC command: get_available_models"},
      {{{"success", "true"}, {"command", "get_state"}}, "Pi rejected official RPC command: get_state"},
      {{{"command", 7}}, "Pi rejected official RPC command"},
      {json("not an object"), "Pi rejected official RPC command"},
  };
  for (const auto& c : cases) {
    auto checked = ensure_rpc_success(c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.answer;
    } else {
      ASSERT_FALSE(checked) << c.answer;
      EXPECT_EQ(checked.error().kind(), OrvaneError::Kind::RuntimeUnavailable);
      EXPECT_EQ(checked.error().detail(), c.error);
    }
  }
}

TEST(OfficialRpcTest, ThinkingLevelsAreExact) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"off", "off"},   {"disabled", "off"}, {"minimal", "minimal"}, {"low", "low"},
      {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"},     {"max", "max"}};
  // A refused level becomes "?", which matches no expected value, so it shows up as a plain
  // mismatch.
  for (const auto& [given, sent] : accepted) EXPECT_EQ(normalize_thinking_level(given).value_or("?"), sent) << given;
  // Matching is by exact bytes: case is not folded, blanks are not trimmed, and "disabled" has no
  // sibling alias "none".
  for (const std::string given : {"Off", "HIGH", "", " low", "none"}) {
    auto refused = normalize_thinking_level(given);
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().detail(), "unsupported Pi thinking level");
  }
}

TEST(SessionIdTest, LengthInBytesAndBlankness) {
  std::string three_byte_43;
  // 43 characters of 3 bytes make 129 bytes, one over the limit of 128, so a check that counted
  // characters would wrongly let this id through.
  for (int i = 0; i < 43; ++i) three_byte_43 += "\xe4\xb8\xad";
  // Outer spaces are allowed as long as something else is there, as in " a b ". An id made of
  // blanks alone is refused, and blanks are not limited to ASCII ones.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(128, 'a'), true},  {std::string(129, 'a'), false}, {three_byte_43, false},
      {" a b ", true},                {"   ", false},                   {"\xe3\x80\x80\t", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) {
    auto checked = validate_session_id(id);
    EXPECT_EQ(checked.has_value(), ok) << id.size();
    if (!checked) {
      EXPECT_EQ(checked.error().detail(), "invalid chat session id");
    }
  }
}

}  // namespace
}  // namespace orvane::agent_runtime::service
