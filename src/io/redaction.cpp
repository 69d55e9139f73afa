/*
 * Takes sensitive content out of free text and JSON. For text, two tables of patterns are compiled
 * once and applied in order, each rule working on the output of the one before; text put together
 * from already redacted pieces can instead be scanned mainly around the joins. For JSON, a
 * policy's rules pick fields by path and a strategy computes each replacement. The restore map
 * collects originals under their replacements along the way, and restoring substitutes them back
 * into string values.
 */
#include "io/redaction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "logging/logger.hpp"

namespace orvane::io::redaction {

namespace {

constexpr std::string_view kTarget = "orvane::io::redaction";
// Serves both as the mark added when a rule's scan was incomplete and as the replacement for known
// secrets.
constexpr std::string_view kCutMarker = "[REDACTED]";

// The tables fill these members by position, so their order matters. The first four go into the
// compiled TextRule; `inside` and `residue` are read by diagnostic_scopes() for the windowed scan.
struct RuleSource {
  std::string_view name;
  std::string_view pattern;
  std::string_view replacement;
  std::string_view needle = {};  // text every match contains
  // For texts made of pieces the rules produced: the ASCII characters a match
  // may hold after its first one ("^" first: all but the listed; "\\s": ASCII
  // white space); bytes beyond ASCII always count. Empty: the rule's output can
  // hold a match that its next run would not skip, so it scans the whole text.
  std::string_view inside = {};
  // Own output after which the rule's output can hold a further match (the
  // rule consumes the character after a match).
  std::string_view residue = {};
};

// Rule 4 also covers Linux home directories, which play the role of /Users here.
constexpr std::array<RuleSource, 8> kSensitiveTextRules{{
    {"secret assignment", R"re((?i)(api[_-]?key|token|secret|password)\s*[:=]\s*['"]?[^'"\s]+)re", "$1=[REDACTED]"},
    {"bearer", R"re((?i)bearer\s+[A-Za-z0-9._~+/=-]{12,})re", "Bearer [REDACTED]"},
    {"email", R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re", "[REDACTED_EMAIL]"},
    {"home directory", R"re(/(Users|home)/[^/\s]+)re", "/$1/[REDACTED_USER]"},
    {"windows home directory", R"re(C:\\Users\\[^\\\s]+)re", R"re(C:\Users\[REDACTED_USER])re"},
    {"identity number", R"re(\b\d{17}[\dXx]\b)re", "[REDACTED_ID]"},
    {"mobile number", R"re(\b1[3-9]\d{9}\b)re", "[REDACTED_PHONE]"},
    {"token-like run", R"re([A-Za-z0-9_\-]{40,})re", "[REDACTED_TOKEN]"},
}};

// The needles are what every match must hold (the case-blind patterns need
// only case-less needles); a sanitised text usually lacks most of them. The
// json rule scans whole texts: after "\"token\":\"[REDACTED]\"" its output can
// hold a match that starts on that closing quote.
constexpr std::array<RuleSource, 12> kDiagnosticRules{{
    {"email regex", R"re((?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})re", "[REDACTED_EMAIL]", "@", "A-Za-z0-9._%+@-"},
    {"json secret regex",
     R"re((?i)"(authorization|cookie|password|refresh_token|device_token|llm_api_key|challenge_token|token|secret)"\s*:\s*"[^"]+")re",
     R"re("$1":"[REDACTED]")re", "\""},
    {"kv secret regex",
     R"re((?i)(authorization|cookie|password|refresh_token|device_token|llm_api_key|challenge_token|token|secret)=([^&\s]+))re",
     "$1=[REDACTED]", "=", "^&\\s"},
    {"query secret regex", R"re((?i)([?&](?:authorization|code|cookie|password|secret|session|token)=)[^&#\s]+)re",
     "$1[REDACTED]", "=", "^&#\\s"},
    {"bearer regex", R"re(Bearer\s+[A-Za-z0-9._-]+)re", "Bearer [REDACTED]", "Bearer", "A-Za-z0-9._\\s-"},
    // The look-behind changes no result (a match inside a run of these characters
    // implies one at the run's start, which is leftmost) but keeps a long run
    // without dots linear instead of rescanning it from every position.
    {"jwt regex", R"re((?<![A-Za-z0-9_-])[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})re",
     "[REDACTED_JWT]", ".", "A-Za-z0-9_.-"},
    {"api key regex", R"re(sk-[A-Za-z0-9_-]+)re", "sk-[REDACTED]", "sk-", "A-Za-z0-9_-"},
    {"URL regex", R"re((?i)https?://[^\s"'<>]+)re", "[REDACTED_URL]", "://", "^\\s\"'<>"},
    {"Windows UNC path regex", R"re((?i)(?P<prefix>^|[\s"'(=:\[,])\\\\[^\r\n"'<>|\[\]]+)re", "$prefix[REDACTED_PATH]",
     "\\\\", "^\r\n\"'<>|[]"},
    {"Windows absolute path regex", R"re((?i)(?P<prefix>^|[\s\"'(=:\[,])[A-Z]:[\\/]+[^\r\n\"'<>|\[\]]*)re",
     "$prefix[REDACTED_PATH]", ":", "^\r\n\"'<>|[]"},
    {"Unix absolute path regex",
     R"re((?P<prefix>^|[\s\"'(=:\[,])/(?:Users|home|tmp|var|private|Volumes|opt|usr|etc|Library|Applications|System|dev|run|srv|mnt|media|root|workspace|data|nix|bin|sbin)(?:/[^\r\n\"'<>|\[\]]*)?)re",
     "$prefix[REDACTED_PATH]", "/", "^\r\n\"'<>|[]"},
    {"international phone regex",
     R"re((?x)(?P<prefix>^|[^A-Za-z0-9])(?:\+\d{1,3}[\s().-]*)?(?:\d[\s().-]*){9,14}\d(?P<suffix>$|[^A-Za-z0-9]))re",
     "$prefix[REDACTED_PHONE]$suffix", {}, "0-9+().\\s-", "[REDACTED_PHONE]"},
}};

template <std::size_t N>
std::vector<TextRule> compile_rules(const std::array<RuleSource, N>& sources, util::Regex::Options options = {}) {
  std::vector<TextRule> rules;
  rules.reserve(N);
  for (const auto& source : sources) {
    auto regex = util::Regex::compile(source.pattern, options);
    // The patterns are fixed; one that does not compile is a defect of this file.
    if (!regex) std::abort();
    // The replacement is prepared from the regex it refers to, so this has to come before the
    // regex is moved into the rule.
    auto replacement = regex->replacement(source.replacement);
    rules.push_back({source.name, std::move(*regex), std::move(replacement), source.needle});
  }
  return rules;
}

const std::vector<TextRule>& sensitive_text_rules() {
  static const std::vector<TextRule> rules = compile_rules(kSensitiveTextRules);
  return rules;
}

// Byte offset of every character, counting any byte that is not a UTF-8
// continuation byte as the start of one.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so their top two bits give 0x80.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// Spreads the code point over one to four bytes, six bits in each byte after the first. U+2022
// takes the three-byte branch and becomes E2 80 A2.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads a whole text as a 64-bit float: optional sign, decimal or exponent
// form, "inf", "infinity" or "nan" in any case; nothing else, no blanks.
std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // from_chars does not accept a leading plus, so the sign is taken off here and a minus is
    // applied to the result.
    text.remove_prefix(1);
  }
  // from_chars would itself accept a further minus, as in "+-5", and the form "nan(...)"; both are
  // turned away here.
  if (text.empty() || text.front() == '+' || text.front() == '-' || text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Refuses trailing text, as in "12kg", and values out of a double's range, as in "1e999".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Shortest text that reads back to the same number, never in exponent form.
std::string number_text(double value) {
  // Fixed form is long at the extremes: the largest doubles have 309 digits and the smallest need
  // over 320 characters, so 512 leaves room for both.
  std::array<char, 512> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Shifts a number by a share of itself that is derived from the SHA-256 of its text, so equal text
// and factor give an equal result. Text that does not parse as a number comes back unchanged.
std::string perturb(std::string_view text, double factor) {
  auto value = parse_number(text);
  if (!value) return std::string(text);
  auto digest = sha256(text);
  std::uint64_t h = 0;
  // Packs the first eight digest bytes into h, the first one highest.
  for (int i = 0; i < 8; ++i) h = (h << 8) | digest[static_cast<std::size_t>(i)];
  double fraction = static_cast<double>(h % 1000) / 1000.0;
  // digest[7] is the lowest byte of h, so the sign follows whether h is odd. For "100" and factor
  // 0.1, h % 1000 = 500 gives 100 + 100 * 0.1 * 0.5 = "105.00", and 501 gives 100 - 5.01 =
  // "94.99".
  double sign = (digest[7] & 1) ? -1.0 : 1.0;
  return fmt::format("{:.2f}", *value + sign * *value * factor * fraction);
}

// Counts characters rather than bytes, so a multi-byte character is never split. With keep_start
// 3, keep_end 4 and '*', "13812345678" has n = 11 and becomes "138****5678".
std::string mask(std::string_view text, const Mask& m) {
  auto starts = char_starts(text);
  const std::uint64_t n = starts.size();
  // Text with no middle left to cover is returned as it is. The two single comparisons come first:
  // once both counts are below n, their sum cannot wrap around and starts[keep_start] exists.
  if (m.keep_start >= n || m.keep_end >= n || n <= m.keep_start + m.keep_end) return std::string(text);
  std::string out(text.substr(0, starts[m.keep_start]));
  std::string fill;
  append_utf8(fill, m.mask_char);
  for (std::uint64_t i = 0; i < n - m.keep_start - m.keep_end; ++i) out += fill;
  out += text.substr(starts[n - m.keep_end]);
  return out;
}

// Continues after the inserted value, so a value that contains the key is not replaced again
// without end. The key must not be empty, since find() would match it at each position;
// keys_longest_first() drops such keys.
void replace_all_occurrences(std::string& text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// Longer keys go first so that a key contained in another cannot break it up: with "ab" and "abc",
// the text "abc" has to meet "abc" first. The pointers lead into the map, which must outlive the
// list and stay unchanged.
std::vector<const RestoreMap::value_type*> keys_longest_first(const RestoreMap& restore_map) {
  std::vector<const RestoreMap::value_type*> entries;
  entries.reserve(restore_map.size());
  for (const auto& entry : restore_map) {
    if (!entry.first.empty()) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  return entries;
}

// Rebuilds the value recursively and substitutes inside strings. Member names, numbers, booleans
// and nulls are carried over as they are.
nlohmann::json restore_with(const nlohmann::json& value, const std::vector<const RestoreMap::value_type*>& keys) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const auto* entry : keys) replace_all_occurrences(text, entry->first, entry->second);
    return text;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(restore_with(element, keys));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, member] : value.items()) out[name] = restore_with(member, keys);
    return out;
  }
  return value;
}

}  // namespace

std::string apply_text_rules(std::span<const TextRule> rules, std::string_view text) {
  std::string current(text);
  for (const auto& rule : rules) {
    // A plain substring search spares the regex run when no match is possible. It looks at the
    // current text, since an earlier rule may have added or removed the needle.
    if (!rule.needle.empty() && current.find(rule.needle) == std::string::npos) continue;
    auto replaced = rule.regex.replace_all(current, rule.replacement);
    // The marker at the end shows that the matcher did not get through the whole text.
    if (!replaced.complete) replaced.text += kCutMarker;
    current = std::move(replaced.text);
  }
  return current;
}

std::string redact_sensitive_text(std::string_view text) { return apply_text_rules(sensitive_text_rules(), text); }

std::string redact_known_secrets(std::string_view text, std::span<const std::string> secrets) {
  constexpr std::size_t kMinSecretBytes = 6;
  std::string out(text);
  // Longest first, so a key that contains another is replaced whole.
  std::vector<std::string_view> ordered(secrets.begin(), secrets.end());
  std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (auto secret : ordered) {
    // Also skips empty strings, which find() would match at each position.
    if (secret.size() < kMinSecretBytes) continue;
    // Searching on from behind the marker keeps a secret such as "REDACTED" from matching inside
    // the marker just written, which would never end.
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kCutMarker.size()))
      out.replace(at, secret.size(), kCutMarker);
  }
  return out;
}

// Keeps the order of kDiagnosticRules, by which apply_diagnostic_rules_around() pairs rules with
// scopes. The rules are compiled with bounded_starts, unlike the sensitive text rules, and
// find_matches() runs find_starting_by() on them. The span stays valid because the vector is
// static.
std::span<const TextRule> diagnostic_rules() {
  static const std::vector<TextRule> rules = compile_rules(kDiagnosticRules, {.bounded_starts = true});
  return rules;
}

namespace {

using CharSet = std::array<bool, 128>;

// Turns an `inside` text into a lookup table for ASCII. "^&\\s" first marks '&' and the six white
// space characters, then flips the table, leaving all other ASCII characters set.
CharSet parse_inside(std::string_view spec) {
  CharSet set{};
  const bool negated = spec.starts_with('^');
  if (negated) spec.remove_prefix(1);
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] == '\\' && i + 1 < spec.size() && spec[i + 1] == 's') {
      for (char c : std::string_view(" \t\n\v\f\r")) set[static_cast<unsigned char>(c)] = true;
      // A range needs a character on both sides of the dash, so the dash that ends "0-9+().\\s-"
      // falls to the last branch and stands for itself.
      ++i;
    } else if (i + 2 < spec.size() && spec[i + 1] == '-') {
      for (int c = spec[i]; c <= spec[i + 2]; ++c) set[static_cast<std::size_t>(c)] = true;
      i += 2;
    } else {
      set[static_cast<unsigned char>(spec[i])] = true;
    }
  }
  if (negated) {
    for (auto& in : set) in = !in;
  }
  return set;
}

// What scan_windows() needs to know of a rule. With `whole` set, no windows are computed and the
// other two members play no part.
struct RuleScope {
  bool whole = true;
  CharSet inside{};
  std::string_view residue;

  bool holds(char c) const {
    // Without the cast, a byte above 0x7F would be negative where char is signed, and would index
    // before the table.
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || inside[byte];
  }
};

// Built in the order of kDiagnosticRules, so that entry i belongs to rule i of diagnostic_rules().
const std::vector<RuleScope>& diagnostic_scopes() {
  static const std::vector<RuleScope> scopes = [] {
    std::vector<RuleScope> out;
    for (const auto& source : kDiagnosticRules) {
      out.push_back({source.inside.empty(), parse_inside(source.inside), source.residue});
    }
    return out;
  }();
  return scopes;
}

// Starts (first, last inclusive) where a match can depend on text outside the
// settled pieces. A match inside a piece is also one in the text the piece came
// from, which no rule's output holds (kv and query outputs hold only matches
// that replace themselves, nested in one another). So only starts are tried
// from the last character no match can run through before each unsettled
// stretch (the text's two ends included) up to that stretch's end, and those
// right after each residue.
std::vector<Span> scan_windows(std::string_view text, std::span<const Span> settled, const RuleScope& scope) {
  std::vector<Span> windows;
  auto around = [&](std::size_t from, std::size_t to) {
    std::size_t first = from;
    while (first > 0 && scope.holds(text[first - 1])) --first;
    // A match's first character need not belong to the set, so the window opens one character
    // before the run. For the email rule on "ab cd ef" with 0 to 5 settled, the walk back from 5
    // stops at 3 and the window is {2, 8}.
    windows.push_back({first > 0 ? first - 1 : 0, to});
  };
  std::size_t at = 0;
  for (const auto& piece : settled) {
    // Pieces must be in ascending order and must not overlap. Two that touch still get a window,
    // because a match can run across the join.
    around(at, piece.begin);
    at = piece.end;
  }
  around(at, text.size());
  if (!scope.residue.empty()) {
    for (auto found = text.find(scope.residue); found != std::string_view::npos;
         found = text.find(scope.residue, found + 1)) {
      const std::size_t end = found + scope.residue.size();
      // Either the residue's closing bracket or the character after it can be the prefix of a
      // further phone number. A 16-character residue found at 4 ends at 20 and gives the window
      // {19, 20}.
      windows.push_back({end - 1, end});
    }
  }
  std::sort(windows.begin(), windows.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const auto& window : windows) {
    // Both ends are inclusive, so {2, 5} and {6, 9} leave no gap and merge into {2, 9}. Comparing
    // with the last merged window alone is enough because the windows are sorted.
    if (!merged.empty() && window.begin <= merged.back().end + 1) {
      merged.back().end = std::max(merged.back().end, window.end);
    } else {
      merged.push_back(window);
    }
  }
  return merged;
}

// The matches a left-to-right scan finds starting in the windows (all of the
// text for none); nothing when the matcher gave up or a match was empty.
std::optional<std::vector<util::Regex::Match>> find_matches(const util::Regex& regex, std::string_view text,
                                                            const std::optional<std::vector<Span>>& windows) {
  std::vector<util::Regex::Match> matches;
  std::size_t from = 0;
  auto scan = [&](std::size_t first, std::size_t last) {
    // `from` is shared by all windows: a match may run past its window into the next one, and
    // scanning resumes behind it so that matches never overlap.
    for (std::size_t offset = std::max(first, from); offset <= last;) {
      auto found = regex.find_starting_by(text, offset, last);
      if (!found) return false;
      // The outer failure above means that the matcher gave up; an empty inner value just means
      // that no match starts by `last`.
      if (!*found) return true;
      // An empty match would leave the offset where it is and loop forever.
      if ((*found)->end() == (*found)->begin()) return false;
      from = offset = (*found)->end();
      matches.push_back(std::move(**found));
    }
    return true;
  };
  if (!windows) {
    if (!scan(0, text.size())) return std::nullopt;
  } else {
    for (const auto& window : *windows) {
      if (!scan(window.begin, window.end)) return std::nullopt;
    }
  }
  return matches;
}

// The settled pieces left outside the replaced matches, moved to the new text.
std::vector<Span> settled_after(std::span<const Span> settled, std::span<const util::Regex::Match> matches,
                                std::span<const std::size_t> replaced_sizes) {
  // With 0 to 10 settled and a match from 4 to 6 replaced by five bytes, the result is 0 to 4 and
  // 9 to 13: the second part moves by 5 - 2 = 3. The replacement itself does not count as settled.
  std::vector<Span> out;
  std::size_t next = 0;
  std::ptrdiff_t shift = 0;
  for (const auto& piece : settled) {
    for (std::size_t at = piece.begin; at < piece.end;) {
      // A match changes the shift once the position has passed its end, so one that spans several
      // pieces is counted a single time. The shift is signed because replacements can be shorter
      // than what they replace.
      while (next < matches.size() && matches[next].end() <= at) {
        shift += static_cast<std::ptrdiff_t>(replaced_sizes[next]) -
                 static_cast<std::ptrdiff_t>(matches[next].end() - matches[next].begin());
        ++next;
      }
      if (next < matches.size() && matches[next].begin() <= at) {
        at = matches[next].end();
        continue;
      }
      const std::size_t to = next < matches.size() ? std::min(piece.end, matches[next].begin()) : piece.end;
      out.push_back({static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + shift),
                     static_cast<std::size_t>(static_cast<std::ptrdiff_t>(to) + shift)});
      at = to;
    }
  }
  return out;
}

}  // namespace

// Gives the diagnostic rules' result for text whose `settled` ranges already came out of these
// rules. The ranges are carried from rule to rule and adjusted after each replacement, so they
// always refer to the current text.
std::string apply_diagnostic_rules_around(std::string_view text, std::span<const Span> settled) {
  const auto rules = diagnostic_rules();
  const auto& scopes = diagnostic_scopes();
  std::string current(text);
  std::vector<Span> pieces(settled.begin(), settled.end());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!rule.needle.empty() && current.find(rule.needle) == std::string::npos) continue;
    std::optional<std::vector<Span>> windows;
    if (!scopes[i].whole) windows = scan_windows(current, pieces, scopes[i]);
    // Without windows the whole text is scanned. If the matcher gives up, the work done so far is
    // dropped and all rules run again on the original text.
    auto matches = find_matches(rule.regex, current, windows);
    // A scan the matcher gave up on fails closed as the plain rules do.
    if (!matches) return apply_text_rules(rules, text);
    // The text did not change, so the pieces still fit it.
    if (matches->empty()) continue;
    std::string next;
    next.reserve(current.size() + rule.replacement.literal_size());
    std::vector<std::size_t> replaced_sizes;
    std::size_t copied = 0;
    for (const auto& match : *matches) {
      next.append(current, copied, match.begin() - copied);
      const std::size_t before = next.size();
      rule.regex.append_replacement(next, current, match, rule.replacement);
      // Measured rather than taken from the rule, because captured groups such as $prefix make the
      // length vary by match.
      replaced_sizes.push_back(next.size() - before);
      copied = match.end();
    }
    next.append(current, copied, std::string::npos);
    pieces = settled_after(pieces, *matches, replaced_sizes);
    current = std::move(next);
  }
  return current;
}

std::string_view strategy_name(const RedactionStrategy& strategy) {
  // Indexed by the variant's alternative, so the names must follow the order in which
  // RedactionStrategy lists its types.
  static constexpr std::array<std::string_view, 5> kNames{"hash", "mask", "remove", "pseudonymize", "numeric_perturb"};
  return kNames[strategy.index()];
}

// SipHash with one round for each eight-byte word and three rounds at the end. HASH_ replacements
// are built from it, so any change here changes them all.
std::uint64_t siphash13(std::string_view bytes) {
  auto rotl = [](std::uint64_t x, int b) { return std::rotl(x, b); };
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Reading from the highest index down puts the first byte lowest, which gives the same word on
    // any host byte order.
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(b)]);
    compress(m);
  }
  // The last word carries the length modulo 256 in its top byte and up to seven leftover bytes
  // below. For 11 bytes, the three from index 8 on go to shifts 0, 8 and 16. A length divisible by
  // eight still gets this word.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = full; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - full));
  }
  compress(last);
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string apply_strategy(std::string_view text, const RedactionStrategy& strategy, RestoreMap& restore_map,
                           std::uint32_t& placeholder_counter) {
  std::string result = std::visit(
      [&](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Hash>) {
          std::string bytes(text);
          // 0xFF does not occur in valid UTF-8; it is part of the hashed input, so leaving it out
          // would change the resulting values.
          bytes.push_back('\xFF');
          return fmt::format("HASH_{:016x}", siphash13(bytes));
        } else if constexpr (std::is_same_v<S, Mask>) {
          return mask(text, s);
        } else if constexpr (std::is_same_v<S, Remove>) {
          return "[REDACTED]";
        } else if constexpr (std::is_same_v<S, Pseudonymize>) {
          // Counting up first makes the first placeholder 001. The width is a minimum, so number
          // 1000 prints four digits. Equal texts get separate placeholders.
          ++placeholder_counter;
          return fmt::format("__OVXT_{}_{:03}__", s.prefix, placeholder_counter);
        } else {
          return perturb(text, s.factor);
        }
      },
      strategy);
  // The replacement is the key; when two originals give the same one, the later original is kept.
  restore_map.insert_or_assign(result, std::string(text));
  return result;
}

// Returns 1 when a field was handled and 0 when the path leads nowhere or to a value that is
// neither text nor number.
std::uint64_t apply_redaction_rule(nlohmann::json& data, const RedactionRule& rule, RestoreMap& restore_map,
                                   std::uint32_t& placeholder_counter) {
  std::vector<std::string_view> parts;
  std::string_view path = rule.field_path;
  for (std::size_t start = 0;;) {
    auto dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "user.name" gives two parts and is followed; "a.b.c" gives three and is logged and refused,
  // with the data unchanged.
  if (parts.size() > 2) {
    logging::warn(kTarget, "暂不支持超过两层的字段路径脱敏", {{"path", rule.field_path}});
    return 0;
  }
  nlohmann::json* target = &data;
  for (auto part : parts) {
    // Arrays are not entered: a path that meets one before its last part counts as not found.
    if (!target->is_object()) return 0;
    auto it = target->find(part);
    if (it == target->end()) return 0;
    target = &*it;
  }
  // The strategy reads the field's own string, but returns a new one and has copied the original
  // into the map before the assignment overwrites it.
  if (target->is_string()) {
    *target = apply_strategy(target->get_ref<const std::string&>(), rule.strategy, restore_map, placeholder_counter);
    return 1;
  }
  if (target->is_number()) {
    std::string result =
        apply_strategy(number_text(target->get<double>()), rule.strategy, restore_map, placeholder_counter);
    // A result that reads as a number, such as "105.00", keeps the field numeric; one such as a
    // HASH_ text turns it into a string.
    if (auto number = parse_number(result)) {
      if (std::isfinite(*number)) *target = *number;
    } else {
      *target = std::move(result);
    }
    return 1;
  }
  return 0;
}

// Works on a copy, so the caller's value stays as it is. The counter lives for one call, which
// makes placeholder numbers run on across rules and begin again at 001 next time. Rules run in
// policy order, and a later one sees what an earlier one left in the same field.
RedactedData DefaultRedactor::redact(const nlohmann::json& value, const RedactionPolicy& policy) const {
  RedactedData out;
  out.data = value;
  std::uint32_t counter = 0;
  for (const auto& rule : policy.rules) {
    std::uint64_t count = apply_redaction_rule(out.data, rule, out.restore_map, counter);
    out.fields_redacted += count;
    // Adding even a zero creates the entry, so a strategy whose rules found nothing still appears.
    out.strategy_counts[std::string(strategy_name(rule.strategy))] += count;
  }
  logging::info(kTarget, "数据脱敏完成", {{"fields_redacted", out.fields_redacted}});
  return out;
}

nlohmann::json DefaultRedactor::restore(const nlohmann::json& value, const RestoreMap& restore_map) const {
  return restore_value(value, restore_map);
}

// Lists the pairs in the restore map, so fields that share a replacement give one entry.
std::vector<FieldDiff> DefaultRedactor::compare(const nlohmann::json&, const RedactedData& redacted) const {
  std::vector<FieldDiff> diffs;
  diffs.reserve(redacted.restore_map.size());
  for (const auto& [replacement, original] : redacted.restore_map) {
    diffs.push_back({"", original, replacement, "unknown"});
  }
  return diffs;
}

// Sorts the keys once for the whole tree; the recursion then reuses the list.
nlohmann::json restore_value(const nlohmann::json& value, const RestoreMap& restore_map) {
  return restore_with(value, keys_longest_first(restore_map));
}

}  // namespace orvane::io::redaction
