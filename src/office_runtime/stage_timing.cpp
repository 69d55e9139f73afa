/*
 * Writes each stage as one log event of the same shape, with the model and parse variants filling
 * in fixed values.
 */
#include "office_runtime/stage_timing.hpp"

#include "logging/logger.hpp"

namespace orvane::office_runtime {

void record_stage(std::string_view stage, std::uint64_t elapsed_ms, bool cache_hit) {
  logging::info("orvane::office_runtime", "Office runtime stage timing",
                {{"event", "office_runtime.stage_timing"},
                 {"stage", stage},
                 {"elapsed_ms", elapsed_ms},
                 {"cache_hit", cache_hit}});
}

void record_model_stage(std::uint64_t elapsed_ms) { record_stage("model", elapsed_ms, false); }

// Nothing was run, so the time is 0 and the cache flag tells it from a very fast parse.
void record_parse_cache_hit() { record_stage("parse", 0, true); }

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  // The steady clock never goes backwards, so the cast to unsigned cannot wrap for a past start.
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace orvane::office_runtime
