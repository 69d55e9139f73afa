// The Office environment check the user asks for: it first makes things
// ready (the default Python preparation, OfficeCLI, the browser choice, which
// may download the managed browser) and then reports at most eight fixed
// checks, each passed or failed with a short message. No step's failure
// stops the others; nothing is stored.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_runtime {

struct OfficeEnvironmentCheck {
  std::string id;
  bool ok = false;
  bool required = true;
  std::string message;
};

struct OfficeEnvironmentCheckReport {
  bool ok = false;
  std::string checked_at;
  std::vector<OfficeEnvironmentCheck> checks;
};

nlohmann::ordered_json to_json(const OfficeEnvironmentCheckReport& report);

runtime::Task<OfficeEnvironmentCheckReport> office_environment_check(const platform::Shell& shell,
                                                                     runtime::Runtime& rt);

}  // namespace orvane::office_runtime
