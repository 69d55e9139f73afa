// The texts one after another with `glue` between each two (empty ones
// included, so ["", "a"] joined by ";" is ";a").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::util {

inline std::string join(const std::vector<std::string>& items, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += glue;
    out += items[i];
  }
  return out;
}

}  // namespace orvane::util
