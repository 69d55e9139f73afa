/*
 * Checks how sensitive content is taken out of texts and JSON values and how it is put back. The
 * text rules are run over tables of inputs and expected results, including near misses that must
 * stay unchanged. The redactor tests apply a policy of field paths and strategies, then use the
 * restore map from that result to turn placeholders back into the original values. They also read
 * the log events through a capturing layer installed for each test. The last tests call the
 * restore, placeholder and hash functions directly, with OpenSSL as the reference for the hash.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cmath>
#include <regex>

#include "io/redaction.hpp"
#include "logging/logger.hpp"

namespace redaction = orvane::io::redaction;
namespace logging = orvane::logging;
using nlohmann::json;

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// Takes any callable from text to text, so both rule sets share it. EXPECT lets the remaining
// cases run after a failure, and the input is printed to tell them apart.
void expect_all(const std::vector<TextCase>& cases, auto&& redact) {
  for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << "input: " << c.input;
}

struct CapturedEvent {
  logging::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Copies the message and turns each field value into text, so the events can still be read after
// the logging call has returned.
class CaptureLayer final : public logging::Layer {
 public:
  void on_event(const logging::Event& event) override {
    CapturedEvent captured{event.level, std::string(event.message), {}};
    for (const auto& f : event.fields) captured.fields.emplace_back(f.name, logging::field_text(f.value));
    events.push_back(std::move(captured));
  }
  std::vector<CapturedEvent> events;
};

// The logger is shared by the whole process. Set-up puts a fresh capture in place, and tear-down
// installs an empty list of layers so that later tests do not log into this one.
class RedactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<CaptureLayer>();
    // The completion event is logged at Info, so a stricter filter would hide it from the event
    // counts below.
    logging::install(logging::Filter::parse_or_default("info"), {capture_});
  }
  void TearDown() override { logging::install(logging::Filter::parse_or_default("info"), {}); }

  redaction::DefaultRedactor redactor_;
  std::shared_ptr<CaptureLayer> capture_;
};

}  // namespace

TEST(SensitiveTextTest, EightRules) {
  // Several cases mark a limit. A bearer value needs 12 characters, and a bare run of letters
  // becomes a token at 40 but not at 39. In the quoted cases the opening quote goes with the value
  // while the closing one stays. The key keeps its own spelling, but its separator becomes a plain
  // equals sign.
  expect_all(
      {
          {"token: abc", "token=[REDACTED]"},
          {"API-KEY = 'xyz' rest", "API-KEY=[REDACTED]' rest"},
          {"Password=\"s3cr3t\"", "Password=[REDACTED]\""},
          {"apikey:abc", "apikey=[REDACTED]"},
          {"bearer abcdefghijk", "bearer abcdefghijk"},  // 11 characters are not enough
          {"BEARER abcdefghijkl", "Bearer [REDACTED]"},
          {"mail a.b+c@example.co now", "mail [REDACTED_EMAIL] now"},
          {"/Users/alice/project/x", "/Users/[REDACTED_USER]/project/x"},
          {"cd /home/alice/src", "cd /home/[REDACTED_USER]/src"},
          {R"(C:\Users\bob\doc.txt)", R"(C:\Users\[REDACTED_USER]\doc.txt)"},
          {"id 11010519491231002X ok", "id [REDACTED_ID] ok"},
          {"id 110105194912310021", "id [REDACTED_ID]"},
          {"电话13812345678", "电话13812345678"},  // no word boundary after a Chinese character
          {"电话 13812345678", "电话 [REDACTED_PHONE]"},
          {"n 12812345678", "n 12812345678"},
          {std::string(40, 'a'), "[REDACTED_TOKEN]"},
          {std::string(39, 'a'), std::string(39, 'a')},
          {"token=" + std::string(50, 'x'), "token=[REDACTED]"},  // rule 1 runs before rule 8
      },
      redaction::redact_sensitive_text);
}

TEST(DiagnosticRulesTest, TwelveRules) {
  // Six ten-letter segments are taken three at a time and give two JWT marks, while the
  // five-letter "short" cannot be part of one. The Unix path rule runs on across spaces, so "and
  // more" disappears too, but it stops at a bracket. Unlike in the eight rules above, a lower-case
  // "bearer" is not matched here.
  expect_all(
      {
          {"Mail Foo.Bar@Example.COM", "Mail [REDACTED_EMAIL]"},
          {R"({"password": "hunter2","x":1})", R"({"password":"[REDACTED]","x":1})"},
          {"Authorization=abc def", "Authorization=[REDACTED] def"},
          {"retry ?code=xyz&state=1", "retry ?code=[REDACTED]&state=1"},
          {"Bearer abc.def-ghi", "Bearer [REDACTED]"},
          {"bearer abc", "bearer abc"},
          {"jwt eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSM!", "jwt [REDACTED_JWT]!"},
          {"xx-eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSM", "[REDACTED_JWT]"},
          {"AAAAAAAAAA.BBBBBBBBBB.CCCCCCCCCC.DDDDDDDDDD.EEEEEEEEEE.FFFFFFFFFF", "[REDACTED_JWT].[REDACTED_JWT]"},
          {"short.AAAAAAAAAA.BBBBBBBBBB.CCCCCCCCCC", "short.[REDACTED_JWT]"},
          {"key sk-abc_123-x.", "key sk-[REDACTED]."},
          {"see https://example.com/a?token=abc&x=1 now", "see [REDACTED_URL] now"},
          {"open /home/alice/file.txt and more", "open [REDACTED_PATH]"},
          {"/tmp", "[REDACTED_PATH]"},
          {"(/var/log] tail", "([REDACTED_PATH]] tail"},
          {"at /users/x", "at /users/x"},  // the Unix rule is case-sensitive
          {"at c:\\Program Files\\x.exe' more", "at [REDACTED_PATH]' more"},
          {"share \\\\server\\dir|x", "share [REDACTED_PATH]|x"},
          {"call +1 (415) 555-2671 today", "call [REDACTED_PHONE] today"},
          {"order 12345678 ok", "order 12345678 ok"},  // eight digits are not a phone number
      },
      [](const std::string& text) {
        return redaction::apply_text_rules(redaction::diagnostic_rules(), text);
      });
}

TEST(TextRulesTest, ScanStoppedByTheMatchLimitFailsClosed) {
  // Nested repeats can split a run of a's in exponentially many ways, and the final b makes every
  // split fail. The scan therefore reaches the limit of 10,000 long before it could finish.
  auto regex = orvane::util::Regex::compile(R"((a+)+$)", {.match_limit = 10'000});
  ASSERT_TRUE(regex);
  // Made while the regex is still here, since the next step moves it into the rule.
  auto replacement = regex->replacement("#");
  std::vector<redaction::TextRule> rules;
  rules.push_back({"runaway", std::move(*regex), std::move(replacement)});
  // The whole text is replaced, including "secret " in front of the run. A scan that did not
  // finish cannot tell which parts are harmless, so none of the text is returned.
  EXPECT_EQ(redaction::apply_text_rules(rules, "secret " + std::string(40, 'a') + "b"), "[REDACTED]");
}

TEST(DiagnosticRulesTest, CompiledOnceAndShared) {
  EXPECT_EQ(redaction::diagnostic_rules().size(), 12u);
  // Equal data pointers show that the second call returns the same list and does not compile the
  // rules again.
  EXPECT_EQ(redaction::diagnostic_rules().data(), redaction::diagnostic_rules().data());
  EXPECT_EQ(redaction::diagnostic_rules()[11].name, "international phone regex");
}

TEST_F(RedactorTest, PseudonymsAreNumberedAcrossRulesAndRestore) {
  json input = {{"name", "Alice"}, {"profile", {{"city", "Paris"}}}, {"note", "keep"}};
  // Both rules use the prefix "p" and draw on one counter, so the second field gets 002. A
  // separate count for each rule would give both fields 001 and make them impossible to tell apart
  // on restoring.
  redaction::RedactionPolicy policy{"test",
                                    {{"name", redaction::Pseudonymize{"p"}}, {"profile.city", redaction::Pseudonymize{"p"}}}};
  auto out = redactor_.redact(input, policy);
  EXPECT_EQ(out.data["name"], "__OVXT_p_001__");
  EXPECT_EQ(out.data["profile"]["city"], "__OVXT_p_002__");
  EXPECT_EQ(out.fields_redacted, 2u);
  EXPECT_EQ(out.strategy_counts.at("pseudonymize"), 2u);
  EXPECT_EQ(input["name"], "Alice");  // the input is not changed

  // Placeholders are restored inside a longer text and inside an array, while the number passes
  // through as it is.
  json answer = {{"text", "__OVXT_p_001__ lives in __OVXT_p_002__"}, {"n", 3}, {"list", {"__OVXT_p_001__"}}};
  auto restored = redactor_.restore(answer, out.restore_map);
  EXPECT_EQ(restored["text"], "Alice lives in Paris");
  EXPECT_EQ(restored["list"][0], "Alice");
  EXPECT_EQ(restored["n"], 3);
  EXPECT_EQ(redactor_.compare(input, out).size(), 2u);
}

TEST_F(RedactorTest, StrategiesOnStringsAndNumbers) {
  json input = {{"a", "abcdef"}, {"b", "abcd"},  {"c", "数据脱敏测试"}, {"d", "secret"},
                {"e", 100},      {"f", 12345}, {"g", 42},         {"h", "42"}, {"i", 0.5}};
  // Mask takes how many characters to keep at the start and at the end. "abcdef" with 2 and 2
  // becomes "ab**ef", and "abcd" has nothing left between to hide. The count goes by characters,
  // not bytes: six Chinese characters with 1 and 1 kept show four dots.
  redaction::RedactionPolicy policy{"test",
                                    {
                                        {"a", redaction::Mask{2, 2, U'*'}},
                                        {"b", redaction::Mask{2, 2, U'*'}},
                                        {"c", redaction::Mask{1, 1, U'●'}},
                                        {"d", redaction::Remove{}},
                                        {"e", redaction::NumericPerturb{0.1}},
                                        {"f", redaction::Mask{1, 1, U'#'}},
                                        {"g", redaction::Hash{}},
                                        {"h", redaction::Hash{}},
                                        {"i", redaction::Remove{}},
                                        {"missing", redaction::Hash{}},
                                    }};
  auto out = redactor_.redact(input, policy);
  EXPECT_EQ(out.data["a"], "ab**ef");
  EXPECT_EQ(out.data["b"], "abcd");
  EXPECT_EQ(out.data["c"], "数●●●●试");
  EXPECT_EQ(out.data["d"], "[REDACTED]");
  ASSERT_TRUE(out.data["e"].is_number_float());
  double perturbed = out.data["e"].get<double>();
  // A factor of 0.1 moves 100 by at most 10 either way, giving 90 to 110.
  EXPECT_GE(perturbed, 90.0);
  EXPECT_LE(perturbed, 110.0);
  // Holds only if the result was rounded to two decimals, since 100 times it must then be a whole
  // number.
  EXPECT_DOUBLE_EQ(perturbed * 100, std::round(perturbed * 100));
  EXPECT_EQ(redactor_.redact(input, policy).data["e"], out.data["e"]);  // the same every time
  EXPECT_EQ(out.data["f"], "1###5");  // a result that is not a number becomes a string
  // A number is hashed as its shortest text.
  EXPECT_EQ(out.data["g"], out.data["h"]);
  EXPECT_TRUE(std::regex_match(out.data["g"].get<std::string>(), std::regex("HASH_[0-9a-f]{16}")));
  EXPECT_EQ(out.data["i"], "[REDACTED]");
  // Nine of the ten rules found a field. Field b counts although its text did not change, which is
  // why mask stands at 4: a, b, c and f.
  EXPECT_EQ(out.fields_redacted, 9u);
  EXPECT_EQ(out.strategy_counts.at("hash"), 2u);  // the missing field adds 0
  EXPECT_EQ(out.strategy_counts.at("mask"), 4u);
  EXPECT_EQ(out.strategy_counts.at("remove"), 2u);
  EXPECT_EQ(out.strategy_counts.at("numeric_perturb"), 1u);
  // Of several texts that gave "[REDACTED]", only the last one can be restored.
  EXPECT_EQ(out.restore_map.at("[REDACTED]"), "0.5");
}

TEST_F(RedactorTest, PathsThatDoNotResolveRedactNothing) {
  json input = {{"a", "text"}, {"b", {{"c", {{"d", "deep"}}}}}, {"n", nullptr}, {"arr", {"x"}}};
  // Four ways to miss: a step below a string, a path of three levels, a null value and an array.
  // Each leaves its field as it was.
  redaction::RedactionPolicy policy{"test",
                                    {{"a.x", redaction::Remove{}},
                                     {"b.c.d", redaction::Remove{}},
                                     {"n", redaction::Remove{}},
                                     {"arr", redaction::Remove{}}}};
  auto out = redactor_.redact(input, policy);
  EXPECT_EQ(out.data, input);
  EXPECT_EQ(out.fields_redacted, 0u);
  // The strategy is still listed, with a count of 0, because the policy names it.
  EXPECT_EQ(out.strategy_counts.at("remove"), 0u);
  // Only the three-level path gives a warning; the other misses are silent. The second event is
  // the usual completion message.
  ASSERT_EQ(capture_->events.size(), 2u);
  EXPECT_EQ(capture_->events[0].level, logging::Level::Warn);
  EXPECT_EQ(capture_->events[0].message, "暂不支持超过两层的字段路径脱敏");
  EXPECT_EQ(capture_->events[0].fields[0], (std::pair<std::string, std::string>{"path", "b.c.d"}));
  EXPECT_EQ(capture_->events[1].message, "数据脱敏完成");
}

TEST_F(RedactorTest, PassthroughPolicyCopiesAndStillLogs) {
  json input = {{"prompt", "hello"}, {"n", 1}};
  auto out = redactor_.redact(input, redaction::RedactionPolicy::passthrough());
  EXPECT_EQ(out.data, input);
  EXPECT_TRUE(out.restore_map.empty());
  // With no rules there are no strategies to list, so the map is empty, unlike the zero entry of a
  // policy whose paths miss.
  EXPECT_TRUE(out.strategy_counts.empty());
  EXPECT_EQ(out.fields_redacted, 0u);
  EXPECT_TRUE(redactor_.compare(input, out).empty());
  ASSERT_EQ(capture_->events.size(), 1u);
  EXPECT_EQ(capture_->events[0].level, logging::Level::Info);
  EXPECT_EQ(capture_->events[0].fields[0], (std::pair<std::string, std::string>{"fields_redacted", "0"}));
}

TEST(RestoreTest, LongerKeysFirstAndNamesKept) {
  // In "ABCAB" the longer key goes first: ABC gives 2 and the remaining AB gives 1, so "21".
  // Starting with AB would give "1C1". The empty key must be skipped, as an empty text matches at
  // every position.
  redaction::RestoreMap map{{"AB", "1"}, {"ABC", "2"}, {"", "never"}};
  json value = {{"AB", "ABCAB"}, {"x", {true, nullptr, 1.5}}};
  json restored = redaction::restore_value(value, map);
  // The member is still found under "AB": only values are restored, not the names of members.
  EXPECT_EQ(restored["AB"], "21");
  EXPECT_EQ(restored["x"], value["x"]);
  EXPECT_EQ(redaction::restore_value("ABC", {}), "ABC");
}

TEST(RestoreTest, PlaceholdersGrowPastThreeDigits) {
  redaction::RestoreMap map;
  // The caller owns the counter, and it is raised before use, so 998 gives 999 first. Three digits
  // are a minimum width and not a limit: the next placeholder is 1000, not a number cut short or
  // started over.
  std::uint32_t counter = 998;
  EXPECT_EQ(redaction::apply_strategy("a", redaction::Pseudonymize{"q"}, map, counter), "__OVXT_q_999__");
  EXPECT_EQ(redaction::apply_strategy("b", redaction::Pseudonymize{"q"}, map, counter), "__OVXT_q_1000__");
  EXPECT_EQ(map.at("__OVXT_q_1000__"), "b");
}

// OpenSSL computes the expected value independently, so an error in siphash13 is not simply
// repeated in the test.
TEST(HashStrategyTest, SipHash13MatchesOpenSsl) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  // The lengths 0, 1, 7 and 8 lie around the eight-byte word that SipHash reads at a time, and the
  // last text spans several words. Its final byte is not valid UTF-8, so the hash has to work on
  // raw bytes.
  for (std::string text : {"", "a", "abcdefg", "abcdefgh", "数据脱敏 with more than sixteen bytes\xff"}) {
    unsigned char key[16] = {};
    // OpenSSL defaults to 2 and 4 rounds, so the 1 and 3 of SipHash-1-3 must be set explicitly.
    unsigned int c_rounds = 1, d_rounds = 3;
    // Asks for the 64-bit result; OpenSSL would otherwise produce 16 bytes.
    std::size_t size = 8;
    // The parameters hold pointers to the variables above, which must therefore live until
    // EVP_MAC_init has read them.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char out[8];
    std::size_t out_size = 0;
    EVP_MAC_final(ctx, out, &out_size, sizeof out);
    EVP_MAC_CTX_free(ctx);
    std::uint64_t expected = 0;
    // SipHash writes its result with the lowest byte first. Going from out[7] down to out[0]
    // leaves out[0] lowest, so bytes 01 02 followed by zeros give 0x0201 on any machine.
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[i];
    EXPECT_EQ(redaction::siphash13(text), expected) << text;
  }
  // One fetched algorithm serves every text, while each context is freed within its own round.
  EVP_MAC_free(mac);
}
