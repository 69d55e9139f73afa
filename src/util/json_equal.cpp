/*
 * Compares two JSON values recursively, settling numbers before the type check because the library
 * stores signed and unsigned integers as different types.
 */
#include "util/json_equal.hpp"

#include <nlohmann/json.hpp>

namespace orvane::util {

namespace {

bool integer_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // With the same storage the library's comparison is exact. Mixed storage is compared by hand
  // below.
  if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
  const auto& u = a.is_number_unsigned() ? a : b;
  const auto& s = a.is_number_unsigned() ? b : a;
  auto signed_value = s.get<std::int64_t>();
  // The sign is tested before the cast; otherwise -1 would equal 18446744073709551615.
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return integer_equal(a, b);
  // A float matches only another float, by exact value, so NaN does not equal itself.
  if (a.is_number_float() || b.is_number_float())
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough; b cannot hold an
    // extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace orvane::util
