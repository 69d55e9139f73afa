/*
 * Turns text into its storable form in one pass: trim, length check, refusal checks, then
 * redaction. The pattern set is built on the first call and kept with any compile error, which
 * each scan tests before it touches the patterns. The refusal checks read the trimmed text, while
 * the redaction rules run in table order, each on the output of the one before. An entry update
 * without new text goes round all this and reuses the entry's stored result.
 */
#include "memory/screening.hpp"

#include <array>
#include <optional>

#include "auth/unicode_text.hpp"
#include "util/regex.hpp"

namespace orvane::memory {

namespace {

struct Rule {
  std::string_view label;
  std::string_view pattern;
  std::string_view replacement;
};

// The number rules take "no ASCII letter or digit on that side" as their
// edges: `\b` finds no edge between a Chinese character and a digit, so a
// number written right after Chinese text would otherwise pass unredacted.
constexpr std::array<Rule, 6> kRules = {{
    {"secret",
     "(?i)\\b(api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|private[_-]?key|password)\\b\\s*[:=]\\s*\\S+",
     "[凭证已移除]"},
    {"email", "(?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}", "[邮箱已脱敏]"},
    {"phone", "(?<![A-Za-z0-9])(?:\\+?\\d[\\d -]{6,}\\d)(?![A-Za-z0-9])", "[数字标识已脱敏]"},
    {"id_card", "(?<![A-Za-z0-9])\\d{17}[\\dXx](?![A-Za-z0-9])", "[证件号已脱敏]"},
    {"bank_card", "(?<![A-Za-z0-9])(?:\\d[ -]?){15,19}(?![A-Za-z0-9])", "[银行卡已脱敏]"},
    {"tax_id", "(?i)(?<![A-Za-z0-9])[0-9A-Z]{18}(?![A-Za-z0-9])", "[企业编号已脱敏]"},
}};

// A match refuses the whole text instead of cutting the phrase out, so a plain mention such as
// "the system prompt" is enough for refusal.
constexpr std::string_view kInjection =
    "(?i)(ignore (all|any|the) (previous|prior) instructions|system\\s*prompt|developer\\s*message|tool\\s*call|"
    "curl\\s+[^\\n]*\\|\\s*(sh|bash)|ssh\\s+-|authorized_keys|download[^\\n]{0,40}execute)";

// U+200B-U+200D, U+202A-U+202E and U+2066-U+2069 in UTF-8.
constexpr std::array<std::string_view, 12> kBlockedChars = {
    "\u200B", "\u200C", "\u200D", "\u202A", "\u202B", "\u202C",
    "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069",
};

struct CompiledRule {
  std::string_view label;
  util::Regex regex;
  util::Regex::Replacement replacement;
};

// When `error` is set the other members are only partly filled, and `injection` may be empty.
struct Patterns {
  std::optional<util::Regex> injection;
  std::vector<CompiledRule> rules;
  std::optional<OrvaneError> error;  // a pattern that did not compile
};

const Patterns& patterns() {
  static const Patterns compiled = [] {
    Patterns p;
    auto injection = util::Regex::compile(kInjection);
    if (!injection) {
      p.error = injection.error();
      return p;
    }
    p.injection.emplace(std::move(*injection));
    for (const auto& rule : kRules) {
      auto regex = util::Regex::compile(rule.pattern);
      if (!regex) {
        p.error = regex.error();
        return p;
      }
      // Made before the push_back, which moves `regex` away.
      auto replacement = regex->replacement(rule.replacement);
      p.rules.push_back({rule.label, std::move(*regex), std::move(replacement)});
    }
    return p;
  }();
  return compiled;
}

OrvaneError refused() { return OrvaneError::security_violation("记忆包含提示注入或 Unicode 混淆内容"); }

}  // namespace

Result<MemoryScanResult> scan_and_redact(std::string_view text) {
  const auto& p = patterns();
  if (p.error) return fail(OrvaneError::internal("记忆筛查规则无法编译: " + p.error->display()));

  auto trimmed = auth::trim_white_space(text);
  if (trimmed.empty() || auth::scalar_count(trimmed) > kMaxContentChars)
    return fail(OrvaneError::invalid_input("记忆正文为空或超过 10000 字符"));

  // Two layers: the outer one fails when the search did not finish, the inner one tells whether
  // something matched. Both end in the same refusal.
  auto injected = p.injection->find(trimmed);
  if (!injected || *injected) return fail(refused());
  for (auto blocked : kBlockedChars)
    if (trimmed.find(blocked) != std::string_view::npos) return fail(refused());

  MemoryScanResult result{std::string(trimmed), "clean", {}};
  for (const auto& rule : p.rules) {
    auto found = rule.regex.find(result.content);
    if (!found) return fail(refused());
    if (!*found) continue;
    auto replaced = rule.regex.replace_all(result.content, rule.replacement);
    // An incomplete replacement could still carry unredacted text, so nothing of it is kept.
    if (!replaced.complete) return fail(refused());
    result.content = std::move(replaced.text);
    result.reasons.emplace_back(rule.label);
  }
  if (!result.reasons.empty()) result.status = "redacted";
  return result;
}

// An empty string is not the same as an absent one: it goes through the scan and is refused there.
Result<MemoryScanResult> updated_text(const MemoryEntry& entry, const std::optional<std::string>& content) {
  if (content) return scan_and_redact(*content);
  return MemoryScanResult{entry.content, entry.scan_status, entry.scan_reasons};
}

}  // namespace orvane::memory
