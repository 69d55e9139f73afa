// The script sandbox: each run gets its own QuickJS runtime (memory limit,
// interrupt handler against the deadline) and context on a thread of the
// blocking pool. Four globals are deleted, a strict prelude seals the function
// constructors, and `compute(ctx)` is called through a wrapper that turns any
// throw into a text. Once the interrupt handler has fired, the time-out wins
// over any outcome; it stays installed while the result is converted.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "scripts/executor.hpp"
#include "scripts/manifest.hpp"

namespace orvane::scripts::quickjs_executor {

inline constexpr std::string_view kExecutorName = "quickjs";
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The error of a failure text the call wrapper reported.
OrvaneError classify_quickjs_runtime_error(std::string_view text);
// An engine failure: "QuickJS 错误: " + description + "; debug=" + kind name.
OrvaneError qj_err(std::string_view description, std::string_view kind);

class QuickJsExecutor {
 public:
  explicit QuickJsExecutor(runtime::Runtime& runtime) : runtime_(&runtime) {}

  runtime::Task<Result<executor::ExecResult>> execute(const manifest::UserNodeManifest& manifest, nlohmann::json input,
                                                      ExecLimits limits) const;

 private:
  runtime::Runtime* runtime_;
};

// The run itself, on the calling thread: the output of `compute` as JSON.
Result<nlohmann::json> run_script(const std::string& source, const nlohmann::json& input, std::uint64_t timeout_ms,
                                  std::uint64_t memory_mb);

}  // namespace orvane::scripts::quickjs_executor
