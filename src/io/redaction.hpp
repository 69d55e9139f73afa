// Redaction of secrets and personal data before text reaches a log, a bug
// report or a language model.
//
// Three facilities:
// - redact_sensitive_text: eight fixed rules over a free text;
// - the diagnostic rules: twelve fixed rules applied to everything the
//   diagnostics log and the bug reporter store (through
//   bug_report::sanitize_diagnostic_text);
// - Redactor / DefaultRedactor: policy-driven redaction of named JSON fields
//   with restorable "__OVXT_<prefix>_<nnn>__" placeholders.
// Rule lists are compiled once, on first use, and shared read-only by all
// threads. None of the operations fail. A rule whose scan is stopped by the
// match limit fails closed: the unscanned rest of the text is replaced by
// "[REDACTED]".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/regex.hpp"

namespace orvane::io::redaction {

// One fixed text rule: every match of the pattern becomes the replacement.
// A text without the needle (when there is one) holds no match, so the rule
// is not run on it.
struct TextRule {
  std::string_view name;
  util::Regex regex;
  util::Regex::Replacement replacement;
  std::string_view needle = {};
};

// Applies the rules in order, each to the result of the one before.
std::string apply_text_rules(std::span<const TextRule> rules, std::string_view text);

std::string redact_sensitive_text(std::string_view text);

// Every occurrence of each known secret (an account's own key, say) becomes
// "[REDACTED]", whatever its shape; the rules above miss keys that peers
// quote in their own words. Values shorter than 6 bytes are left alone: they
// are no keys, and replacing them would blank ordinary words.
std::string redact_known_secrets(std::string_view text, std::span<const std::string> secrets);

// The twelve diagnostic rules, in order of application.
std::span<const TextRule> diagnostic_rules();

// Byte range [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What apply_text_rules(diagnostic_rules(), text) gives for a valid UTF-8 text
// whose settled ranges (ascending, disjoint) each hold a piece of some text the
// diagnostic rules produced. Each rule looks only where a match can reach
// outside such a piece, so a text that is mostly settled is scanned in little
// more than the stretches between the pieces.
std::string apply_diagnostic_rules_around(std::string_view text, std::span<const Span> settled);

struct Hash {};
struct Mask {
  std::uint64_t keep_start = 0;
  std::uint64_t keep_end = 0;
  char32_t mask_char = U'*';
};
struct Remove {};
struct Pseudonymize {
  std::string prefix;
};
struct NumericPerturb {
  double factor = 0;
};
using RedactionStrategy = std::variant<Hash, Mask, Remove, Pseudonymize, NumericPerturb>;

// "hash", "mask", "remove", "pseudonymize" or "numeric_perturb".
std::string_view strategy_name(const RedactionStrategy& strategy);

struct RedactionRule {
  std::string field_path;  // "member" or "member.member"
  RedactionStrategy strategy;
};

struct RedactionPolicy {
  std::string name;
  std::vector<RedactionRule> rules;
  // The policy around model calls: no rules.
  static RedactionPolicy passthrough() { return {"passthrough", {}}; }
};

// Replacement text → the unredacted text it replaced.
using RestoreMap = std::unordered_map<std::string, std::string>;

struct RedactedData {
  nlohmann::json data;
  RestoreMap restore_map;
  std::unordered_map<std::string, std::uint64_t> strategy_counts;
  std::uint64_t fields_redacted = 0;
};

struct FieldDiff {
  std::string field_path;  // always empty
  std::string original;
  std::string redacted;
  std::string change_kind;  // always "unknown"
};

class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual RedactedData redact(const nlohmann::json& value, const RedactionPolicy& policy) const = 0;
  virtual nlohmann::json restore(const nlohmann::json& value, const RestoreMap& restore_map) const = 0;
  virtual std::vector<FieldDiff> compare(const nlohmann::json& original, const RedactedData& redacted) const = 0;
};

// Stateless; one instance may be shared by every thread.
class DefaultRedactor final : public Redactor {
 public:
  RedactedData redact(const nlohmann::json& value, const RedactionPolicy& policy) const override;
  nlohmann::json restore(const nlohmann::json& value, const RestoreMap& restore_map) const override;
  std::vector<FieldDiff> compare(const nlohmann::json& original, const RedactedData& redacted) const override;
};

// Applies one rule to the copy being redacted; returns the number of fields it
// redacted (0 or 1).
std::uint64_t apply_redaction_rule(nlohmann::json& data, const RedactionRule& rule, RestoreMap& restore_map,
                                   std::uint32_t& placeholder_counter);

// The replacement text for one value; records (result, text) in the map.
std::string apply_strategy(std::string_view text, const RedactionStrategy& strategy, RestoreMap& restore_map,
                           std::uint32_t& placeholder_counter);

nlohmann::json restore_value(const nlohmann::json& value, const RestoreMap& restore_map);

// SipHash-1-3 with both keys 0 (the hash strategy's function).
std::uint64_t siphash13(std::string_view bytes);

}  // namespace orvane::io::redaction
