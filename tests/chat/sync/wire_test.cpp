// The cloud's chat snapshot as read from its body: both lists required, a
// null list refused before either list is read, records as objects or arrays.
#include <gtest/gtest.h>

#include "chat/sync/wire.hpp"

namespace orvane::chat::sync {
namespace {

// Passes response bodies to the snapshot reader and reduces each result to one string, either the
// two list lengths or the error detail. One table can then cover both successes and refusals. Many
// rows hold more than one fault or an odd shape, so the expected text also fixes which fault is
// reported first.
TEST(RemoteSnapshotTest, ReadsBothListsAndNamesTheFirstFault) {
  const std::string session = R"({"id":"s","created_at":"c","updated_at":"u"})";
  const std::string message = R"({"id":"m","session_id":"s","role":"user","content":"c","created_at":"t"})";
  struct Case {
    std::string body;
    std::string outcome;  // "sessions/messages" counts, or the error text
  };
  // Row order does not matter, but the faults inside a body do. With `[{"id":1}]` as sessions and
  // null as messages, the null list is named, not the bad record. `{"messages":null}` likewise
  // reports the null before the missing `sessions`. A repeated `sessions` key whose second value
  // is null is refused as well. A record in array form gives its fields by position, as in
  // `["m","s","user","c","t"]` for id, session, role, content and creation time.
  const std::vector<Case> cases = {
      {"not json", "error decoding response body: not JSON"},
      {"5", "invalid type: integer `5`, expected struct RemoteSnapshot"},
      {"{}", "missing field `sessions`"},
      {R"({"sessions":[]})", "missing field `messages`"},
      {R"({"sessions":[],"messages":[]})", "0/0"},
      {R"({"sessions":null,"messages":[]})", "invalid type: expected a sequence for `sessions`"},
      {R"({"sessions":[],"messages":null})", "invalid type: expected a sequence for `messages`"},
      {R"({"sessions":[{"id":1}],"messages":null})", "invalid type: expected a sequence for `messages`"},
      {R"({"messages":null})", "invalid type: expected a sequence for `messages`"},
      {R"({"sessions":{},"messages":[]})", "invalid type: expected a sequence for `sessions`"},
      {R"({"sessions":[)" + session + R"(],"messages":[)" + message + R"(],"extra":1})", "1/1"},
      {"[[],[]]", "0/0"},
      {"[[]]", "invalid length 1, expected struct RemoteSnapshot with 2 elements"},
      {"[[],[],[]]", "invalid length 3, expected struct RemoteSnapshot with 2 elements"},
      {"[null,[]]", "invalid type: expected a sequence for `sessions`"},
      {R"({"sessions":[{"id":"s"}],"messages":[]})", "missing field `created_at`"},
      {R"({"sessions":[],"messages":[["m","s","user","c","t"]]})", "0/1"},
      {R"({"sessions":[],"messages":[{"id":"m"}]})", "missing field `session_id`"},
      {R"({"sessions":[],"messages":[)" + message + R"(,{"id":"n"}]})", "missing field `session_id`"},
      {R"({"sessions":[],"sessions":null,"messages":[]})", "invalid type: expected a sequence for `sessions`"},
  };
  for (const auto& c : cases) {
    auto read = read_remote_snapshot(c.body);
    // One session and one message give "1/1", which cannot be confused with an error text, so a
    // wrong success and a wrong refusal both show up in the same comparison.
    const std::string outcome =
        read ? std::to_string(read->sessions.size()) + "/" + std::to_string(read->messages.size())
             : read.error().detail();
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace orvane::chat::sync
