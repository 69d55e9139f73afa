// Bounds on the fields of the settings record that the page owns: a save
// that breaks one is refused before anything is stored. Texts are counted in
// Unicode scalar values and may hold no control character but tab.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/app_settings.hpp"
#include "contracts/error.hpp"

namespace orvane::config::settings {

inline constexpr std::size_t kFormatMaxChars = 32;
inline constexpr std::size_t kSeparatorMaxChars = 4;
inline constexpr std::size_t kNameMaxChars = 200;
inline constexpr std::size_t kTimestampMaxChars = 64;
inline constexpr std::uint32_t kMaxConcurrentNodesLimit = 64;

// Nothing, or a validation error naming the first field out of bounds.
Result<void> check_page_fields(const AppSettings& record);

}  // namespace orvane::config::settings
