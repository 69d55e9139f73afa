// The stage-timing log event that the Office runtime, its runner and the
// Office tools share, so that one search of the log finds every stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace orvane::office_runtime {

void record_stage(std::string_view stage, std::uint64_t elapsed_ms, bool cache_hit);
void record_model_stage(std::uint64_t elapsed_ms);
void record_parse_cache_hit();

// Whole milliseconds since `start`, truncated.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace orvane::office_runtime
