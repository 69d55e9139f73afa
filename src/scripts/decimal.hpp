// Exact decimals for scripts: a sign, a coefficient below 2^96 and a scale of
// 0 to 28, the scale kept in the written form ("1.50" stays "1.50"). Sums keep
// the larger scale, products add the scales, quotients take as many
// fractional digits as they need up to 28; digits beyond what fits are
// rounded half to even. A result whose integer part does not fit is an error
// naming the operation, never an abort.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace orvane::scripts::decimal {

inline constexpr std::uint32_t kMaxScale = 28;

struct Decimal {
  bool negative = false;
  boost::multiprecision::cpp_int coefficient;  // below 2^96
  std::uint32_t scale = 0;

  bool is_zero() const { return coefficient == 0; }
};

// A plain decimal ("-12.50", "+3"), else scientific notation ("1e3",
// "1.5E-2"); the error is the reader's description.
std::expected<Decimal, std::string> parse(std::string_view text);
std::string to_string(const Decimal& value);

enum class Op { Add, Sub, Mul, Div };
// The error is "Addition overflowed" and the like; a zero divisor is the
// caller's to refuse first.
std::expected<Decimal, std::string> apply(Op op, const Decimal& a, const Decimal& b);
int compare(const Decimal& a, const Decimal& b);

}  // namespace orvane::scripts::decimal
