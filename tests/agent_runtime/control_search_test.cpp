// The pure parts of the control server: search terms and scores, descriptor
// checks, intent tokens and their similarity, endpoints, tokens and the
// constant-time comparison.
#include <sys/stat.h>

#include <cstdlib>

#include "agent_runtime/control_search.hpp"
#include "agent_runtime/control_test_support.hpp"

namespace {

using namespace orvane::agent_runtime::testing;
using cs::IntentTokens;

// Terms keep the order and the repeats of the query, so "read read" gives two terms. Runs of
// separators yield no empty terms, and a query made up of separators gives an empty list, which
// the scoring handles as a case of its own.
TEST(ControlSearchTest, TermsSplitAtWhiteSpaceAndSeparatorsAndAreLowerCased) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"read_file", {"read", "file"}},
      {"--", {}},
      {"  Read\u3000FILE (x) a.b/c:d;e[f]g\\h,i", {"read", "file", "x", "a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"read read", {"read", "read"}},
      {"\u00C0\u00C9 \u0130 \u03A3\u0391\u03A3", {"\u00E0\u00E9", "i\u0307", "\u03C3\u03B1\u03C2"}},  // full mappings: one character may give two, a final sigma its own form
  };
  for (const auto& c : cases) EXPECT_EQ(cs::tool_search_terms(c.query), c.terms) << c.query;
}

// The sums are written out per term. Both "read" and "file" are found in the name, in the origin
// and in the description, so each gives 40 + 20 + 8 = 68 and the pair 136; preferred adds 100
// once, for 236. With no terms at all, a preferred tool scores 1 and others 0.
TEST(ControlSearchTest, ScoresNameOriginAndDescriptionPerTerm) {
  // The description has FILE in capitals while terms are lower case, so the score must fold case
  // on the descriptor's side too. "read" matches inside "Reads", which shows that part of a word
  // is enough.
  auto d = descriptor("read_file", "mcp:files");
  d.description = "Reads a FILE from disk";
  struct Case {
    std::string query;
    bool preferred;
    std::uint64_t score;
  };
  const Case cases[] = {
      // "read": name contains 40, description 8; "file": name 40, origin ("cap.read_file mcp:files") 20, description 8.
      {"read_file", false, 40 + 20 + 8 + 40 + 20 + 8},
      {"Read_File", false, 40 + 20 + 8 + 40 + 20 + 8},
      {"read file", true, 100 + 40 + 20 + 8 + 40 + 20 + 8},
      {"whole", false, 0},
      {"--", true, 1},
      {"--", false, 0},
  };
  for (const auto& c : cases) {
    // Set on every pass because d is shared by the rows; otherwise a preferred row would affect
    // the ones after it.
    d.preferred = c.preferred;
    EXPECT_EQ(cs::tool_search_score(d, cs::tool_search_terms(c.query)), c.score) << c.query;
  }
  // A term equal to the whole name gives 80 in place of the 40 for a partial match, not on top of
  // it. The origin counts once per term, for 100 in all.
  auto exact = descriptor("files");
  EXPECT_EQ(cs::tool_search_score(exact, {"files"}), 80u + 20u);  // the name, and "mcp:files"
}

TEST(ControlSearchTest, DescriptorCheckRefusesUnsafeFields) {
  struct Case {
    const char* name;
    // Applied to a fresh, valid descriptor, so a refusal can be put down to this one change.
    std::function<void(cs::HostToolDescriptor&)> change;
    bool valid;
  };
  // Limits are tested on both sides where they matter: 16384 and 16385 characters of description,
  // 32 and 33 examples, 1024 and 1025 characters of a prompt, 4 and 5 recent prompts. The source
  // rules differ by prefix: orvane:builtin: needs a name after it, while orvane:package: passes
  // with none.
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"blank name", [](auto& d) { d.name = " "; }, false},
      {"blank schema hash", [](auto& d) { d.schema_hash = ""; }, false},
      {"long description", [](auto& d) { d.description = std::string(16385, 'x'); }, false},
      {"description at the limit", [](auto& d) { d.description = std::string(16384, 'x'); }, true},
      {"slash in source", [](auto& d) { d.source = "mcp:a/b"; }, false},
      {"dots in source", [](auto& d) { d.source = "mcp:a..b"; }, false},
      {"unknown prefix", [](auto& d) { d.source = "npm:x"; }, false},
      {"empty builtin", [](auto& d) { d.source = "orvane:builtin:"; }, false},
      {"builtin with a space", [](auto& d) { d.source = "orvane:builtin:a b"; }, false},
      {"builtin", [](auto& d) { d.source = "orvane:builtin:open-settings"; }, true},
      {"empty package", [](auto& d) { d.source = "orvane:package:"; }, true},
      {"chrome", [](auto& d) { d.source = "chrome:tabs"; }, true},
      {"availability", [](auto& d) { d.availability = "gone"; }, false},
      {"needs_auth", [](auto& d) { d.availability = "needs_auth"; }, true},
      {"action class", [](auto& d) { d.action_class = "write"; }, false},
      {"schema not an object", [](auto& d) { d.input_schema = Json::array(); }, false},
      {"33 examples", [](auto& d) { d.direct_intent_examples.assign(33, {"open", {}}); }, false},
      {"32 examples", [](auto& d) { d.direct_intent_examples.assign(32, {"open", {}}); }, true},
      {"5 recent prompts", [](auto& d) { d.direct_intent_examples = {{"open", {"a", "b", "c", "d", "e"}}}; }, false},
      {"blank example", [](auto& d) { d.direct_intent_examples = {{" ", {}}}; }, false},
      {"1024 characters", [](auto& d) { d.direct_intent_examples = {{std::string(1024, 'x'), {}}}; }, true},
      {"1025 CJK characters",
       [](auto& d) {
         std::string p;
         // Appended in a loop because the fill constructor of std::string repeats a single char,
         // and this character takes three bytes in UTF-8.
         for (int i = 0; i < 1025; ++i) p += "设";
         d.direct_intent_examples = {{p, {}}};
       },
       false},
      {"4 recent prompts of 1024 characters",
       [](auto& d) { d.direct_intent_examples = {{"open", std::vector<std::string>(4, std::string(1024, 'x'))}}; },
       true},
      {"a recent prompt of 1025 characters",
       [](auto& d) { d.direct_intent_examples = {{"open", {std::string(1025, 'x')}}}; }, false},
  };
  for (const auto& c : cases) {
    auto d = descriptor("tool");
    c.change(d);
    auto checked = cs::validate_tool_descriptor(d);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    // The error may be read only when the check failed. One text is expected for every refusal, so
    // the message does not tell which field was at fault.
    if (!checked) {
      EXPECT_EQ(checked.error().detail(), "unsafe host tool descriptor");
    }
  }
}

// The length is compared first, and capital hex digits are refused.
bool lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

IntentTokens tokens(std::initializer_list<const char*> list) {
  IntentTokens out;
  for (const char* t : list) out.insert(t);
  return out;
}

// Runs of ASCII letters and digits become one lower-case word; runs of other characters become
// overlapping pairs, so four characters give three tokens. A change between the two kinds ends the
// run, so no pair joins 开 to Chrome, and a character left alone is its own token, as with é before
// "mile".
TEST(ControlSearchTest, IntentTokensAreAsciiWordsAndPairsOfOtherCharacters) {
  struct Case {
    std::string text;
    IntentTokens expected;
  };
  const Case cases[] = {
      {"打开设置", tokens({"打开", "开设", "设置"})},
      {"Open Settings", tokens({"open", "settings"})},
      {"打开Chrome", tokens({"打开", "chrome"})},
      {"开", tokens({"开"})},
      {"Émile", tokens({"é", "mile"})},
      {"v2 ٣", tokens({"v2", "٣"})},
      {"!!!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::direct_intent_tokens(c.text), c.expected) << c.text;
}

// The coefficient is twice the shared tokens over the sum of both sizes. Four shared of 4 and 6
// give 8/10, exactly the limit, and pass; three shared give 6/10 and fail. Two empty sets are not
// similar.
TEST(ControlSearchTest, SimilarityIsADiceCoefficientOfAtLeastFourFifths) {
  auto four = tokens({"a", "b", "c", "d"});
  EXPECT_TRUE(cs::intent_tokens_similar(four, tokens({"a", "b", "c", "d", "e", "f"})));
  EXPECT_FALSE(cs::intent_tokens_similar(four, tokens({"a", "b", "c", "x", "e", "f"})));
  EXPECT_FALSE(cs::intent_tokens_similar({}, {}));

  // The context has a recent prompt, yet an example without any matches on the prompt alone. An
  // example that lists recent prompts needs a similar one in the context, so it fails against an
  // empty history. "close settings" shares one token of two, 2/4, and fails.
  cs::ToolRouteParams context{"open settings", {"I need to change my theme"}};
  EXPECT_TRUE(cs::direct_intent_example_matches(context, {"Open settings", {}}));
  EXPECT_TRUE(cs::direct_intent_example_matches(context, {"open settings", {"i need to change my theme"}}));
  EXPECT_FALSE(cs::direct_intent_example_matches(context, {"open settings", {"something else entirely"}}));
  EXPECT_FALSE(cs::direct_intent_example_matches({"open settings", {}}, {"open settings", {"anything"}}));
  EXPECT_FALSE(cs::direct_intent_example_matches(context, {"close settings", {}}));
}

TEST(ControlStateTest, TokensAndEndpointsAreFreshAndWellFormed) {
  auto token = cs::generate_capability_token();
  EXPECT_TRUE(lower_hex(token, 64)) << token;
  EXPECT_NE(token, cs::generate_capability_token());

  ::unsetenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR unset the socket goes to /tmp/orvane-<12 hex digits>/control.sock, with a
  // new directory name on each call.
  auto a = cs::ControlEndpoint::random_for_sidecar();
  auto b = cs::ControlEndpoint::random_for_sidecar();
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(a.path.filename(), "control.sock");
  const auto dir_name = a.path.parent_path().filename().string();
  EXPECT_EQ(a.path.parent_path().parent_path(), "/tmp");
  // The prefix is checked first so that substr(7), which skips the seven characters of "orvane-",
  // is not reached for a shorter name, where it could throw.
  EXPECT_TRUE(dir_name.starts_with("orvane-") && lower_hex(dir_name.substr(7), 12)) << a.path;
  EXPECT_EQ(a.uri(), "unix://" + a.path.string());

  orvane::storage::testing::TempDir runtime_dir;
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  // The variable is read at each call, so the new value takes effect at once.
  EXPECT_EQ(cs::ControlEndpoint::random_for_sidecar().path.parent_path().parent_path(), runtime_dir.path());
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative value is ignored and the path falls back to /tmp.
  EXPECT_EQ(cs::ControlEndpoint::random_for_sidecar().path.parent_path().parent_path(), "/tmp");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Checks the results of the comparison, not its timing.
TEST(ControlStateTest, ConstantTimeEqualityComparesLengthAndEveryByte) {
  const std::string t = cs::generate_capability_token();
  EXPECT_TRUE(cs::constant_time_eq(t, t));
  EXPECT_FALSE(cs::constant_time_eq(t, t + "x"));
  EXPECT_FALSE(cs::constant_time_eq(t + "x", t));
  // Changes only the last of the 64 characters, choosing a replacement that is sure to differ, so
  // a comparison that stopped early would wrongly report equality.
  EXPECT_FALSE(cs::constant_time_eq(t, std::string(t).replace(63, 1, t[63] == 'a' ? "b" : "a")));
  EXPECT_TRUE(cs::constant_time_eq("", ""));
  // The explicit length of 2 keeps the trailing zero byte; a comparison that ended at the zero
  // would take the two for equal.
  EXPECT_FALSE(cs::constant_time_eq("a", std::string("a\0", 2)));
}

}  // namespace
