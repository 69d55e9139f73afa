/*
 * Decides from a node's stored row whether to offer a promotion, and records the user's answer.
 * The check loads the row, rules out blocked, cooling-down and already promoted nodes, picks a
 * threshold by scope and recurrence, then tests the run count and the latest output hashes. Reads
 * go through pooled connections, while the answer goes through the storage writer. The time stored
 * with that answer is what the next check uses for the cooldown.
 */
#include "registry/maturity_promoter.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "storage/engine.hpp"

namespace orvane::registry::maturity_promoter {

namespace {

namespace wa = storage::write_actor;

// Reads a JSON array of strings. Absent or malformed text, another JSON type, or a single item
// that is not a string gives an empty list, which evaluate_stability never finds stable for a
// positive window.
std::vector<std::string> hash_list(const std::optional<std::string>& text) {
  if (!text) return {};
  // With exceptions turned off, a parse failure yields a discarded value, which the array test
  // below rejects.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// `key` names the row in `budget_settings` and `fallback` stands in when that row gives no number.
// `window_is_threshold` tells whether as many hashes as runs must agree, or just the latest one is
// needed.
struct Threshold {
  const char* key;
  std::int64_t fallback;
  bool window_is_threshold;
};

}  // namespace

std::optional<std::int64_t> parse_setting_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes "-" but not "+", so the sign is stripped, the digits are checked, and only a
  // minus is put back. Converting with the sign in place lets the smallest 64-bit value parse;
  // "--5" has already failed the digit check.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A missing or unreadable time means no cooldown. The comparison is strict, so exactly 86,400
// seconds later the node is free again; a time in the future still counts as cooling down.
bool in_cooldown(const std::optional<std::string>& last_offered_at, util::TimePoint now) {
  if (!last_offered_at) return false;
  auto last = util::parse_rfc3339(*last_offered_at);
  if (!last) return false;
  return now - *last < std::chrono::seconds(kCooldownSeconds);
}

// Compares the last `window` hashes, newest at the end, with the oldest of them. For {a, b, b},
// window 2 gives {true, 1.0}; window 3 finds one match in three and gives {false, 0.33}.
std::pair<bool, float> evaluate_stability(const std::vector<std::string>& hashes, std::int64_t window) {
  // The sign is tested first, so the cast to unsigned never sees a negative window. Too few hashes
  // count as unstable, with score 0.
  if (window <= 0 || static_cast<std::uint64_t>(window) > hashes.size()) return {false, 0.0f};
  auto n = static_cast<std::size_t>(window);
  auto first = hashes.end() - static_cast<std::ptrdiff_t>(n);
  std::size_t equal = 0;
  for (auto it = first; it != hashes.end(); ++it)
    if (*it == *first) ++equal;
  return {equal == n, static_cast<float>(equal) / static_cast<float>(n)};
}

nlohmann::ordered_json offer_json(const OfferUpgrade& offer, std::string_view node_name) {
  // Both tables are indexed by enumerator value, so their order must follow NodeScope and
  // NodeRecurrence.
  static constexpr std::array<std::string_view, 3> kScopes{"ad-hoc", "library-candidate", "recurring-rare"};
  static constexpr std::array<std::string_view, 3> kRecurrences{"yearly", "half-yearly", "quarterly"};
  nlohmann::ordered_json out;
  out["nodeId"] = offer.node_id;
  out["nodeName"] = node_name;
  out["from"] = contracts::node_lifecycle::as_str(offer.from);
  out["to"] = contracts::node_lifecycle::as_str(offer.to);
  out["scope"] = kScopes[static_cast<std::size_t>(offer.scope)];
  out["recurrence"] = offer.recurrence ? nlohmann::ordered_json(kRecurrences[static_cast<std::size_t>(*offer.recurrence)])
                                       : nlohmann::ordered_json(nullptr);
  out["stabilityScore"] = offer.stability_score;
  out["frequencyCount"] = offer.frequency_count;
  return out;
}

// An unknown scope falls back to AdHoc, which earns no offer. An absent recurrence equals none of
// the texts and, like an unknown one, stays empty.
std::pair<NodeScope, std::optional<NodeRecurrence>> parse_scope_and_recurrence(
    std::string_view scope, const std::optional<std::string>& recurrence) {
  NodeScope s = scope == "library-candidate" ? NodeScope::LibraryCandidate
                : scope == "recurring-rare"  ? NodeScope::RecurringRare
                                             : NodeScope::AdHoc;
  std::optional<NodeRecurrence> r;
  if (recurrence == "yearly") r = NodeRecurrence::Yearly;
  else if (recurrence == "half-yearly") r = NodeRecurrence::HalfYearly;
  else if (recurrence == "quarterly") r = NodeRecurrence::Quarterly;
  return {s, r};
}

// Tells two cases apart: an error when the database cannot be read, and an empty optional when no
// node has this id.
runtime::Task<Result<std::optional<NodeSignalRow>>> load_node_row(storage::StorageEngine& storage,
                                                                  const std::string& node_id) {
  auto lease = co_await storage.pool().acquire();
  if (!lease) co_return fail(lease.error());
  auto statement = lease->connection().prepare(
      "SELECT maturity, scope, recurrence, execution_count, recent_schema_hashes, promotion_decision, "
      "last_promotion_offered_at FROM user_nodes WHERE id = ?");
  if (!statement) co_return fail(statement.error());
  if (auto bound = statement->bind_text(1, node_id); !bound) co_return fail(bound.error());
  auto row = statement->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<NodeSignalRow>{};
  // The column numbers follow the order of the SELECT list, so both must be changed together.
  NodeSignalRow out{statement->column_text(0),
                    statement->column_text(1),
                    statement->column_optional_text(2),
                    statement->column_int64(3),
                    hash_list(statement->column_optional_text(4)),
                    statement->column_optional_text(5),
                    statement->column_optional_text(6)};
  co_return std::optional<NodeSignalRow>(std::move(out));
}

// Never reports an error: a failed lease or query, a missing row, a null and text that is not an
// integer all give the fallback.
runtime::Task<std::int64_t> read_threshold(storage::StorageEngine& storage, std::string key, std::int64_t fallback) {
  auto lease = co_await storage.pool().acquire();
  if (!lease) co_return fallback;
  auto statement = lease->connection().prepare("SELECT setting_value FROM budget_settings WHERE setting_key = ?");
  if (!statement || !statement->bind_text(1, key)) co_return fallback;
  auto row = statement->step();
  if (!row || !*row || statement->column_is_null(0)) co_return fallback;
  co_return parse_setting_integer(statement->column_text(0)).value_or(fallback);
}

runtime::Task<Result<PromotionOffer>> check_promotion_signals(storage::StorageEngine& storage, std::string node_id) {
  auto loaded = co_await load_node_row(storage, node_id);
  if (!loaded) co_return fail(loaded.error());
  if (!*loaded) co_return PromotionOffer{NoOffer{}};
  const NodeSignalRow& row = **loaded;
  // Tested first, so a blocked node answers Blocked whatever its cooldown or maturity.
  if (row.promotion_decision == "blocked") co_return PromotionOffer{Blocked{}};
  if (in_cooldown(row.last_promotion_offered_at, std::chrono::system_clock::now())) co_return PromotionOffer{NoOffer{}};
  if (row.maturity != "experimental") co_return PromotionOffer{NoOffer{}};
  auto [scope, recurrence] = parse_scope_and_recurrence(row.scope, row.recurrence);
  std::optional<Threshold> threshold;
  if (scope == NodeScope::LibraryCandidate) threshold = Threshold{"MATURITY_PROMOTION_MIN_RUNS_LC", 3, true};
  else if (scope == NodeScope::RecurringRare && recurrence == NodeRecurrence::Yearly)
    threshold = Threshold{"MATURITY_PROMOTION_MIN_RUNS_RR_YEARLY", 1, false};
  else if (scope == NodeScope::RecurringRare && recurrence == NodeRecurrence::HalfYearly)
    threshold = Threshold{"MATURITY_PROMOTION_MIN_RUNS_RR_HALF", 2, true};
  else if (scope == NodeScope::RecurringRare && recurrence == NodeRecurrence::Quarterly)
    threshold = Threshold{"MATURITY_PROMOTION_MIN_RUNS_RR_QUARTER", 2, true};
  // Reached without a threshold by ad-hoc nodes and by recurring-rare ones whose recurrence is
  // absent or unknown.
  if (!threshold) co_return PromotionOffer{NoOffer{}};
  std::int64_t minimum = co_await read_threshold(storage, threshold->key, threshold->fallback);
  // A library candidate with the default of 3 needs three runs and three equal hashes at the end,
  // so {a, b, b, b} after four runs earns an offer. A yearly node needs only one recorded hash,
  // however high its run threshold is set.
  std::int64_t window = threshold->window_is_threshold ? minimum : 1;
  if (row.execution_count < minimum) co_return PromotionOffer{NoOffer{}};
  auto [stable, score] = evaluate_stability(row.recent_schema_hashes, window);
  if (!stable) co_return PromotionOffer{NoOffer{}};
  // The count is brought into the range of the 32-bit field: negative becomes 0, and larger values
  // stop at UINT32_MAX.
  auto count = row.execution_count < 0 ? 0 : row.execution_count;
  co_return PromotionOffer{OfferUpgrade{std::move(node_id), NodeMaturity::Experimental, NodeMaturity::Beta, scope,
                                        recurrence, score,
                                        static_cast<std::uint32_t>(std::min<std::int64_t>(count, UINT32_MAX))}};
}

runtime::Task<Result<void>> persist_decision(storage::StorageEngine& storage, std::string node_id,
                                             PromotionDecision decision) {
  // The values follow the order of the placeholders: decision, time, id. The time is written in
  // the form in_cooldown later parses.
  std::vector<wa::Json> params{std::string(contracts::node_lifecycle::as_str(decision)),
                               util::now_rfc3339_offset(), std::move(node_id)};
  co_return co_await wa::request<void>(storage.writer(), [&](wa::Done reply) {
    return wa::ExecRawWithParams{
        "UPDATE user_nodes SET promotion_decision = ?, last_promotion_offered_at = ?, "
        "promotion_offered_count = promotion_offered_count + 1 WHERE id = ?",
        std::move(params), std::move(reply)};
  });
}

}  // namespace orvane::registry::maturity_promoter
