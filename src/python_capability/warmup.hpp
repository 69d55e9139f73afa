// The background preparation of the default document capability at every
// launch: the Office runtime, the managed Python (downloaded under the
// preparation lock only when it is not ready), the "doc-ai" and "doc-ai-ocr"
// components (updated only when incomplete) and their health tools. It
// reports through log events only; a failure ends it with one warning.
#pragma once

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::python_capability {

// Returns the first error met.
runtime::Task<Result<void>> prepare_default_python_capability(const platform::Shell& shell, runtime::Runtime& rt);

// Starts the preparation on the runtime and returns at once; nothing waits
// for it. The shell outlives the runtime's tasks.
void spawn_default_python_capability_warmup(const platform::Shell& shell, runtime::Runtime& rt);

}  // namespace orvane::python_capability
