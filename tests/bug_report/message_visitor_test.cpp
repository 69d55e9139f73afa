// The message both storing log layers keep: each field sanitised, then the
// joined text sanitised again as a whole. The cases are events whose parts
// only become a secret, a key, a path or a number once they are joined, and
// events near the length cap; their stored texts are pinned as they are.
#include <gtest/gtest.h>

#include "bug_report/message_visitor.hpp"
#include "support/text.hpp"

using orvane::testing::repeated;

namespace bug_report = orvane::bug_report;
namespace logging = orvane::logging;

namespace {

// One event and the exact text expected to be stored for it. The order of fields matters, because
// they are joined after the message in that order.
struct StoredMessageCase {
  std::string name;
  std::string message;
  std::vector<logging::Field> fields;
  std::string stored;
};

// Builds the event from copies of the case's text and fields and returns the sanitised message.
// Level and target are the same for each case, so they play no part in the differences.
std::string stored_message(const StoredMessageCase& c) {
  logging::Event event{logging::Level::Info, "orvane::test", c.message, c.fields, {}};
  return bug_report::take_sanitised_event(event).message;
}

// A field called message is joined by its value alone, other fields as name=value. So "call 12345"
// and a message field "67890 now" meet as "call 12345 67890 now", and the second pass finds a
// phone number that neither half showed.
std::vector<StoredMessageCase> stored_message_cases() {
  // The prefix "message=long note=" takes 18 characters, so 15,982 of these letters fill the
  // stored text to 16,000 before the truncation marker; the token field after them is cut off.
  const std::string run_of_a(15'990, 'a');
  // 3,190 times five characters is 15,950. With the 18 of the prefix and the 21 of "call 12345
  // 67890 done" the joined text is 15,989 long, just under 16,000, so the number is redacted and
  // nothing is cut.
  const std::string words = repeated("word ", 3'190);
  return {
      {"sensitive fields keep only their names", "login", {{"token", "abc"}, {"password", "p"}},
       "message=login token=[REDACTED] password=[REDACTED]"},
      {"an assignment split by a field name", "x", {{"note", "api token"}, {"value", "=abc123 later"}},
       "message=x note=api token value==abc123 later"},
      {"a bearer word and its value in two fields", "calling", {{"header", "Bearer"}, {"rest", "abcdefghijklmnop"}},
       "message=calling header=Bearer [REDACTED]=abcdefghijklmnop"},
      {"a key prefix at the end of a field", "k", {{"a", "uses sk"}, {"message", "-live0123456789"}},
       "message=k a=uses sk -live0123456789"},
      {"a phone number's digits in two fields", "call 12345", {{"message", "67890 now"}},
       "message=call [REDACTED_PHONE] now"},
      {"a path ends its field", "wrote", {{"where", "/home/alice/out.txt"}, {"n", "two words"}},
       "message=wrote where=[REDACTED_PATH] n=two words"},
      {"a path only after the joining", "x", {{"dir", "tmp/cache"}, {"path_hint", "/tmp"}},
       "message=x dir=tmp/cache path_hint=[REDACTED_PATH]"},
      {"a json secret split across fields", "j", {{"a", "{\"token\":"}, {"b", "\"v\"}"}},
       "message=j a={\"token\": b=\"v\"}"},
      {"an email split across fields", "m", {{"user", "alice"}, {"message", "@example.com"}},
       "message=m user=alice @example.com"},
      {"a query secret", "q", {{"url_part", "?token=abc&x=1"}, {"session", "s1"}},
       "message=q url_part=?token=[REDACTED]&x=1 session=s1"},
      {"jwt pieces in two fields", "t", {{"a", "eyJhbGciOiJI.eyJzdWIiOiIx"}, {"message", ".SflKxwRJSMeKKF2QT4"}},
       "message=t a=eyJhbGciOiJI.eyJzdWIiOiIx .SflKxwRJSMeKKF2QT4"},
      {"an id kept whole, a number beside it redacted", "id",
       {{"run_id", "1b4e28ba-2d2a-4b4f-9c1d-0e4f5c6a7b8c"}, {"n", "13812345678"}},
       "message=id run_id=1b4e28ba-2d2a-4b4f-9c1d-0e4f5c6a7b8c n=[REDACTED_PHONE]"},
      {"broken text repaired", "b\xff", {{"v", "x\xfe"}}, "message=b\xEF\xBF\xBD v=x\xEF\xBF\xBD"},
      {"a long field capped once joined", "long", {{"note", run_of_a}, {"token", "t"}},
       "message=long note=" + run_of_a.substr(0, 15'982) + "...[TRUNCATED]"},
      {"a phone number joined just inside the cap", "long", {{"note", words + "call 12345"}, {"message", "67890 done"}},
       "message=long note=" + words + "call [REDACTED_PHONE] done"},
  };
}

}  // namespace

TEST(StoredLogMessageTest, JoinedPartsAreRedactedAsToday) {
  for (const auto& c : stored_message_cases()) {
    // Names the case in a failure; EXPECT lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_message(c), c.stored);
  }
}
