/*
 * Ranks tools for a text query, checks tool descriptors, and decides whether a prompt matches a
 * tool's example. A query is split into lower-case terms, which are then scored against a
 * descriptor by substring. Example matching turns both texts into token sets and compares their
 * overlap, first for the prompt and then for the recent prompts. No state is kept between calls.
 */
#include "agent_runtime/control_search.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>

#include "auth/unicode_text.hpp"

namespace orvane::agent_runtime::control_server {

namespace {

constexpr std::size_t kMaxDescriptionBytes = 16384;
constexpr std::size_t kMaxExamples = 32;
constexpr std::size_t kMaxExampleChars = 1024;
constexpr std::size_t kMaxExampleRecentPrompts = 4;
constexpr std::size_t kMaxExampleRecentChars = 4096;

// Calls `visit(c)` for each scalar of valid UTF-8 (ill-formed bytes as U+FFFD).
template <typename Visit>
void for_each_scalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    visit(c < 0 ? 0xFFFD : c);
  }
}

bool is_term_separator(UChar32 c) {
  static constexpr std::string_view kSeparators = "(),-./:;[]_\\";
  // The range check must come before the cast, because narrowing would fold other characters onto
  // ASCII: U+012C would become 0x2C, a comma.
  return u_isUWhiteSpace(c) || (c < 0x80 && kSeparators.find(static_cast<char>(c)) != std::string_view::npos);
}

bool is_numeric(UChar32 c) {
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, char32_t c) {
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
}

std::string to_utf8(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool valid_example_text(std::string_view text) {
  return !auth::is_blank(text) && auth::scalar_count(text) <= kMaxExampleChars;
}

bool valid_builtin_suffix(std::string_view rest) {
  if (rest.empty()) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_source(std::string_view source) {
  // These checks come before the prefixes, so they bind every kind of source: "mcp:a/b" is
  // refused, and so is "orvane:builtin:a..b", although its suffix alone would pass.
  if (source.find('/') != std::string_view::npos || source.find('\\') != std::string_view::npos ||
      source.find("..") != std::string_view::npos)
    return false;
  if (source.starts_with("mcp:") || source.starts_with("chrome:") || source.starts_with("orvane:package:"))
    return true;
  constexpr std::string_view kBuiltin = "orvane:builtin:";
  return source.starts_with(kBuiltin) && valid_builtin_suffix(source.substr(kBuiltin.size()));
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed)
    if (a == value) return true;
  return false;
}

}  // namespace

std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  // The root locale makes the result independent of the user's language: "I" becomes "i" even
  // under a Turkish locale. The byte length may change.
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Empty pieces are dropped, so "Read_file, now" gives "read", "file", "now". Order and repeats are
// kept, and a repeated word therefore scores twice.
std::vector<std::string> tool_search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string piece;
  auto end_piece = [&] {
    // Lower-cases the whole piece at once, since full case mapping can depend on neighbouring
    // characters, as with the Greek final sigma.
    if (!piece.empty()) terms.push_back(lower_case(piece));
    piece.clear();
  };
  for_each_scalar(query, [&](UChar32 c) {
    if (is_term_separator(c)) end_piece();
    else append_utf8(piece, static_cast<char32_t>(c));
  });
  end_piece();
  return terms;
}

// Terms must already be lower case and non-empty, as tool_search_terms returns them; an empty term
// would be found in any text. Points add up over the terms: for a preferred tool named "search"
// whose description also has that word, the term "search" gives 100 + 80 + 8 = 188, and 20 more if
// the origin contains it.
std::uint64_t tool_search_score(const HostToolDescriptor& descriptor, const std::vector<std::string>& terms) {
  if (terms.empty()) return descriptor.preferred ? 1 : 0;
  std::uint64_t score = descriptor.preferred ? 100 : 0;
  const std::string name = lower_case(descriptor.name);
  const std::string description = lower_case(descriptor.description);
  // The space keeps a term from matching across the join of the two fields.
  const std::string origin = lower_case(descriptor.capability_id + " " + descriptor.source);
  for (const auto& term : terms) {
    if (term == name) score += 80;
    else if (name.find(term) != std::string::npos) score += 40;
    if (origin.find(term) != std::string::npos) score += 20;
    if (description.find(term) != std::string::npos) score += 8;
  }
  return score;
}

bool valid_direct_intent_examples(const std::vector<tools::capability::ToolDirectIntentExampleV1>& examples) {
  if (examples.size() > kMaxExamples) return false;
  for (const auto& example : examples) {
    if (!valid_example_text(example.prompt)) return false;
    if (example.recent_user_prompts.size() > kMaxExampleRecentPrompts) return false;
    std::size_t total = 0;
    for (const auto& recent : example.recent_user_prompts) {
      if (!valid_example_text(recent)) return false;
      total += auth::scalar_count(recent);
    }
    if (total > kMaxExampleRecentChars) return false;
  }
  return true;
}

Result<void> validate_tool_descriptor(const HostToolDescriptor& d) {
  static constexpr std::array<std::string_view, 5> kAvailability = {"available", "unavailable", "needs_review",
                                                                    "needs_auth", "disabled"};
  static constexpr std::array<std::string_view, 3> kActionClasses = {"read", "reversible_write", "irreversible"};
  // Evaluation stops at the first failed check, and one error covers them all, so the caller
  // cannot tell which field was refused.
  bool safe = !auth::is_blank(d.capability_id) && !auth::is_blank(d.capability_version) &&
              !auth::is_blank(d.schema_hash) && !auth::is_blank(d.name) && !auth::is_blank(d.source) &&
              d.description.size() <= kMaxDescriptionBytes && valid_source(d.source) &&
              one_of(d.availability, kAvailability) && one_of(d.action_class, kActionClasses) &&
              d.input_schema.is_object() && valid_direct_intent_examples(d.direct_intent_examples);
  if (!safe) return fail(OrvaneError::validation("unsafe host tool descriptor"));
  return {};
}

void flush_unicode_intent_tokens(std::u32string& run, IntentTokens& tokens) {
  if (run.size() == 1) {
    tokens.insert(to_utf8(run));
  } else {
    for (std::size_t i = 0; i + 1 < run.size(); ++i) tokens.insert(to_utf8(run.substr(i, 2)));
  }
  run.clear();
}

// At most one of `word` and `run` holds text at a time, because each branch ends the other before
// adding to its own. "GPU 显卡驱动" gives "gpu", "显卡", "卡驱" and "驱动".
IntentTokens direct_intent_tokens(std::string_view text) {
  IntentTokens tokens;
  std::string word;
  std::u32string run;
  auto end_word = [&] {
    if (!word.empty()) tokens.insert(std::exchange(word, {}));
  };
  const auto root = icu::Locale::getRoot();
  for_each_scalar(text, [&](UChar32 c) {
    if (c < 0x80 && u_isalnum(c)) {
      flush_unicode_intent_tokens(run, tokens);
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c)) {
      end_word();
      icu::UnicodeString lower(c);
      lower.toLower(root);
      // One character can lower-case to several: U+0130 becomes "i" plus U+0307. The index moves
      // by code points, so a surrogate pair stays one character.
      for (std::int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) run += static_cast<char32_t>(lower.char32At(i));
    } else {
      end_word();
      flush_unicode_intent_tokens(run, tokens);
    }
  });
  end_word();
  flush_unicode_intent_tokens(run, tokens);
  return tokens;
}

bool intent_tokens_similar(const IntentTokens& a, const IntentTokens& b) {
  if (a.empty() || b.empty()) return false;
  std::size_t shared = 0;
  for (const auto& token : a) shared += b.count(token);
  // Whole-number form of 2 * shared / (|a| + |b|) >= 0.8, free of rounding. Two sets of 5 sharing
  // 4 pass (20 >= 20); two sets of 4 sharing 3 do not (15 < 16).
  return 5 * shared >= 2 * (a.size() + b.size());
}

// Once the prompts match, each recent prompt of the example needs a similar one in the context.
// Their order does not count, and one context prompt may serve several wanted ones.
bool direct_intent_example_matches(const ToolRouteParams& context,
                                   const tools::capability::ToolDirectIntentExampleV1& example) {
  if (!intent_tokens_similar(direct_intent_tokens(context.prompt), direct_intent_tokens(example.prompt))) return false;
  if (example.recent_user_prompts.empty()) return true;
  if (context.recent_user_prompts.empty()) return false;
  std::vector<IntentTokens> recent;
  recent.reserve(context.recent_user_prompts.size());
  for (const auto& prompt : context.recent_user_prompts) recent.push_back(direct_intent_tokens(prompt));
  for (const auto& wanted : example.recent_user_prompts) {
    auto tokens = direct_intent_tokens(wanted);
    bool found = false;
    for (const auto& have : recent) found = found || intent_tokens_similar(tokens, have);
    if (!found) return false;
  }
  return true;
}

}  // namespace orvane::agent_runtime::control_server
