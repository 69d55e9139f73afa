/*
 * Reads, prints and calculates with decimals held as integers, so no binary floating point enters.
 * Text is gathered into a coefficient and a scale; sums and comparisons first bring both operands
 * to one scale. Results other than quotients are made by fit, which brings the pair within range
 * or reports that it cannot, while division searches for its own scale under the same bounds.
 * Overflow travels inside as an empty optional and becomes a message in the parsers or in apply.
 */
#include "scripts/decimal.hpp"

#include <optional>

namespace orvane::scripts::decimal {

namespace {

using boost::multiprecision::cpp_int;

// The limit is 79228162514264337593543950335, a number of 29 digits.
const cpp_int& max_coefficient() {
  static const cpp_int max = (cpp_int(1) << 96) - 1;
  return max;
}

cpp_int pow10(std::uint32_t n) {
  cpp_int out = 1;
  for (std::uint32_t i = 0; i < n; ++i) out *= 10;
  return out;
}

// q rounded half to even by the remainder r of a division by d.
cpp_int round_quotient(const cpp_int& q, const cpp_int& r, const cpp_int& d) {
  // Comparing twice r with d avoids a fraction: 25 / 10 gives q 2 and r 5, a tie that keeps the
  // even 2, while 35 / 10 goes from 3 to 4. The operands are magnitudes; signs are kept apart.
  cpp_int twice = r * 2;
  if (twice > d || (twice == d && (q & 1) != 0)) return q + 1;
  return q;
}

// Drops fractional digits, rounding, until the scale is at most 28 and the
// coefficient fits; nothing when the integer part alone does not fit.
std::optional<Decimal> fit(bool negative, cpp_int coefficient, std::uint32_t scale) {
  while (scale > kMaxScale || coefficient > max_coefficient()) {
    // No fractional digit is left to give up, and dropping an integer digit would change the value
    // tenfold.
    if (scale == 0) return std::nullopt;
    cpp_int q = coefficient / 10, r = coefficient % 10;
    coefficient = round_quotient(q, r, 10);
    --scale;
  }
  // Braced initializers run left to right, so the zero test reads the coefficient before it is
  // moved from. The test also keeps a zero from carrying a minus sign.
  return Decimal{negative && coefficient != 0, std::move(coefficient), scale};
}

// `scale` must not be below d.scale, or the unsigned subtraction wraps; callers pass the larger of
// two scales. 1.5 taken to scale 2 is 15 * 10 = 150.
cpp_int signed_value(const Decimal& d, std::uint32_t scale) {
  cpp_int v = d.coefficient * pow10(scale - d.scale);
  return d.negative ? cpp_int(-v) : v;
}

std::optional<Decimal> from_signed(const cpp_int& value, std::uint32_t scale) {
  return fit(value < 0, value < 0 ? cpp_int(-value) : value, scale);
}

std::expected<Decimal, std::string> parse_plain(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected("Invalid decimal: empty");
  // The coefficient may outgrow 96 bits while digits are read; fit applies the limit afterwards.
  // "12.50" gives 1250 at scale 2, and "5." and ".5" pass, but "." alone has no digit.
  cpp_int coefficient = 0;
  std::uint32_t scale = 0;
  bool point = false, digits = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return std::unexpected("Invalid decimal: two decimal points");
      point = true;
    } else if (c >= '0' && c <= '9') {
      coefficient = coefficient * 10 + (c - '0');
      digits = true;
      if (point) ++scale;
    } else {
      return std::unexpected("Invalid decimal: unknown character");
    }
  }
  if (!digits) return std::unexpected("Invalid decimal: no digits");
  auto fitted = fit(negative, std::move(coefficient), scale);
  if (!fitted) return std::unexpected("Invalid decimal: overflow from too many digits");
  return *fitted;
}

std::expected<Decimal, std::string> parse_scientific(std::string_view text) {
  // parse comes here only when the text has an e or E, so the position is valid.
  auto e = text.find_first_of("eE");
  auto mantissa = parse_plain(text.substr(0, e));
  if (!mantissa) return mantissa;
  std::string_view exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    negative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  // Four digits hold the power to 9999, so neither it nor the scale sum below can overflow.
  if (exponent.empty() || exponent.size() > 4) return std::unexpected("Invalid decimal: invalid exponent");
  std::uint32_t power = 0;
  for (char c : exponent) {
    if (c < '0' || c > '9') return std::unexpected("Invalid decimal: invalid exponent");
    power = power * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (negative) {
    // "1.5E-2" is 15 at scale 1 + 2 = 3, which is 0.015.
    auto fitted = fit(mantissa->negative, mantissa->coefficient, mantissa->scale + power);
    if (!fitted) return std::unexpected("Invalid decimal: overflow from too many digits");
    return *fitted;
  }
  cpp_int coefficient = mantissa->coefficient;
  std::uint32_t scale = mantissa->scale;
  // A positive exponent uses up the scale first, then multiplies.
  std::uint32_t from_scale = std::min(scale, power);
  // For "1.5e3" one power cancels the scale of 1 and the other two multiply 15 by 100, giving
  // 1500.
  scale -= from_scale;
  if (power > from_scale) {
    // A nonzero coefficient times 10^30 is past the limit, so it is refused before the power is
    // built; zero stays zero and passes.
    if (power - from_scale > 29 && coefficient != 0) return std::unexpected("Invalid decimal: exponent too large");
    coefficient *= pow10(power - from_scale);
  }
  auto fitted = fit(mantissa->negative, std::move(coefficient), scale);
  if (!fitted) return std::unexpected("Invalid decimal: overflow from too many digits");
  return *fitted;
}

const char* overflow_text(Op op) {
  switch (op) {
    case Op::Add: return "Addition overflowed";
    case Op::Sub: return "Subtraction overflowed";
    case Op::Mul: return "Multiplication overflowed";
    default: return "Division overflowed";
  }
}

std::optional<Decimal> divide(const Decimal& a, const Decimal& b) {
  // num / den is the quotient times 10^s, so q is its coefficient at scale s. b must not be zero.
  cpp_int den = b.coefficient * pow10(a.scale);
  std::optional<Decimal> last;
  for (std::uint32_t s = 0; s <= kMaxScale; ++s) {
    cpp_int num = a.coefficient * pow10(b.scale + s);
    cpp_int q = num / den, r = num % den;
    bool negative = a.negative != b.negative;
    // The first exact scale ends the search: 1 / 8 leaves a remainder until s = 3, where 1000 / 8
    // is 125, or 0.125.
    if (r == 0) {
      if (q > max_coefficient()) return last;
      return Decimal{negative && q != 0, q, s};
    }
    cpp_int rounded = round_quotient(q, r, den);
    // One more digit no longer fits, so the previous scale's rounding stands; at s = 0 there is
    // none, which means overflow.
    if (rounded > max_coefficient()) return last;
    last = Decimal{negative && rounded != 0, rounded, s};
  }
  return last;
}

}  // namespace

std::expected<Decimal, std::string> parse(std::string_view text) {
  auto plain = parse_plain(text);
  // Without an e or E the plain reader's error is the one reported.
  if (plain || text.find_first_of("eE") == std::string_view::npos) return plain;
  return parse_scientific(text);
}

std::string to_string(const Decimal& value) {
  std::string digits = value.coefficient.str();
  std::size_t width = static_cast<std::size_t>(value.scale) + 1;
  // Zeros in front guarantee an integer digit: 5 at scale 2 becomes "005" and prints as "0.05".
  if (digits.size() < width) digits.insert(digits.begin(), width - digits.size(), '0');
  std::size_t integer_digits = digits.size() - value.scale;
  std::string out = value.negative && !value.is_zero() ? "-" : "";
  out.append(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(integer_digits));
  if (value.scale > 0) {
    out += '.';
    out.append(digits.begin() + static_cast<std::ptrdiff_t>(integer_digits), digits.end());
  }
  return out;
}

std::expected<Decimal, std::string> apply(Op op, const Decimal& a, const Decimal& b) {
  std::optional<Decimal> result;
  switch (op) {
    case Op::Add:
    case Op::Sub: {
      // 1.50 + 0.5 is 150 + 50 at scale 2, printed as "2.00".
      std::uint32_t scale = std::max(a.scale, b.scale);
      cpp_int x = signed_value(a, scale), y = signed_value(b, scale);
      result = from_signed(op == Op::Add ? cpp_int(x + y) : cpp_int(x - y), scale);
      break;
    }
    case Op::Mul:
      result = fit(a.negative != b.negative, a.coefficient * b.coefficient, a.scale + b.scale);
      break;
    case Op::Div: result = divide(a, b); break;
  }
  if (!result) return std::unexpected(overflow_text(op));
  return *result;
}

int compare(const Decimal& a, const Decimal& b) {
  // Trailing zeros do not count: 1.5 and 1.50 both become 150 and compare equal.
  std::uint32_t scale = std::max(a.scale, b.scale);
  cpp_int x = signed_value(a, scale), y = signed_value(b, scale);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace orvane::scripts::decimal
