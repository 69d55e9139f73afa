/*
 * Checks the line protocol spoken with the agent process, in both directions. The codec tests turn
 * typed and raw JSON commands into bytes and compare the exact text, or the error's kind and
 * wording, while a further test feeds names straight to the secret screen. The decoder tests push
 * chunks of bytes into an LfJsonDecoder and look at the frames that come back and at how many
 * bytes stay buffered for the next push. No state is shared between the tests, so they can run in
 * any order.
 */
#include "agent_runtime/rpc.hpp"

#include <gtest/gtest.h>

#include "agent_runtime/bridge.hpp"

namespace orvane::agent_runtime::rpc {
namespace {

using nlohmann::json;

// The line feed inside the message must leave as the two characters \n, because a raw one would
// end the frame early. The single raw line feed is the terminator.
TEST(AgentRpcCodec, TypedCommandsEncodeInKeyOrderWithOneLineFeed) {
  auto prompt = encode_command(PiRpcCommand::prompt("r1", "hi\nthere"));
  ASSERT_TRUE(prompt) << prompt.error().display();
  EXPECT_EQ(*prompt, "{\"id\":\"r1\",\"message\":\"hi\\nthere\",\"type\":\"prompt\"}\n");
  auto abort = encode_command(PiRpcCommand::abort("a1"));
  ASSERT_TRUE(abort);
  EXPECT_EQ(*abort, "{\"id\":\"a1\",\"type\":\"abort\"}\n");
  auto plain = encode_command(PiRpcCommand::prompt("r1", "hi"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\"id\":\"r1\",\"message\":\"hi\",\"type\":\"prompt\"}\n");

  // A blank id is refused like an empty one, so a check of the length alone would not do.
  for (std::string blank : {"", "  \t"}) {
    auto refused = encode_command(PiRpcCommand::get_state(blank));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), OrvaneError::Kind::Validation);
    EXPECT_EQ(refused.error().detail(), "official Pi RPC command requires non-empty id");
  }
}

// Members are put in unsorted and come out sorted by key. The nested password and the top-level
// x-api-key both pass unchanged: the first is not at the top level, the second is no whole match
// for a screened name.
TEST(AgentRpcCodec, OfficialCommandsAreCheckedAndKeepEveryMember) {
  json built = json::object();
  built["type"] = "set_model";
  built["id"] = "set_model-1";
  built["provider"] = "openai";
  built["modelId"] = "m";
  built["nested"] = {{"password", "p"}};
  built["x-api-key"] = "k";
  auto line = encode_official_command(built);
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_EQ(*line,
            "{\"id\":\"set_model-1\",\"modelId\":\"m\",\"nested\":{\"password\":\"p\"},\"provider\":\"openai\","
            "\"type\":\"set_model\",\"x-api-key\":\"k\"}\n");

  struct Case {
    json command;
    OrvaneError::Kind kind;
    std::string message;
  };
  // An empty object lacks both members and is reported for its type, so type is checked before id.
  // With two forbidden names the error gives ACCESS_TOKEN, which sorts before Set-Cookie.
  const std::vector<Case> cases = {
      {json::array(), OrvaneError::Kind::Validation, "official Pi RPC command must be a JSON object"},
      {"text", OrvaneError::Kind::Validation, "official Pi RPC command must be a JSON object"},
      {json::object(), OrvaneError::Kind::Validation, "official Pi RPC command requires non-empty type"},
      {{{"type", " "}, {"id", "1"}}, OrvaneError::Kind::Validation, "official Pi RPC command requires non-empty type"},
      {{{"type", "x"}, {"id", 1}}, OrvaneError::Kind::Validation, "official Pi RPC command requires non-empty id"},
      {{{"type", "x"}, {"id", "1"}, {"apiKey", "k"}}, OrvaneError::Kind::SecurityViolation,
       "host bridge protocol envelope contains forbidden secret field: apiKey"},
      {{{"type", "x"}, {"id", "1"}, {"ACCESS_TOKEN", "k"}, {"Set-Cookie", "c"}}, OrvaneError::Kind::SecurityViolation,
       "host bridge protocol envelope contains forbidden secret field: ACCESS_TOKEN"},
  };
  for (const auto& c : cases) {
    auto refused = encode_official_command(c.command);
    ASSERT_FALSE(refused) << c.command.dump();
    EXPECT_EQ(refused.error().kind(), c.kind) << c.command.dump();
    EXPECT_EQ(refused.error().detail(), c.message) << c.command.dump();
  }
}

// Case, separators and non-ASCII bytes do not count, so API-Key equals api_key. The rest must
// match as a whole: x-api-key has an extra x, and tokens an extra s.
TEST(AgentRpcCodec, SecretScreenMatchesWholeNormalisedNames) {
  for (const char* refused : {"api_key", "API-Key", "Set-Cookie", "access_token", "client_secret", "Authorization",
                              "token", "credentials", "pass\xC3\xA9word", "__a_u_t_h_o_r_i_z_a_t_i_o_n__"})
    EXPECT_TRUE(bridge::is_secret_field_name(refused)) << refused;
  for (const char* passed : {"x-api-key", "tokens", "secretRef", "passwordHint", "type", "authorizationauthorization"})
    EXPECT_FALSE(bridge::is_secret_field_name(passed)) << passed;
  EXPECT_TRUE(bridge::reject_secret_fields(json::array({{{"password", 1}}})));
}

TEST(AgentRpcDecoder, SplitsLinesKeepsTheHalfLineAndSkipsEmptyOnes) {
  LfJsonDecoder decoder(kMaxFrameBytes);
  // Five lines and a half: the empty line and the one holding just a carriage return give no
  // frame, so two frames remain and the 8 bytes of the unfinished object wait.
  auto frames = decoder.push("{\"type\":\"a\"}\r\n\n\r\n[1,2]\n{\"type\":");
  ASSERT_TRUE(frames) << frames.error().display();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0], json({{"type", "a"}}));
  EXPECT_EQ((*frames)[1], json::array({1, 2}));
  EXPECT_EQ(decoder.buffered(), std::string_view("{\"type\":").size());
  // Completes the buffered half. The bare 7 shows that a frame may be any JSON value.
  auto rest = decoder.push("\"b\"}  \n7\n");
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0], json({{"type", "b"}}));
  EXPECT_EQ((*rest)[1], json(7));
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(AgentRpcDecoder, LimitCountsTheLineWithoutItsLineFeed) {
  const std::size_t limit = kMaxFrameBytes;
  // Two quotes and limit - 2 letters make exactly limit bytes; the refused line below has one
  // letter more.
  std::string exact = "\"" + std::string(limit - 2, 'a') + "\"";
  LfJsonDecoder decoder(limit);
  auto one = decoder.push(exact + "\n");
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->size(), 1u);

  LfJsonDecoder over(limit);
  auto refused = over.push("\"" + std::string(limit - 1, 'a') + "\"\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), OrvaneError::Kind::Validation);
  EXPECT_EQ(refused.error().detail(), "agent runtime RPC frame exceeds size limit");
  EXPECT_EQ(over.buffered(), 0u);

  // An incomplete line fails as soon as it grows past the limit.
  LfJsonDecoder growing(16);
  // 13 bytes fit the limit of 16; the next 4 make 17, and the refusal empties the buffer although
  // no line feed came.
  ASSERT_TRUE(growing.push("{\"a\":\"0123456"));
  auto grown = growing.push("789\"");
  ASSERT_FALSE(grown);
  EXPECT_EQ(growing.buffered(), 0u);
}

// Where a good line comes first, its frame is lost too: push returns either all frames or an
// error. The bad lines hold two values, plain text, a byte that is not UTF-8 and a forbidden name.
TEST(AgentRpcDecoder, BadLinesFailTheWholePush) {
  struct Case {
    std::string bytes;
    OrvaneError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"{\"type\":\"ok\"}\n{\"a\":1}{\"b\":2}\n", OrvaneError::Kind::Serialization},
      {"{\"type\":\"ok\"}\nnot json\n", OrvaneError::Kind::Serialization},
      {"\"\xFF\"\n", OrvaneError::Kind::Serialization},
      {"{\"type\":\"ok\"}\n{\"password\":\"p\"}\n", OrvaneError::Kind::SecurityViolation},
  };
  for (const auto& c : cases) {
    LfJsonDecoder decoder(kMaxFrameBytes);
    auto frames = decoder.push(c.bytes);
    ASSERT_FALSE(frames) << c.bytes;
    EXPECT_EQ(frames.error().kind(), c.kind) << c.bytes;
  }
}

}  // namespace
}  // namespace orvane::agent_runtime::rpc
