// The preparation lock: one process-wide asynchronous mutex that reuse and
// preparation take before they touch the runtime root.
#pragma once

#include "runtime/async_mutex.hpp"

namespace orvane::platform_node_runtime {

// Created on first use and never destroyed.
runtime::AsyncMutex& prepare_lock();

}  // namespace orvane::platform_node_runtime
