// Texts a test builds from a repeated unit (long names, texts at a length cap).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::testing {

inline std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace orvane::testing
