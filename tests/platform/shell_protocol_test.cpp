// The messages both shells send to the page: an event whose payload was
// written as text beforehand is byte for byte the message of the same payload
// as a tree, so the page cannot tell the two paths apart.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/shell_protocol.hpp"

namespace orvane::platform {
namespace {

using nlohmann::ordered_json;

// The shells' own writer gives nlohmann's text of every kind of value, broken
// UTF-8 replaced as nlohmann replaces it.
TEST(ShellProtocolTest, ValuesAreWrittenAsNlohmannWritesThem) {
  const auto binary = ordered_json::binary({1, 2, 3}, 7);
  const std::vector<std::pair<const char*, ordered_json>> cases = {
      {"scalars", ordered_json::array({nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e300, 3.0, 0.1})},
      {"not finite", ordered_json::array({std::numeric_limits<double>::infinity(), std::nan("")})},
      {"escapes", "\"\\/\b\f\n\r\t\x01\x1f\x7f"},
      {"unicode", "\xe4\xb8\xad \xf0\x9f\x98\x80 \xc3\xa9"},
      {"broken utf-8", ordered_json::array({"a\xff", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98", "x\x80y"})},
      {"containers", {{"z", ordered_json::array()}, {"a", ordered_json::object()}, {"k\"\n\xff", {{"n", {1, {2}}}}}}},
      {"binary", binary},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    std::string text = "<";
    shell_protocol::append_json(text, value);
    EXPECT_EQ(text, "<" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::string sorted;
    shell_protocol::append_json(sorted, nlohmann::json(value));
    EXPECT_EQ(sorted, nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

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
