// What a node run is held to and what it yields: the limits of a script run
// and the outcome of any successful run, with hashes and timings for the
// script audit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::scripts {

struct ExecLimits {
  std::uint64_t timeout_ms = 100;
  std::uint64_t memory_mb = 32;
  std::uint64_t payload_mb = 10;
};

namespace executor {

struct ExecResult {
  std::string input_hash;
  std::string output_hash;
  std::vector<std::string> notes;
  nlohmann::json output;
  std::uint64_t duration_ms = 0;
  std::uint64_t fuel_used = 0;
  std::uint64_t mem_peak_kb = 0;
};

}  // namespace executor
}  // namespace orvane::scripts
