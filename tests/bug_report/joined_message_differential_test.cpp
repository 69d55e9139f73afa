// The joined message of a log event is redacted again only near where its
// pieces meet. These tests generate many events and texts from fragments that
// trigger every diagnostic rule, cut across pieces, and check the stored
// message against a second full pass of the public sanitiser over the join.
#include <gtest/gtest.h>

#include <random>

#include "bug_report/message_visitor.hpp"
#include "bug_report/sanitize.hpp"
#include "io/redaction.hpp"

namespace bug_report = orvane::bug_report;
namespace logging = orvane::logging;
namespace redaction = orvane::io::redaction;

namespace {

// Pieces of secrets, ids, numbers, paths and addresses, plus the rules' own
// markers and separators, so that joins can complete, extend or break matches.
const std::vector<std::string> kJoinFragments = {
    "token", "password", "authorization", "refresh_token", "secret", "cookie", "session", "code", "llm_api_key",
    "=", "==", ":", "\"", "\":\"", "\" : \"", "\"token\"", "\"token\":\"", "?", "&", "#", "?token=", "&code=",
    "Bearer", "Bearer ", "bearer ", "abcdefghijklmnop", "eyJhbGciOiJI", ".", "eyJzdWIiOiIx", "SflKxwRJSMeKKF2QT4",
    "alice", "@", "example", ".com", "a.b", "x@y", "12345", "67890", "138", "1234567890", "13812345678", "+86",
    "+", "(", ")", "-", "_", " ", "  ", "\t", "\n", "\r", "/home", "/tmp", "/alice", "/usr/bin", "tmp/", "C:",
    "c:/", "D:\\", "\\", "\\\\", "\\\\server\\share", "http", "https://", "http://", "://", "user:pw@host",
    "api.example.com", "sk-", "sk-live0123456789", "live", "[", "]", ",", "'", "|", "<", ">", "[REDACTED]",
    "[REDACTED_PHONE]", "[REDACTED_USER_DATA]", "...[TRUNCATED]", "\xC2\xA0", "\xC3\xA9", "\xEF\xBC\x91",
    "\xD9\xA3", "\xE2\x84\xAA", "\xC5\xBF", "\xE3\x80\x80", "word", "a", "Z", "0", "9",
};

const std::vector<std::string> kFieldNames = {"message", "note", "x", "path_hint", "token", "url_part", "header",
                                              "rest", "a", "", "call", "n", "key=v", "sk", "id"};

class FragmentSource {
 public:
  explicit FragmentSource(std::uint32_t seed) : random_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string text() {
    std::string out;
    const std::size_t parts = below(8);
    for (std::size_t i = 0; i < parts; ++i) {
      const auto& fragment = kJoinFragments[below(kJoinFragments.size())];
      // Now and then a long run, so that matches reach far across a join.
      const std::size_t times = below(25) == 0 ? 1 + below(300) : 1;
      for (std::size_t t = 0; t < times; ++t) out += fragment;
    }
    return out;
  }

 private:
  std::mt19937 random_;
};

struct GeneratedEvent {
  std::string message;
  std::vector<std::string> names;
  std::vector<std::string> texts;
  std::vector<logging::Field> fields;
};

GeneratedEvent generated_event(FragmentSource& source) {
  GeneratedEvent event;
  event.message = source.below(4) == 0 ? std::string() : source.text();
  const std::size_t count = source.below(6);
  event.names.reserve(count);
  event.texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    event.names.push_back(kFieldNames[source.below(kFieldNames.size())]);
    switch (source.below(8)) {
      case 0: event.texts.push_back("1b4e28ba-2d2a-4b4f-9c1d-0e4f5c6a7b8c"); break;
      case 1: event.texts.push_back("12345678-1234-4123-8123-123456789012"); break;
      default: event.texts.push_back(source.text());
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    switch (source.below(10)) {
      case 0: event.fields.emplace_back(event.names[i], static_cast<std::int64_t>(source.below(1000))); break;
      case 1: event.fields.emplace_back(event.names[i], 0.5); break;
      case 2: event.fields.emplace_back(event.names[i], nullptr); break;
      default: event.fields.emplace_back(event.names[i], std::string_view(event.texts[i]));
    }
  }
  return event;
}

// The message as a full second pass over the joined fields gives it.
std::string two_pass_message(const logging::Event& event) {
  bug_report::MessageVisitor visitor;
  visitor.visit(event);
  return bug_report::sanitize_diagnostic_text(bug_report::trim_white_space(visitor.message()));
}

}  // namespace

TEST(JoinedMessageDifferentialTest, StoredMessageEqualsAFullSecondPass) {
  FragmentSource source(20260518);
  for (int i = 0; i < 20'000; ++i) {
    auto generated = generated_event(source);
    logging::Event event{logging::Level::Info, "orvane::test", generated.message, generated.fields, {}};
    const std::string expected = two_pass_message(event);
    ASSERT_EQ(bug_report::take_sanitised_event(event).message, expected) << "event " << i;
  }
}

TEST(JoinedMessageDifferentialTest, EventsNearTheCapEqualAFullSecondPass) {
  FragmentSource source(7);
  const std::string filler(15'950, 'w');
  for (int i = 0; i < 300; ++i) {
    auto generated = generated_event(source);
    // One long field puts the joins (or a field's own cap) near the cap.
    generated.texts.push_back(filler.substr(0, 15'900 + source.below(120)) + source.text());
    generated.fields.emplace_back("note", std::string_view(generated.texts.back()));
    generated.texts.push_back(source.text());
    generated.fields.emplace_back("message", std::string_view(generated.texts.back()));
    logging::Event event{logging::Level::Info, "orvane::test", generated.message, generated.fields, {}};
    const std::string expected = two_pass_message(event);
    ASSERT_EQ(bug_report::take_sanitised_event(event).message, expected) << "event " << i;
  }
}

// Rules outputs joined by arbitrary text, pieces also touching one another.
TEST(JoinedMessageDifferentialTest, SettledPiecesJoinedByAnyTextEqualAFullPass) {
  FragmentSource source(99);
  for (int i = 0; i < 20'000; ++i) {
    std::string joined;
    std::vector<redaction::Span> settled;
    const std::size_t pieces = 1 + source.below(5);
    for (std::size_t p = 0; p < pieces; ++p) {
      if (source.below(3) != 0) joined += source.text();
      std::string piece = redaction::apply_text_rules(redaction::diagnostic_rules(), source.text());
      if (!piece.empty()) settled.push_back({joined.size(), joined.size() + piece.size()});
      joined += piece;
    }
    if (source.below(2) == 0) joined += source.text();
    ASSERT_EQ(redaction::apply_diagnostic_rules_around(joined, settled),
              redaction::apply_text_rules(redaction::diagnostic_rules(), joined))
        << "text " << i << ": " << joined;
  }
}
