/*
 * Scores a rule's tree of conditions against a node's payload. evaluate_single starts at the root
 * group, and evaluate_conditions_at_depth walks the entries, calling itself for nested groups. For
 * a leaf, the field path is resolved to a payload value and apply compares that with the rule's
 * value. Counts and descriptions of what held travel back up, where they become the score and the
 * reason. An error anywhere ends the evaluation instead of counting as a condition that did not
 * hold.
 */
#include "rule/evaluator.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "util/json_equal.hpp"
#include "util/regex.hpp"

namespace orvane::rule::evaluator {

namespace {

using nlohmann::json;

// resolve returns references, so a missing value needs an object that outlives the call. A missing
// field and an explicit null therefore look the same to the operators.
const json kNull = nullptr;

// Both keys are required; an entry with only one of them is read as a leaf.
bool is_group(const json& entry) { return entry.is_object() && entry.contains("operator") && entry.contains("conditions"); }

// Only the exact text "or" counts. A missing operator or another spelling, such as "OR", makes the
// group an "and".
bool is_or(const json& group) {
  auto it = group.find("operator");
  return it != group.end() && it->is_string() && it->get_ref<const std::string&>() == "or";
}

std::string text_member(const json& leaf, const char* key, std::string fallback) {
  if (!leaf.is_object()) return fallback;
  auto it = leaf.find(key);
  if (it == leaf.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// A non-negative decimal index with an optional "+", digits only.
std::optional<std::size_t> array_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  for (char c : segment)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  // An index too large for size_t ends here as no index, so the path resolves to null.
  if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return index;
}

// "payload.items.1.name" loses its prefix, then goes through the key "items", the array element 1
// and the key "name". An empty path or plain "payload" means the whole payload. Dots always
// separate, so a key that contains a dot cannot be reached.
const json& resolve(const json& payload, std::string_view field) {
  if (field.starts_with("payload.")) field.remove_prefix(8);
  if (field.empty() || field == "payload") return payload;
  const json* at = &payload;
  std::size_t start = 0;
  while (true) {
    auto dot = field.find('.', start);
    auto segment = field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (at->is_object()) {
      auto it = at->find(std::string(segment));
      if (it == at->end()) return kNull;
      at = &*it;
    } else if (at->is_array()) {
      auto index = array_index(segment);
      if (!index || *index >= at->size()) return kNull;
      at = &(*at)[*index];
    } else {
      // The path goes on, but a text, number, boolean or null has nothing below it.
      return kNull;
    }
    if (dot == std::string_view::npos) return *at;
    start = dot + 1;
  }
}

std::string_view text_of(const json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A decimal floating-point text: optional sign, digits with optional fraction
// and exponent, or inf, infinity, nan in any case; nothing around it.
std::optional<double> parse_number_text(std::string_view text) {
  // from_chars does not accept a leading "+", so it is removed by hand. A second sign is refused,
  // as "+-5" would otherwise read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12px" is no number.
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars leaves value untouched in this case, so the result is chosen from the text: "1e999"
  // gives infinity and "-1e-999" gives minus zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero, as a decimal reading gives.
    bool negative = text.front() == '-';
    bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                text.substr(text.find_first_of("eE") + 1).starts_with('-');
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  // from_chars also accepts forms like "nan(abc)", which are not wanted here.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  return value;
}

// Lets the ordering operators compare numeric texts by value, so "10" is greater than 9.
std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_number_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

bool in_array(const json& list, const json& value) {
  for (const auto& element : list)
    if (util::json_equal(element, value)) return true;
  return false;
}

// Here f is the value found in the payload and v the one written in the rule. An unknown operator
// is an error.
Result<bool> apply(const std::string& op, const json& f, const json& v) {
  if (op == "eq") return util::json_equal(f, v);
  if (op == "neq") return !util::json_equal(f, v);
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    auto a = number_of(f), b = number_of(v);
    // A side that is not a number makes the condition false, not an error, so gt and lte can both
    // be false for the same pair.
    if (!a || !b) return false;
    if (op == "gt") return *a > *b;
    if (op == "gte") return *a >= *b;
    if (op == "lt") return *a < *b;
    return *a <= *b;
  }
  if (op == "in") return v.is_array() && in_array(v, f);
  // With a rule value that is not an array, "in" is false and "not_in" is true.
  if (op == "not_in") return !v.is_array() || !in_array(v, f);
  // The text operators read a value that is not a string as empty text, so the number 5 does not
  // contain "5". An empty rule value is found in every text.
  if (op == "contains") return text_of(f).find(text_of(v)) != std::string_view::npos;
  if (op == "not_contains") return text_of(f).find(text_of(v)) == std::string_view::npos;
  if (op == "starts_with") return text_of(f).starts_with(text_of(v));
  if (op == "ends_with") return text_of(f).ends_with(text_of(v));
  if (op == "exists") return !f.is_null();
  if (op == "not_exists") return f.is_null();
  if (op == "regex") {
    std::string source(text_of(v));  // never a null pointer, even when empty
    auto pattern = util::Regex::compile(source);
    if (!pattern) return fail(OrvaneError::rule_engine("无效正则: " + pattern.error().detail()));
    // A scan the match limit stopped is an error, never "no match".
    auto found = pattern->find(text_of(f));
    if (!found) return fail(OrvaneError::rule_engine("正则匹配失败: " + found.error().detail()));
    return found->has_value();
  }
  return fail(OrvaneError::rule_engine("不支持的操作符: " + op));
}

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// {"a":[1,"x"]} is written as Object {"a": Array [Number(1), String("x")]}. Object keys come out
// sorted, as nlohmann::json stores them, so equal values give equal text.
void append_debug(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "Null"; break;
    case json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
    case json::value_t::string:
      out += "String(";
      append_debug_string(out, value.get_ref<const std::string&>());
      out += ')';
      break;
    case json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, element);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_debug_string(out, it.key());
        out += ": ";
        append_debug(out, *it);
      }
      out += '}';
      break;
    }
    default: out += "Number(" + value.dump() + ")"; break;
  }
}

}  // namespace

std::string debug_text(const json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

Result<GroupOutcome> evaluate_conditions_at_depth(const json& payload, const json& group, std::size_t depth) {
  // The root has depth 0, so kMaxDepth levels may be nested below it. The limit also bounds the
  // recursion.
  if (depth > kMaxDepth) return fail(OrvaneError::rule_engine("conditions 嵌套层级超过上限"));
  const json* entries = nullptr;
  if (group.is_object()) {
    auto it = group.find("conditions");
    if (it != group.end() && it->is_array()) entries = &*it;
  }
  if (entries == nullptr) return fail(OrvaneError::rule_engine("conditions 必须是数组"));
  GroupOutcome outcome;
  // Counts direct entries only; a nested group weighs as much as a single leaf, whatever its size.
  outcome.total = entries->size();
  for (const auto& entry : *entries) {
    if (is_group(entry)) {
      auto nested = evaluate_conditions_at_depth(payload, entry, depth + 1);
      if (!nested) return fail(nested.error());
      // A nested group is all or nothing: an "and" with two of three conditions met adds neither
      // to the count nor to the descriptions. An empty group is not satisfied.
      bool satisfied = is_or(entry) ? nested->satisfied > 0
                                    : nested->total > 0 && nested->satisfied == nested->total;
      if (satisfied) {
        ++outcome.satisfied;
        for (auto& d : nested->descriptions) outcome.descriptions.push_back(std::move(d));
      }
      continue;
    }
    std::string field = text_member(entry, "field", "");
    // A leaf without an "op" tests equality, and one without a "value" compares with null.
    std::string op = text_member(entry, "op", "eq");
    const json* value = &kNull;
    if (entry.is_object()) {
      auto it = entry.find("value");
      if (it != entry.end()) value = &*it;
    }
    auto holds = apply(op, resolve(payload, field), *value);
    if (!holds) return fail(holds.error());
    if (*holds) {
      ++outcome.satisfied;
      // Gives texts such as: amount gt Number(100).
      outcome.descriptions.push_back(field + " " + op + " " + debug_text(*value));
    }
  }
  // One hit fulfils an "or" group: one of four becomes 4 of 4, a score of 1, where an "and" at the
  // root would score 0.25. The descriptions still list only what held.
  if (is_or(group) && outcome.satisfied > 0) outcome.satisfied = outcome.total;
  return outcome;
}

Result<std::optional<RuleMatch>> evaluate_single(const contracts::NodeInput& input, const contracts::NodeRule& rule) {
  auto outcome = evaluate_conditions_at_depth(input.payload, rule.match_conditions, 0);
  if (!outcome) return fail(outcome.error());
  // No match is an empty result, not an error. Leaving here on a total of 0 also keeps the
  // division below from dividing by zero.
  if (outcome->total == 0 || outcome->satisfied == 0) return std::optional<RuleMatch>{};
  std::string reason;
  for (std::size_t i = 0; i < outcome->descriptions.size(); ++i) {
    if (i > 0) reason += "; ";
    reason += outcome->descriptions[i];
  }
  return std::optional<RuleMatch>(RuleMatch{rule.id, std::move(reason), rule.action_payload,
                                            static_cast<double>(outcome->satisfied) / static_cast<double>(outcome->total)});
}

}  // namespace orvane::rule::evaluator
