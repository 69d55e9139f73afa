/*
 * Checks how a frame's type string is sorted into a category, and how a whole frame becomes an
 * event envelope or an error. The first test calls category_of directly; the others go through
 * map_pi_event, which returns a result that must be tested before its envelope or error is read.
 * The tests share no state, so their order does not matter.
 */
#include "agent_runtime/event.hpp"

#include <gtest/gtest.h>

#include "util/time.hpp"

namespace orvane::agent_runtime::event {
namespace {

using nlohmann::json;

TEST(AgentEventMapping, CategoriesByPrefix) {
  using C = AgentEventCategory;
  // The near misses fix the matching rules: "tool_" is enough for Tool but "tool" is not,
  // "entry_appended" counts only as the full name, and "my_agent_end" shows that a prefix must
  // stand at the very start.
  const std::vector<std::pair<std::string, C>> cases = {
      {"agent_start", C::Agent},          {"agent_settled", C::Agent},
      {"message_update", C::Message},     {"tool_", C::Tool},
      {"tool_execution_end", C::Tool},    {"compaction_start", C::Compaction},
      {"retry_x", C::Retry},              {"auto_retry_start", C::Retry},
      {"summarization_retry_scheduled", C::Retry}, {"queue_update", C::Queue},
      {"session_info", C::Session},       {"thinking_level_changed", C::Session},
      {"entry_appended", C::Session},     {"entry_appended_x", C::Other},
      {"turn_end", C::Other},             {"extension_ui_request", C::Other},
      {" agent_end", C::Other},           {"tool", C::Other},
      {"my_agent_end", C::Other},
  };
  for (const auto& [type, category] : cases) EXPECT_EQ(category_of(type), category) << type;
}

TEST(AgentEventMapping, EnvelopeCarriesTheFrameAndItsStamps) {
  // The leading space must survive into event_type untrimmed, which is why this frame lands in
  // Other and not Agent.
  json frame = {{"type", " agent_end"}, {"toolCallId", "c1"}};
  const std::string now = util::now_rfc3339_offset();
  auto envelope = map_pi_event(frame, "e-1", "chat-1", "bootstrap", 1, now);
  ASSERT_TRUE(envelope) << envelope.error().display();
  EXPECT_EQ(envelope->event_id, "e-1");
  EXPECT_EQ(envelope->session_id, "chat-1");
  EXPECT_EQ(envelope->run_id, "bootstrap");
  EXPECT_EQ(envelope->source, "pi");
  EXPECT_EQ(envelope->event_type, " agent_end");
  EXPECT_EQ(envelope->category, AgentEventCategory::Other);
  EXPECT_EQ(envelope->payload, frame);
  EXPECT_EQ(envelope->sequence, 1u);
  EXPECT_EQ(envelope->schema_version, 1u);
  EXPECT_TRUE(envelope->emitted_at.ends_with("+00:00")) << envelope->emitted_at;
  EXPECT_TRUE(util::parse_rfc3339(envelope->emitted_at));
}

TEST(AgentEventMapping, RefusesFramesWithoutTypeOrWithSecrets) {
  // A type of only blanks is refused like an absent one, although blanks before other text are
  // accepted.
  for (const json& frame : {json(nullptr), json::array(), json({{"type", nullptr}}), json({{"type", 3}}),
                            json({{"type", "  "}}), json({{"kind", "x"}})}) {
    auto refused = map_pi_event(frame, "e", "s", "r", 1, "t");
    ASSERT_FALSE(refused) << frame.dump();
    EXPECT_EQ(refused.error().detail(), "agent runtime event is missing string type");
  }
  // The type is valid here, so the "token" key alone causes the refusal.
  auto secret = map_pi_event({{"type", "x"}, {"token", "t"}}, "e", "s", "r", 1, "t");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind(), OrvaneError::Kind::SecurityViolation);
}

}  // namespace
}  // namespace orvane::agent_runtime::event
