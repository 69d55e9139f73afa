// The messages both shells send to the page: an event whose payload was
// written as text beforehand is byte for byte the message of the same payload
// as a tree, so the page cannot tell the two paths apart.
#include <gtest/gtest.h>

#include "platform/shell_protocol.hpp"

namespace orvane::platform {
namespace {

using nlohmann::ordered_json;

TEST(ShellProtocolTest, AnEventOfWrittenTextIsTheMessageOfItsTree) {
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"agent:event", {{"b", 1}, {"a", "x\"y\n\xe4\xb8\xad"}, {"c", nullptr}}},
      {"say \"hi\"", ordered_json::array({1.5, -2, true, ordered_json::object()})},
      {"empty", nullptr},
  };
  for (const auto& [event, payload] : cases) {
    SCOPED_TRACE(event);
    EXPECT_EQ(shell_protocol::event_message_text(event, payload.dump()), shell_protocol::event_message(event, payload));
  }
  EXPECT_EQ(shell_protocol::event_message_text("agent:event", R"({"a":1})"),
            R"({"kind":"event","event":"agent:event","payload":{"a":1}})");
}

}  // namespace
}  // namespace orvane::platform
