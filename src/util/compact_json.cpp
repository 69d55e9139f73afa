/*
 * Writes a JSON value as compact text by appending to one string. append_compact_json walks the
 * value recursively and hands numbers and strings to the helpers, so keys and string values share
 * one escaping rule. Floats are laid out here from their shortest digits, which keeps the text
 * independent of the JSON library's own float format.
 */
#include "util/compact_json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <system_error>

namespace orvane::util {

namespace {

using Json = nlohmann::json;

void append_integer(std::string& out, const Json& value) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto end = value.is_number_unsigned()
                 ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>()).ptr
                 : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>()).ptr;
  out.append(buf, end);
}

}  // namespace

// Appends the text in quotes. It does not check the UTF-8: bytes from 0x80 up are copied as they
// stand.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape are copied whole.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // Flushes the run before this byte, then starts the next run just after it.
    out.append(text.data() + copied, i - copied);
    copied = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
  }
  out.append(text.data() + copied, text.size() - copied);
  out.push_back('"');
}

// Splits the value into digits and a decimal exponent, then places the point itself. The sign is
// written first, so the layouts deal with positive values only.
void append_json_float(std::string& out, double value) {
  if (value == 0.0) {  // negative zero included
    // Without this case negative zero would be written differently from zero, although the two
    // compare equal.
    out += "0.0";
    return;
  }
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  auto exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const int p = exponent + 1;  // digits before the decimal point
  if (n <= p && p <= 16) {
    // Whole numbers: 1500.0 has digits "15" and p = 4, so two zeros and ".0" follow. The ".0"
    // keeps it a float when read back.
    out += digits;
    out.append(static_cast<std::size_t>(p - n), '0');
    out += ".0";
  } else if (p >= 1 && p <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and p = 2, giving "12" and "5".
    out.append(digits, 0, static_cast<std::size_t>(p));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(p));
  } else if (p >= -4 && p <= 0) {
    // Small values: 0.001234 has p = -2, so two zeros go before "1234". The smallest exponent
    // written this way is -5, as in 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += digits;
  } else {
    // The rest is scientific, without a plus sign or padded exponent: 1e16 has p = 17 and 1e-7 has
    // p = -6. A single digit gets no point.
    out.push_back(digits.front());
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(p - 1);
  }
}

void append_compact_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      append_integer(out, value);
      return;
    case Json::value_t::number_float:
      append_json_float(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Keys come in the order the JSON object holds them, which is sorted; nothing is sorted
      // here.
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_compact_json(out, item);
      }
      out.push_back('}');
      return;
    }
    default:  // binary and discarded values never occur in parsed or built JSON
      out += "null";
      return;
  }
}

std::string compact_json(const Json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

}  // namespace orvane::util
